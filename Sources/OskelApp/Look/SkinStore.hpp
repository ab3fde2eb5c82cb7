#pragma once

// The appearance the user chose: kept in the preferences and applied to the whole application.

#include "Look/SystemColorScheme.hpp"
#include "View/Skins.hpp"

#include <QIcon>
#include <QObject>
#include <map>
#include <memory>

namespace oskel {

// The user's appearance choice for the whole application: holds it, saves it when the user changes it
// and applies it (the application palette, light or dark, and the window icon). Main thread only.
class SkinStore final : public QObject {
    Q_OBJECT

public:
    // `colorScheme` is what "follow system" follows; without one, the desktop portal is asked the first
    // time it is needed.
    explicit SkinStore(std::shared_ptr<PrefStore> defaults,
                       std::unique_ptr<ColorSchemeReader> colorScheme = {}, QObject* parent = nullptr);
    ~SkinStore() override;

    // The store of the process, made on first use from the preferences file; making it applies nothing.
    static SkinStore& shared();

    const SkinPreference& preference() const { return preference_; }
    // Changes what is drawn (and so the application palette's skin) and nothing else: no key is written,
    // light or dark stays as last applied, the icon stays.
    void setPreference(const SkinPreference& preference);

    // The user interface's only way to change the preference: nothing at all when it is equal; otherwise
    // assign, save, apply the appearance, then the icon.
    void update(const SkinPreference& preference);

    // Fusion with a palette of the current skin, light or dark as the preference's mode says.
    void applyAppearance();
    // The window icon: the icon skin's picture from the resources' SkinIcons folder, else the
    // application's own icon; then the launchers' icon (FinderIcon::show with these preferences).
    void applyAppIcon();
    // "SkinIcons/icon-<skin>.png" from the resources, loaded once; a null icon when missing or unreadable
    // (tried again next time).
    QIcon bundledIcon(Skin skin);

    // The icon shown when no skin icon applies; by default the application's window icon at the first
    // applyAppIcon().
    void setOwnIcon(const QIcon& icon);

    // Whether the palette last applied is dark; nothing before the first applyAppearance().
    std::optional<bool> appliedDark() const { return appliedDark_; }

    PrefStore& defaults() { return *defaults_; }

signals:
    // The preference changed: the choosers that show it follow. Colours wait for appearanceChanged.
    void changed();
    // What is drawn changed (the skin, light or dark, the followed desktop's scheme), emitted once the new
    // application palette is in place: the one moment at which widgets take new colours
    // (followAppearance in Look/SharedLook.hpp).
    void appearanceChanged();
    void appearanceApplied();
    void appIconApplied();

private:
    bool darkFor(AppearanceMode mode);
    void setApplicationPalette(bool dark);
    void colorSchemeChanged();

    std::shared_ptr<PrefStore> defaults_;
    std::unique_ptr<ColorSchemeReader> colorScheme_;
    SkinPreference preference_;
    std::optional<AppearanceMode> appliedMode_;
    std::optional<bool> appliedDark_;
    std::optional<Skin> appliedSkin_;
    std::map<Skin, QIcon> iconCache_;
    std::optional<QIcon> ownIcon_;
};

} // namespace oskel
