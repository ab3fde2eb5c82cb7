#include "Look/SkinStore.hpp"

#include "Cache/Paths.hpp"
#include "Kit/SettingsStore.hpp"
#include "Look/FinderIcon.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <QStyle>
#include <QWidget>
#include <string>

namespace oskel {

SkinStore::SkinStore(std::shared_ptr<PrefStore> defaults, std::unique_ptr<ColorSchemeReader> colorScheme,
                     QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), colorScheme_(std::move(colorScheme)),
      preference_(SkinPreference::load(*defaults_)) {
    if (colorScheme_)
        connect(colorScheme_.get(), &ColorSchemeReader::changed, this, &SkinStore::colorSchemeChanged);
}

SkinStore::~SkinStore() = default;

SkinStore& SkinStore::shared() {
    // Lives as long as the application object; the preferences file is flushed at quit.
    static SkinStore* store =
        new SkinStore(std::make_shared<SettingsStore>(Paths::preferencesFile()), nullptr, qApp);
    return *store;
}

void SkinStore::setPreference(const SkinPreference& preference) {
    if (preference == preference_) return;
    const bool skinChanged = preference.skin != preference_.skin;
    preference_ = preference;
    emit changed();
    if (!skinChanged) return;
    if (appliedDark_)
        setApplicationPalette(*appliedDark_);
    else
        emit appearanceChanged();
}

void SkinStore::update(const SkinPreference& preference) {
    if (preference == preference_) return;
    // The palette is applied once, below, so widgets recolour once and never against the old mode.
    preference_ = preference;
    emit changed();
    preference_.save(*defaults_);
    applyAppearance();
    applyAppIcon();
}

bool SkinStore::darkFor(AppearanceMode mode) {
    switch (mode) {
    case AppearanceMode::light:
        return false;
    case AppearanceMode::dark:
        return true;
    case AppearanceMode::followMac:
        break;
    }
    if (!colorScheme_) {
        colorScheme_ = std::make_unique<PortalColorScheme>();
        connect(colorScheme_.get(), &ColorSchemeReader::changed, this, &SkinStore::colorSchemeChanged);
    }
    return colorScheme_->prefersDark();
}

void SkinStore::applyAppearance() {
    appliedMode_ = preference_.appearance;
    setApplicationPalette(darkFor(*appliedMode_));
    emit appearanceApplied();
}

void SkinStore::setApplicationPalette(bool dark) {
    // Fusion draws with the palette alone, so the skin's colours reach every standard control; the focus
    // ring shows its focus.
    if (!isRingedFusionStyle(QApplication::style())) QApplication::setStyle(ringedFusionStyle());
    const bool same = appliedDark_ == dark && appliedSkin_ == preference_.skin;
    appliedDark_ = dark;
    appliedSkin_ = preference_.skin;
    QApplication::setPalette(Palette::qtPalette(preference_.skin, dark));
    if (same) return;
    // Qt may hand the new palette to the windows later: each resolves it now, children included, so what
    // follows the moment reads the new colours from its own palette.
    QEvent paletteChange(QEvent::ApplicationPaletteChange);
    for (QWidget* top : QApplication::topLevelWidgets())
        QCoreApplication::sendEvent(top, &paletteChange);
    emit appearanceChanged();
}

void SkinStore::colorSchemeChanged() {
    if (appliedMode_ == AppearanceMode::followMac) setApplicationPalette(colorScheme_->prefersDark());
}

void SkinStore::applyAppIcon() {
    if (!ownIcon_) ownIcon_ = QApplication::windowIcon();
    QIcon icon;
    if (auto skin = preference_.iconSkin()) icon = bundledIcon(*skin);
    QApplication::setWindowIcon(icon.isNull() ? *ownIcon_ : icon);
    // Launchers keep showing it after the window closes; failures leave them as they were.
    FinderIcon::show(preference_.iconSkin(), *defaults_);
    emit appIconApplied();
}

void SkinStore::setOwnIcon(const QIcon& icon) {
    ownIcon_ = icon;
}

QIcon SkinStore::bundledIcon(Skin skin) {
    if (auto cached = iconCache_.find(skin); cached != iconCache_.end()) return cached->second;
    const auto file = FinderIcon::iconURL(skin);
    if (!file) return {};
    const QImage image(QString::fromStdString(file->native()));
    if (image.isNull()) return {};
    QIcon icon(QPixmap::fromImage(image));
    iconCache_.emplace(skin, icon);
    return icon;
}

} // namespace oskel
