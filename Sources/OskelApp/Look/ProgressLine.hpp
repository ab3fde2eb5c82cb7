#pragma once

// The thin progress bar of busy cards and bars: Qt's bar without text, whose changes reach the screen with
// the window's next paint instead of at once.

#include <QProgressBar>

namespace oskel {

// QProgressBar repaints itself (and what lies under it) within setValue() and on a reset; called from a
// model update, that paint runs inside the update. This bar keeps the value at once (value() answers it)
// and only asks for a paint, and only when the filled length would change.
class ProgressLine : public QProgressBar {
    Q_OBJECT

public:
    static constexpr int steps = 1000;

    // Without text, over 0 … steps.
    explicit ProgressLine(QWidget* parent = nullptr);

    // Filled to `fraction`: outside 0 … 1 the nearest end, NaN empty. Leaves the indeterminate look.
    void setFraction(double fraction);
    // The moving bar of work without a known total.
    void setIndeterminate();
    // How many times it has been painted.
    int paints() const { return paints_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int paints_ = 0;
    // The filled length in device pixels the style draws for a value.
    int filledLength(int value) const;
    // Runs a change of the bar with its own repaints held back.
    template <typename Change> void quietly(Change change);
};

} // namespace oskel
