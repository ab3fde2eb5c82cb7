/*
 * Builds the Compare page from a heading, two cards (the original and a cleaned-up style), the
 * player, a phase hint with its spinner, a footnote and the blind-test card, stacked in one
 * column. CompareCards places the two cards by hand, side by side once it is wide enough and
 * stacked otherwise, and reports a height for each width so the page's column can size it.
 * Whenever the model's phase, export flag, sound settings or custom settings change, refresh()
 * rebuilds every visible choice from the model plus the page's own style pick. That pick stays
 * local until Preview writes it into the model. Secondary labels are gathered as they are made, so
 * recolor() can tint them again on each appearance change.
 */
#include "Pages/ComparePage.hpp"

#include "Kit/QtText.hpp"
#include "Look/AmbientVoiceWave.hpp"
#include "Look/BusySpinner.hpp"
#include "Look/Palette.hpp"
#include "Look/PlainLabel.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/WorkspaceHeading.hpp"
#include "Model/OskelModel.hpp"
#include "Pages/BlindTestCard.hpp"
#include "Sound/PlayerControls.hpp"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <cmath>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// The fixed title and note heights are shared by both cards, so their waves start at the same
// height when the cards sit side by side.
constexpr int cardPadding = 18;
constexpr int waveHeight = 90;
constexpr int noteHeight = 38;
constexpr int titleHeight = 24;
constexpr int pickerWidth = 125;

// Both "Listen to original" and the preview need a cleaned result that is ready, and no export
// running at the same time.
bool canListen(const OskelModel& model) {
    return model.phase().kind == Phase::Kind::ready && !model.isExporting();
}

// Each card gets a padded vertical layout, which makeOriginalCard and makeCleanedCard fetch back
// with a static_cast to fill it.
GroupedSurface* card(QWidget* parent) {
    auto* surface = new GroupedSurface(parent);
    auto* column = new QVBoxLayout(surface);
    column->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    column->setSpacing(12);
    surface->setMinimumWidth(CompareCards::cardMinimum);
    return surface;
}

} // namespace

// ---------------------------------------------------------------- DashedPlaceholder

