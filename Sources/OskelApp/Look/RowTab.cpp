/*
 * Decides which keys the focused control keeps for itself, and provides the tab that a keyboard
 * walks along a row. focusTakesKey answers for the window before it uses a plain key.
 * markPressedByReturn sets a dynamic property that focusTakesKey reads. RowTab::keyPressEvent
 * handles the same keys that focusTakesKey grants a RowTab (Return, Enter, Left and Right), so the
 * two must change together.
 */
#include "Look/RowTab.hpp"

#include "Look/KeyboardFocus.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <algorithm>

namespace oskel {

namespace {

// A dynamic property name, so any widget can carry the mark without a subclass.
constexpr const char* pressedByReturn = "oskelPressedByReturn";

bool plain(Qt::KeyboardModifiers modifiers) {
    // The keypad flag is masked off, so the keypad's Enter and arrows count as plain presses.
    return (modifiers & ~Qt::KeypadModifier) == Qt::NoModifier;
}

} // namespace

bool focusTakesKey(const QWidget* focus, int key, Qt::KeyboardModifiers modifiers) {
    if (!focus || !plain(modifiers)) return false;
    switch (key) {
    case Qt::Key_Space:
        if (qobject_cast<const QAbstractButton*>(focus) || qobject_cast<const QAbstractItemView*>(focus))
            return true;
        // An editable picker's text field claims its keys itself.
        if (const auto* combo = qobject_cast<const QComboBox*>(focus)) return !combo->isEditable();
        if (const auto* box = qobject_cast<const QGroupBox*>(focus)) return box->isCheckable();
        return false;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return qobject_cast<const RowTab*>(focus) || focus->property(pressedByReturn).toBool();
    case Qt::Key_Left:
    case Qt::Key_Right:
        return qobject_cast<const RowTab*>(focus) != nullptr;
    default:
        return false;
    }
}

void markPressedByReturn(QWidget* control) {
    control->setProperty(pressedByReturn, true);
}

RowTab::RowTab(QWidget* parent) : QAbstractButton(parent) {
    // Reached by Tab, never by a click: the focus stays where the pointer user had it.
    setFocusPolicy(Qt::TabFocus);
}

QList<RowTab*> RowTab::row() const {
    QList<RowTab*> tabs;
    // Without a parent the row is the tab alone.
    if (!parentWidget()) return {const_cast<RowTab*>(this)};
    for (QObject* child : parentWidget()->children())
        if (auto* tab = qobject_cast<RowTab*>(child); tab && !tab->isHidden()) tabs.push_back(tab);
    // Ordered by x position; a stable sort keeps child order when two tabs stand at the same x.
    std::stable_sort(tabs.begin(), tabs.end(),
                     [](const RowTab* a, const RowTab* b) { return a->x() < b->x(); });
    return tabs;
}

void RowTab::keyPressEvent(QKeyEvent* event) {
    if (!plain(event->modifiers())) {
        QAbstractButton::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        click();
        return;
    case Qt::Key_Left:
    case Qt::Key_Right: {
        const QList<RowTab*> tabs = row();
        const auto at = tabs.indexOf(this);
        // Not found, or alone in its row: the key is taken and nothing moves.
        if (at < 0 || tabs.size() < 2) return;
        // In a right-to-left layout Right moves backwards.
        const bool forward = (event->key() == Qt::Key_Right) != (layoutDirection() == Qt::RightToLeft);
        const auto count = tabs.size();
        // Adding count − 1 instead of subtracting 1 keeps the index non-negative: at 0 of 3, going
        // backwards gives (0 + 2) % 3 = 2, the last tab.
        RowTab* next = tabs[(at + (forward ? 1 : count - 1)) % count];
        // Moved by the keyboard: the ring shows where the focus went.
        window()->setAttribute(Qt::WA_KeyboardFocusChange);
        next->setFocus(Qt::TabFocusReason);
        return;
    }
    case Qt::Key_Up:
    case Qt::Key_Down:
        // Up and down leave the row alone: they go on to what scrolls around it.
        event->ignore();
        return;
    default:
        // Space, among other keys, reaches the button's own handling, which presses the tab.
        QAbstractButton::keyPressEvent(event);
    }
}

} // namespace oskel
