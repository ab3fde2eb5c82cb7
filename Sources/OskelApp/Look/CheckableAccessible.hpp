#pragma once

// How screen readers hear the small checkable buttons drawn by hand: the settings' switch and the segments
// of the light and dark chooser.

#include <QAccessible>
#include <QAccessibleWidget>

namespace oskel {

// A checkable button as a check box or a radio button: its accessible name (else its text), whether it is
// checked, and the one action that clicks it (toggle for a check box, press for a radio button).
class CheckableAccessible final : public QAccessibleWidget {
public:
    CheckableAccessible(QWidget* widget, QAccessible::Role role);

    QString text(QAccessible::Text kind) const override;
    QAccessible::State state() const override;
    QStringList actionNames() const override;
    void doAction(const QString& name) override;

private:
    QString action() const;
};

} // namespace oskel