DashedPlaceholder::DashedPlaceholder(QWidget* parent) : QWidget(parent) {
    // As tall as the wave it stands in for, so the Custom placeholder takes the same room as a
    // style's wave.
    setFixedHeight(waveHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The hairline colour is read at paint time, so a repaint on appearance change is all it
    // needs.
    repaintOnAppearance(this);
}

void DashedPlaceholder::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(Palette::hairline(this), 1);
    // Four pixels of line, then four of gap, at this one-pixel pen width.
    pen.setDashPattern({4, 4});
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Half the line inside the bounds, so all of it shows.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// ---------------------------------------------------------------- CompareCards

CompareCards::CompareCards(QWidget* original, QWidget* cleaned, QWidget* parent)
    : QWidget(parent), original_(original), cleaned_(cleaned) {
    // The cards become plain children with no layout; place() alone sets their geometry.
    original_->setParent(this);
    cleaned_->setParent(this);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Height-for-width lets the page's layout ask how tall the pair is at the width it offers.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Side by side, the taller card sets the height; stacked, both heights add up with the gap between
// them. For example, cards of 250 and 300 take 300 when wide, and 550 plus the spacing when
// narrow.
int CompareCards::heightForWidth(int width) const {
    const int a = original_->sizeHint().height(), b = cleaned_->sizeHint().height();
    return width >= sideBySideWidth ? std::max(a, b) : a + spacing + b;
}

// The preferred width is the narrowest one that still fits both cards on a single row.
QSize CompareCards::sizeHint() const {
    return {sideBySideWidth, heightForWidth(sideBySideWidth)};
}

// At the narrowest allowed width, the height is whatever heightForWidth gives for that width.
QSize CompareCards::minimumSizeHint() const {
    return {cardMinimum, heightForWidth(cardMinimum)};
}

// Each card keeps its own hinted height rather than stretching to its neighbour. Side by side, the
// right card takes any odd leftover pixel: with 789 pixels left after the gap, the left card gets
// 394 and the right 395.
void CompareCards::place() {
    const int w = width();
    const int a = original_->sizeHint().height(), b = cleaned_->sizeHint().height();
    if (w >= sideBySideWidth) {
        const int left = (w - spacing) / 2;
        original_->setGeometry(0, 0, left, a);
        cleaned_->setGeometry(left + spacing, 0, w - spacing - left, b);
    } else {
        original_->setGeometry(0, 0, w, a);
        cleaned_->setGeometry(0, a + spacing, w, b);
    }
}

// Card geometry depends only on this widget's width, so each resize lays the cards out again.
void CompareCards::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

bool CompareCards::event(QEvent* event) {
    // A card's content changed its height (the Custom placeholder came or went).
    if (event->type() == QEvent::LayoutRequest) {
        // updateGeometry makes the page's column ask for the new height, and place() moves the
        // cards to their new sizes. Returning true keeps the event from reaching the base class.
        updateGeometry();
        place();
        return true;
    }
    return QWidget::event(event);
}

// ---------------------------------------------------------------- CompareWorkspace

CompareWorkspace::CompareWorkspace(OskelModel& model, QWidget* parent, MotionReader* motion)
    : QWidget(parent), model_(model),
      heading_(new WorkspaceHeading(QStringLiteral("Compare the versions"),
                                    QStringLiteral("Listen to the original, then a cleaned-up version."))),
      playerBox_(new GroupedSurface), player_(new PlayerControls(model)), hint_(label({}, 13, true)),
      spinner_(new BusySpinner),
      footnote_(
          label(QStringLiteral("Use the volume-matching control in Enhance for a fair listening comparison."),
                10, true)),
      blindTest_(new BlindTestCard(model)) {
    // The two cards are built without a parent; CompareCards takes them over as its children.
    cards_ = new CompareCards(makeOriginalCard(motion), makeCleanedCard(motion));
    auto* playerPadding = new QVBoxLayout(playerBox_);
    playerPadding->setContentsMargins(16, 16, 16, 16);
    playerPadding->addWidget(player_);
    hint_->setWordWrap(true);
    footnote_->setWordWrap(true);

    // Top to bottom: heading, cards, player, hint, spinner, footnote, then the blind test.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);
    column->addWidget(heading_);
    column->addWidget(cards_);
    column->addWidget(playerBox_);
    column->addWidget(hint_);
    column->addWidget(spinner_, 0, Qt::AlignLeft);
    column->addWidget(footnote_);
    column->addWidget(blindTest_);

    // Only the props that refresh() reads trigger it; every other change is ignored.
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        switch (static_cast<Prop>(prop)) {
        case Prop::phase:
        case Prop::isExporting:
        case Prop::sound:
        case Prop::customSound:
            refresh();
            break;
        default:
            break;
        }
    });
    followAppearance(this, [this] { recolor(); });
    // An initial refresh, so the page matches the model before any change arrives.
    refresh();
}

// Secondary labels are not tinted here; they are listed so recolor() can colour them.
QLabel* CompareWorkspace::label(const QString& text, int pixels, bool secondary, QFont::Weight weight) {
    QLabel* l = plainLabel(text, font(), pixels, weight);
    if (secondary) secondaryLabels_.push_back(l);
    return l;
}

GroupedSurface* CompareWorkspace::makeOriginalCard(MotionReader* motion) {
    originalCard_ = card(nullptr);
    auto* column = static_cast<QVBoxLayout*>(originalCard_->layout());
    QLabel* title = label(QStringLiteral("Original"), 14, false, QFont::Medium);
    title->setFixedHeight(titleHeight);
    QLabel* note = label(QStringLiteral("Original, with no changes."), 12, true);
    note->setFixedHeight(noteHeight);
    note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    note->setWordWrap(true);
    originalWave_ = new AmbientVoiceWave(nullptr, motion);
    originalWave_->setFixedHeight(waveHeight);
    listen_ = new QPushButton(QStringLiteral("Listen to original"));
    // This only switches the model to the original; enabling the button is left to refresh().
    connect(listen_, &QPushButton::clicked, this, [this] { model_.setMode(ListenMode::before); });
    column->addWidget(title);
    column->addWidget(note);
    column->addWidget(originalWave_);
    column->addWidget(listen_, 0, Qt::AlignLeft);
    column->addStretch(1);
    return originalCard_;
}

