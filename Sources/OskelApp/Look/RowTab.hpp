#pragma once

// The keys a focused control takes for itself, ahead of the window's plain-key shortcuts (Space plays) and
// the transport keys (the arrows, Return), and the tab that a row of tabs is made of.

#include <QAbstractButton>
#include <QList>

namespace oskel {

// Whether `focus` takes a plain press of `key` (Shift, Control, Alt or Meta held: never): Space presses a
// button or tab, opens a picker and selects a list's row; Return and Enter press a tab or a control marked
// with markPressedByReturn; Left and Right move along a row of tabs.
bool focusTakesKey(const QWidget* focus, int key, Qt::KeyboardModifiers modifiers);

// Marks a control that presses itself on Return and Enter.
void markPressedByReturn(QWidget* control);

// One tab of a row that the keyboard walks: Tab stops at every tab, Return, Enter and Space press the
// focused one, and Left and Right move the focus to the tab beside it (round from the last to the first)
// without pressing it. Its check follows what its owner shows, never a press of its own.
class RowTab : public QAbstractButton {
    Q_OBJECT

public:
    explicit RowTab(QWidget* parent = nullptr);

    // The tabs of its row, itself among them: the tabs of its parent, in the order they stand.
    QList<RowTab*> row() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void nextCheckState() override {}
};

} // namespace oskel
