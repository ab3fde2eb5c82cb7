/*
 * Builds the About page of Settings as one settings group holding a centred column: the current
 * window icon, the product name, a version line, a short description, and a button that opens the
 * acknowledgements file through the model's desktop port. The icon is redrawn whenever the skin
 * store reports that it applied an app icon, so it shows the icon the application currently uses.
 */
#include "Settings/AboutSettings.hpp"

#include "Cache/Paths.hpp"
#include "CommandLineUsage.hpp"
#include "Kit/AppVersion.hpp"
#include "Kit/Desktop.hpp"
#include "Look/SkinStore.hpp"
#include "Model/OskelModel.hpp"
#include "Settings/SettingsBlocks.hpp"

#include <QApplication>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace oskel {

namespace {
// Side of the icon label in logical pixels; the pixmap is requested at this size for the widget's
// device pixel ratio, so it is drawn at full resolution.
constexpr int iconSide = 84;
} // namespace

AboutSettings::AboutSettings(OskelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("AboutSettings"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    auto* group = new SettingsGroup;
    stack->addWidget(group);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 28, 0, 28);
    column->setSpacing(10);

    // The icon the application shows now: it follows the skin when the app icon does.
    icon_ = new QLabel;
    icon_->setObjectName(QStringLiteral("AboutIcon"));
    icon_->setFixedSize(iconSide, iconSide);
    // The connection below uses icon_ as its context, so this lambda stops being called once the
    // label is destroyed.
    const auto showIcon = [this] {
        icon_->setPixmap(QApplication::windowIcon().pixmap(QSize(iconSide, iconSide), devicePixelRatioF()));
    };
    showIcon();
    connect(&SkinStore::shared(), &SkinStore::appIconApplied, icon_, showIcon);
    // Scaled contents lets a pixmap that comes back at a different size fill the fixed square.
    icon_->setScaledContents(true);
    icon_->setAccessibleName({});
    icon_->setFocusPolicy(Qt::NoFocus);
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(icon_, 0, Qt::AlignHCenter);

    auto* name = new SettingsLabel(QStringLiteral("Vantor"), 22, QFont::DemiBold);
    column->addWidget(name, 0, Qt::AlignHCenter);

    version_ = new SettingsLabel(
        versionLine(QString::fromUtf8(AppVersion::version), QString::fromUtf8(AppVersion::build)), 11,
        QFont::Normal, SettingsLabel::Tone::secondary);
    column->addWidget(version_, 0, Qt::AlignHCenter);

    auto* about =
        new SettingsLabel(QStringLiteral("Vantor cleans up voice recordings on your computer. Nothing is "
                                         "uploaded."),
                          13, QFont::Normal, SettingsLabel::Tone::secondary);
    about->setWordWrap(true);
    about->setAlignment(Qt::AlignHCenter);
    // Its own width, not the one-word width a wrapping label asks for when centred.
    about->setFixedWidth(380);
    about->setContentsMargins(0, 6, 0, 6);
    // A fixed width alone doesn't give a wrapping label enough height, so the height the text
    // needs at 380 pixels becomes its minimum.
    about->setMinimumHeight(about->heightForWidth(380));
    column->addWidget(about, 0, Qt::AlignHCenter);

    acknowledgements_ = new QPushButton(QStringLiteral("Acknowledgements"));
    connect(acknowledgements_, &QPushButton::clicked, this, &AboutSettings::openAcknowledgements);
    column->addWidget(acknowledgements_, 0, Qt::AlignHCenter);
    group->addRow(content);
}

// Delegates to the command-line version line, so the page and the command line print the same
// text.
QString AboutSettings::versionLine(const QString& version, const QString& build) {
    return QString::fromStdString(
        CommandLineActions::versionLine(version.toStdString(), build.toStdString()));
}

void AboutSettings::openAcknowledgements() {
    const auto file = Paths::resource("Acknowledgements");
    // An empty result means the file isn't installed, and the button then does nothing.
    if (!file) return;
    // Goes through the model's desktop port with a local-file URL built from the resource path.
    model_.desktopPort().openUrl(QUrl::fromLocalFile(QString::fromStdString(file->string())));
}

} // namespace oskel