GroupedSurface* CompareWorkspace::makeCleanedCard(MotionReader* motion) {
    cleanedCard_ = card(nullptr);
    auto* column = static_cast<QVBoxLayout*>(cleanedCard_->layout());

    auto* header = new QWidget;
    header->setFixedHeight(titleHeight);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    headerRow->addWidget(label(QStringLiteral("Cleaned up"), 14, false, QFont::Medium), 0, Qt::AlignVCenter);
    headerRow->addStretch(1);
    picker_ = new QComboBox;
    picker_->setAccessibleName(QStringLiteral("Style"));
    picker_->setFixedWidth(pickerWidth);
    // Every style, Custom included: without custom settings the card says how to make them.
    for (std::string_view name : SoundSettings::styleNames)
        picker_->addItem(qstring(name));
    // activated fires for user choices only, so the picker changes that refresh() makes itself
    // never call pickStyle back.
    connect(picker_, &QComboBox::activated, this, &CompareWorkspace::pickStyle);
    headerRow->addWidget(picker_, 0, Qt::AlignVCenter);
    column->addWidget(header);

    // Without custom settings: the note, the dashed space and the way to Enhance.
    customBody_ = new QWidget;
    auto* custom = new QVBoxLayout(customBody_);
    custom->setContentsMargins(0, 0, 0, 0);
    custom->setSpacing(12);
    customNote_ = label(QStringLiteral("You haven't made custom settings yet."), 12, true);
    customNote_->setFixedHeight(noteHeight);
    customNote_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    customNote_->setWordWrap(true);
    placeholder_ = new DashedPlaceholder;
    setUpCustom_ = new AccentButton(QStringLiteral("Set up Custom in Enhance"));
    setUpCustom_->setSymbol(QStringLiteral("arrow.right"));
    connect(setUpCustom_, &QPushButton::clicked, this, &CompareWorkspace::goToEnhance);
    custom->addWidget(customNote_);
    custom->addWidget(placeholder_);
    custom->addWidget(setUpCustom_, 0, Qt::AlignLeft);
    column->addWidget(customBody_);

    // A style to hear: what it does, the wave and the preview.
    styleBody_ = new QWidget;
    auto* style = new QVBoxLayout(styleBody_);
    style->setContentsMargins(0, 0, 0, 0);
    style->setSpacing(12);
    auto* texts = new QWidget;
    texts->setFixedHeight(noteHeight);
    auto* textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(4);
    description_ = label({}, 12, true);
    description_->setWordWrap(true);
    summary_ = label({}, 11, true);
    summary_->setWordWrap(true);
    textColumn->addWidget(description_);
    textColumn->addWidget(summary_);
    textColumn->addStretch(1);
    cleanedWave_ = new AmbientVoiceWave(nullptr, motion);
    cleanedWave_->setFixedHeight(waveHeight);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // The preview button's text names the chosen style and is set in refresh().
    preview_ = new QPushButton;
    connect(preview_, &QPushButton::clicked, this, &CompareWorkspace::preview);
    edit_ = new QPushButton(QStringLiteral("Edit in Enhance"));
    // A flat, small button shown only for Custom; recolor() gives it the accent colour.
    edit_->setFlat(true);
    edit_->setFont(pixelFont(font(), 11));
    edit_->setCursor(Qt::PointingHandCursor);
    connect(edit_, &QPushButton::clicked, this, &CompareWorkspace::goToEnhance);
    buttons->addWidget(preview_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    buttons->addWidget(edit_, 0, Qt::AlignVCenter);
    style->addWidget(texts);
    style->addWidget(cleanedWave_);
    style->addLayout(buttons);
    column->addWidget(styleBody_);
    column->addStretch(1);
    return cleanedCard_;
}

// Until the user picks a style here, the page follows the model's preset. Once a pick is made, it
// wins from then on, because style_ is never cleared.
QString CompareWorkspace::chosen() const {
    return style_.isEmpty() ? qstring(model_.sound().presetName()) : style_;
}

// Custom counts as missing only while the model holds no custom settings. Any other style can
// always be heard.
bool CompareWorkspace::needsCustom() const {
    return chosen() == QLatin1String("Custom") && !model_.customSound();
}

// Shown only while the phase is not ready. Loading and cleaning get a waiting text, original asks
// for a clean, and every other phase, empty included, points to Enhance.
QString CompareWorkspace::hint(const Phase& phase) {
    switch (phase.kind) {
    case Phase::Kind::loading:
    case Phase::Kind::cleaning:
        return QStringLiteral("Preparing your comparison…");
    case Phase::Kind::original:
        return QStringLiteral("Press Clean audio in Enhance, then compare the versions here.");
    default:
        return QStringLiteral("Choose a recording in Enhance to compare versions.");
    }
}

// Any name not listed here, Custom among them, gets the text about the user's own settings.
QString CompareWorkspace::description(const QString& chosen) {
    if (chosen == QLatin1String("Natural"))
        return QStringLiteral("Light cleanup, with the voice sounding natural.");
    if (chosen == QLatin1String("Studio")) return QStringLiteral("More noise and room echo reduction.");
    if (chosen == QLatin1String("Light touch"))
        return QStringLiteral("A gentle cleanup that changes the voice the least.");
    return QStringLiteral("Your settings from Enhance.");
}

// Each value is rounded half away from zero and shown as a whole percent. For example, noise 42.6,
// echo 10, clarity 55.5 and level 0 read "Noise 43% · Echo 10% · Clarity 56% · Balance 0%".
QString CompareWorkspace::summary(const SoundSettings& s) {
    auto percent = [](double value) {
        return QString::number(static_cast<long long>(std::round(value))) + QLatin1Char('%');
    };
    return QStringLiteral("Noise ") + percent(s.noise) + QStringLiteral(" · Echo ") + percent(s.echo) +
           QStringLiteral(" · Clarity ") + percent(s.clarity) + QStringLiteral(" · Balance ") +
           percent(s.level);
}

void CompareWorkspace::refresh() {
    const QString name = chosen();
    {
        // The blocker silences currentIndexChanged while the picker is set to match the model. A
        // name missing from the list gives index -1, which leaves the picker empty.
        const QSignalBlocker quiet(picker_);
        picker_->setCurrentIndex(picker_->findText(name));
    }
    // The cleaned card shows either the Custom setup or a style to hear, never both.
    const bool custom = needsCustom();
    customBody_->setVisible(custom);
    styleBody_->setVisible(!custom);
    description_->setText(description(name));
    // The settings summary appears only for Custom once custom settings exist.
    const bool showsSummary = name == QLatin1String("Custom") && model_.customSound();
    summary_->setVisible(showsSummary);
    if (showsSummary) summary_->setText(summary(*model_.customSound()));
    preview_->setText(QStringLiteral("Preview ") + name);
    edit_->setVisible(name == QLatin1String("Custom"));

    const bool usable = canListen(model_);
    listen_->setEnabled(usable);
    preview_->setEnabled(usable);

    // Outside the ready phase, the hint takes the player's place, and the spinner shows while the
    // phase is busy.
    const auto kind = model_.phase().kind;
    const bool ready = kind == Phase::Kind::ready;
    playerBox_->setVisible(ready);
    hint_->setVisible(!ready);
    hint_->setText(hint(model_.phase()));
    spinner_->setVisible(model_.phase().isBusy());
}

void CompareWorkspace::pickStyle(int index) {
    const QString picked = picker_->itemText(index);
    // An empty text, as from an index with no item, changes nothing.
    if (picked.isEmpty()) return;
    // Only the page's own choice: the settings stay until the preview button is pressed.
    style_ = picked;
    refresh();
}

// Pushes the page's pick into the model's preset, switches listening to the cleaned version, then
// asks the model for a preview.
void CompareWorkspace::preview() {
    const std::string name = chosen().toStdString();
    model_.choosePreset(name);
    model_.setMode(ListenMode::after);
    model_.updatePreview();
}

// The page is set only when it differs, so pressing the button on Enhance sends no change.
void CompareWorkspace::goToEnhance() {
    if (model_.page() != WorkspacePage::enhance) model_.setPage(WorkspacePage::enhance);
}

void CompareWorkspace::recolor() {
    for (QLabel* l : secondaryLabels_)
        setTextColor(l, Palette::secondary(this));
    // The edit button gets the accent both through setTextColor and through its palette's
    // button-text role.
    setTextColor(edit_, Palette::accent(this));
    QPalette p = edit_->palette();
    p.setColor(QPalette::ButtonText, Palette::accent(this));
    edit_->setPalette(p);
}

} // namespace oskel
