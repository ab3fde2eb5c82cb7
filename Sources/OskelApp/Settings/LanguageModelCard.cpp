/*
 * Builds the card that edits the language model's address and model name and reports whether the
 * model can be used. Each field is stored into model_.languageModel only when its editing
 * finishes, and only when its trimmed text differs from the last value stored, which
 * storedAddress_ and storedModel_ remember. An address the language model layer refuses stays in
 * its field with the reason shown beneath it, and is not stored. The find button runs
 * findLocalServers as a job over ports_ and limits_, and sends the first address found through the
 * same storing path. The status line follows the availability's changed signal.
 */
#include "Settings/LanguageModelCard.hpp"

#include "Look/Divider.hpp"
#include "Model/OskelModel.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace oskel {

namespace {

constexpr int fieldWidth = 280;

// Every field gets the same fixed width, which the refusal label under the address also takes, so
// a long refusal wraps under the field instead of widening the row.
QLineEdit* field(const QString& title, const QString& placeholder, const QString& value) {
    auto* edit = new QLineEdit(value);
    edit->setPlaceholderText(placeholder);
    edit->setAccessibleName(title);
    edit->setFixedWidth(fieldWidth);
    return edit;
}

} // namespace

LanguageModelCard::LanguageModelCard(OskelModel& model, QWidget* parent)
    : SettingsGroup(QStringLiteral("On-device language model"), parent), model_(model) {
    setObjectName(QStringLiteral("LanguageModelCard"));
    auto* help =
        new SettingsLabel(QStringLiteral("Show notes, typed sound requests and caption translation use "
                                         "a language model running on this computer, such as "
                                         "llama.cpp's llama-server, Ollama or LM Studio. Leave the "
                                         "address empty to turn them off."),
                          11, QFont::Normal, SettingsLabel::Tone::secondary);
    help->setWordWrap(true);
    help->setContentsMargins(0, 12, 0, 12);
    addRow(help);

    // The fields start from what is stored (under the workspace capture nothing is, and nothing is stored).
    storedAddress_ = QString::fromStdString(model_.languageModel.stored().endpoint);
    storedModel_ = QString::fromStdString(model_.languageModel.stored().model);
    address_ = field(QStringLiteral("Address"), QStringLiteral("http://127.0.0.1:8080/v1"), storedAddress_);
    refusal_ = new SettingsLabel({}, 11, QFont::Normal, SettingsLabel::Tone::warning);
    refusal_->setWordWrap(true);
    refusal_->setFixedWidth(fieldWidth);
    refusal_->hide();
    auto* addressControl = new QWidget;
    auto* addressStack = new QVBoxLayout(addressControl);
    addressStack->setContentsMargins(0, 0, 0, 0);
    addressStack->setSpacing(4);
    addressStack->addWidget(address_);
    addressStack->addWidget(refusal_);
    addRow(new Divider);
    addRow(new SettingsRow(QStringLiteral("Address"), {}, addressControl));

    modelName_ =
        field(QStringLiteral("Model"), QStringLiteral("First model the server offers"), storedModel_);
    addRow(new Divider);
    addRow(new SettingsRow(QStringLiteral("Model"), {}, modelName_));

    status_ = new SettingsLabel({}, 11, QFont::Normal, SettingsLabel::Tone::secondary);
    status_->setWordWrap(true);
    find_ = new QPushButton(QStringLiteral("Find one on this computer"));
    find_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* statusRow = new QWidget;
    auto* statusLine = new QHBoxLayout(statusRow);
    statusLine->setContentsMargins(0, 12, 0, 12);
    statusLine->setSpacing(16);
    statusLine->addWidget(status_, 1);
    statusLine->addWidget(find_, 0, Qt::AlignVCenter);
    addRow(new Divider);
    addRow(statusRow);

    // editingFinished comes on Return or on losing focus, so typing alone stores nothing.
    connect(address_, &QLineEdit::editingFinished, this, &LanguageModelCard::storeAddress);
    connect(modelName_, &QLineEdit::editingFinished, this, &LanguageModelCard::storeModel);
    connect(find_, &QPushButton::clicked, this, &LanguageModelCard::findServer);
    connect(&model_.languageModel, &LanguageModelAvailability::changed, this, &LanguageModelCard::showStatus);
    showStatus();
}

LanguageModelCard::~LanguageModelCard() {
    search_.cancel();
    // The fields outlive this part of the card: losing focus as they go must not store into it.
    address_->disconnect(this);
    modelName_->disconnect(this);
}

// Takes effect from the next findServer call; a search already running keeps the copies it was
// given.
void LanguageModelCard::setSearch(std::vector<int> ports, LocalModelLimits limits) {
    ports_ = std::move(ports);
    limits_ = limits;
}

void LanguageModelCard::storeAddress() {
    const QString typed = address_->text().trimmed();
    // An empty address skips the check and is stored, which the help text above describes as
    // turning the features off.
    if (!typed.isEmpty()) {
        if (auto refused = LocalModel::checkAddress(typed.toStdString())) {
            // Kept in the field to be mended; the stored address stays as it was.
            refusal_->setText(QString::fromStdString(*refused));
            refusal_->show();
            return;
        }
    }
    refusal_->hide();
    refusal_->clear();
    // Comparing after trimming means "  x " typed over a stored "x" hides any refusal but does not
    // set the endpoint again.
    if (typed == storedAddress_) return;
    storedAddress_ = typed;
    model_.languageModel.setEndpoint(typed.toStdString());
    showStatus();
}

void LanguageModelCard::storeModel() {
    const QString typed = modelName_->text().trimmed();
    // No check here; an empty name is stored like any other.
    if (typed == storedModel_) return;
    storedModel_ = typed;
    model_.languageModel.setModel(typed.toStdString());
}

void LanguageModelCard::findServer() {
    // While a search runs the button is disabled, so a second call, which can then only come from
    // code, returns without starting another.
    if (!search_.isEmpty() && !find_->isEnabled()) return;
    find_->setEnabled(false);
    search_ = runJob(
        Jobs::requests(), this,
        [ports = ports_, limits = limits_](std::stop_token stop) {
            return findLocalServers(ports, stop, limits);
        },
        [this](Expected<std::vector<std::string>> found) {
            find_->setEnabled(true);
            search_ = {};
            // A failed search, or one that found nothing, leaves the fields as they were; either
            // way the button comes back and searchEnded is emitted.
            if (found.hasValue() && !found->empty()) {
                address_->setText(QString::fromStdString(found->front()));
                // Going through storeAddress applies the same check as a typed address: a refused
                // address that was found shows its refusal and is not stored.
                storeAddress();
            }
            emit searchEnded();
        });
}

void LanguageModelCard::showStatus() {
    const auto& availability = model_.languageModel;
    if (availability.state() == ModelAvailability::available) {
        status_->setText(QStringLiteral("Ready · ") + QString::fromStdString(availability.modelId()));
    } else {
        // With no reason to give, the status line is left empty.
        status_->setText(QString::fromStdString(availability.unavailableReasonOnSettings().value_or("")));
    }
}

} // namespace oskel
