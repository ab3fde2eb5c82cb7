#pragma once

// Settings ▸ Appearance: the six skins as tiles previewing both palettes, light and dark, and whether the
// app icon follows the skin.

#include "View/Skins.hpp"

#include <QAbstractButton>
#include <QWidget>
#include <vector>

namespace oskel {

class LightDarkChooser;
class SettingsSwitch;

// One skin's tile: its light and dark palettes side by side (whatever the appearance) over its name and
// tagline, or "Selected" while it is the current skin, outlined in its own light accent then. Reported
// as "<name>, <tagline>", checked while chosen.
class SkinTile : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int previewHeight = 46;
    static constexpr int padding = 6;

    SkinTile(Skin skin, QWidget* parent = nullptr);

    Skin skin() const { return skin_; }
    // The line under the name: "Selected" while chosen, the tagline otherwise.
    QString subtitle() const;
    // Where the two palettes are drawn, in the tile's coordinates.
    QRect previewRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void nextCheckState() override {}

private:
    Skin skin_;
};

// The page: the "Skin" group of tiles, then light and dark and the icon switch. It keeps no state: it
// shows SkinStore::shared() with its controls' signals blocked and changes it only through update().
class AppearanceSettings : public QWidget {
    Q_OBJECT

public:
    explicit AppearanceSettings(QWidget* parent = nullptr);

    const std::vector<SkinTile*>& tiles() const { return tiles_; }
    SkinTile* tile(Skin skin) const;
    LightDarkChooser* chooser() const { return chooser_; }
    SettingsSwitch* iconSwitch() const { return iconSwitch_; }

private:
    void follow();

    std::vector<SkinTile*> tiles_;
    LightDarkChooser* chooser_;
    SettingsSwitch* iconSwitch_;
};

} // namespace oskel
