/*
 * Presents a hand-drawn checkable button to screen readers: its name falls back to the button's
 * text, its state adds checkable and the current check, and its one action, chosen by the role
 * given at construction, clicks the button.
 */
#include "Look/CheckableAccessible.hpp"

#include <QAbstractButton>

namespace oskel {

namespace {

// The widget must be a QAbstractButton: the cast does not check it.
const QAbstractButton* buttonOf(const QWidget* widget) {
    return static_cast<const QAbstractButton*>(widget);
}

} // namespace

CheckableAccessible::CheckableAccessible(QWidget* widget, QAccessible::Role role)
    : QAccessibleWidget(widget, role) {
    addControllingSignal(QStringLiteral("toggled(bool)"));
}

QString CheckableAccessible::text(QAccessible::Text kind) const {
    if (kind == QAccessible::Name) {
        const QString name = widget()->accessibleName();
        return name.isEmpty() ? buttonOf(widget())->text() : name;
    }
    return QAccessibleWidget::text(kind);
}

QAccessible::State CheckableAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = buttonOf(widget())->isChecked();
    return state;
}

QString CheckableAccessible::action() const {
    return role() == QAccessible::CheckBox ? toggleAction() : pressAction();
}

QStringList CheckableAccessible::actionNames() const {
    return {action()};
}

void CheckableAccessible::doAction(const QString& name) {
    auto* button = static_cast<QAbstractButton*>(widget());
    // Another action's name, or a disabled button, does nothing.
    if (name == action() && button->isEnabled()) button->click();
}

} // namespace oskel
