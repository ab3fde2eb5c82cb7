#pragma once

// How screen readers hear the small checkable buttons drawn by hand: the settings' switch and the segments
// of the light and dark chooser.

#include <QAccessible>
#include <QAccessibleWidget>

class QPainter;
class QRectF;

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

// The keyboard focus ring of these buttons: the accent at half strength, 1.5 px, around `shape`.
void paintCheckableFocusRing(QPainter& painter, const QRectF& shape, double radius, const QWidget* widget);

} // namespace oskel
