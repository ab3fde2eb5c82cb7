#pragma once

// The "Appearance" button at the end of the page tabs and its popover: six skin dots, light and dark, the
// app icon switch and "More settings…". Every choice goes straight to the shared skin store.

#include "View/Skins.hpp"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

namespace oskel {

class LightDarkChooser;
class OskelModel;
class SettingsSwitch;

// One skin's dot: its accent (light or dark as the dot's own palette resolves) in a 30 px disc, ringed
// in the same colour while chosen, over the skin's name. The whole cell is clickable; reported checked
// while chosen.
class SkinDot : public QAbstractButton {
    Q_OBJECT

public:
    SkinDot(Skin skin, QWidget* parent = nullptr);

    Skin skin() const { return skin_; }
    QColor color() const;
    // The centre of the disc, for whoever needs to point at it.
    QPointF discCenter() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void nextCheckState() override {}

private:
    Skin skin_;
};

// What the popover shows, usable outside it too: it reads and changes SkinStore::shared() itself and
// follows it with its controls' signals blocked, so showing it writes nothing.
class AppearancePanelContent : public QWidget {
    Q_OBJECT

public:
    AppearancePanelContent(std::function<void()> close, std::function<void()> openSettings = {},
                           QWidget* parent = nullptr);

    const std::vector<SkinDot*>& dots() const { return dots_; }
    SkinDot* dot(Skin skin) const;
    LightDarkChooser* chooser() const { return chooser_; }
    SettingsSwitch* iconSwitch() const { return iconSwitch_; }
    QAbstractButton* moreSettings() const { return moreSettings_; }

private:
    void follow();
    void choose(const SkinPreference& preference);

    std::function<void()> close_;
    std::function<void()> openSettings_;
    std::vector<SkinDot*> dots_;
    LightDarkChooser* chooser_;
    SettingsSwitch* iconSwitch_;
    QAbstractButton* moreSettings_;
};

// The content in the popover's padding and width (300 px, padding 16).
class AppearancePanel : public QWidget {
    Q_OBJECT

public:
    static constexpr int panelWidth = 300;
    static constexpr int panelPadding = 16;

    AppearancePanel(std::function<void()> close, std::function<void()> openSettings = {},
                    QWidget* parent = nullptr);

    AppearancePanelContent* content() const { return content_; }

private:
    AppearancePanelContent* content_;
};

// The popup window holding one AppearancePanel; made when it opens, deleted when it closes. Escape and
// a click outside close it; it emits `closed` once, as it closes.
class AppearancePopover : public QWidget {
    Q_OBJECT

public:
    AppearancePopover(std::function<void()> close, std::function<void()> openSettings, QWidget* window);

    AppearancePanel* panel() const { return panel_; }
    // Places it below `anchor`, trailing edges together, inside the screen's available area.
    void placeBelow(const QWidget* anchor);

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    AppearancePanel* panel_;
    bool closed_ = false;
};

// The "Appearance" text button of the tab bar: toggles the popover; tinted while hovered or open.
class AppearanceButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit AppearanceButton(OskelModel& model, QWidget* parent = nullptr);
    ~AppearanceButton() override;

    bool isOpen() const { return popover_ != nullptr; }
    bool isHovered() const { return hovered_; }
    AppearancePopover* popover() const { return popover_; }
    void open();
    void closePopover();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void openChanged(bool open);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void popoverClosed();
    // Shows Settings ▸ Appearance, writing only what differs.
    void openSettings();

    OskelModel& model_;
    QPointer<AppearancePopover> popover_;
    bool hovered_ = false;
    // Opened from the keyboard: closing gives the focus back to the button.
    bool refocus_ = false;
};

} // namespace oskel
