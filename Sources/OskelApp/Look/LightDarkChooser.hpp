#pragma once

// The three-part choice of light and dark ("Follow system", "Light", "Dark") of the Appearance popover
// and the Appearance settings page.

#include "View/Skins.hpp"

#include <QAbstractButton>
#include <QWidget>
#include <array>
#include <functional>

namespace oskel {

// One segment: its title stretched over its share of the row; the selected one on the surface colour.
// Reported as a radio button.
class LightDarkSegment : public QAbstractButton {
    Q_OBJECT

public:
    LightDarkSegment(AppearanceMode mode, QWidget* parent = nullptr);

    AppearanceMode mode() const { return mode_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // The chooser's selection decides which segment is checked, never a click.
    void nextCheckState() override {}

private:
    AppearanceMode mode_;
};

// Shows one mode as selected and keeps no state: a click only calls `choose` with the segment's mode, and
// the caller shows what it decided with setSelection(). For accessibility one group "Light and dark".
class LightDarkChooser : public QWidget {
    Q_OBJECT

public:
    explicit LightDarkChooser(std::function<void(AppearanceMode)> choose, QWidget* parent = nullptr);

    AppearanceMode selection() const { return selection_; }
    void setSelection(AppearanceMode mode);
    LightDarkSegment* segment(AppearanceMode mode) const;

    // "Follow system" for followMac (its stored value stays), "Light", "Dark".
    static QString titleOf(AppearanceMode mode);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<void(AppearanceMode)> choose_;
    AppearanceMode selection_ = AppearanceMode::followMac;
    std::array<LightDarkSegment*, 3> segments_{};
};

} // namespace oskel
