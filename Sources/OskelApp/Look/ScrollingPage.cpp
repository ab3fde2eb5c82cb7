#include "Look/ScrollingPage.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QLayout>
#include <QScrollBar>
#include <QWidget>

namespace oskel {

namespace {

class WheelGuard final : public QObject {
public:
    static constexpr auto name = "wheelGuard";

    explicit WheelGuard(QWidget* control) : QObject(control) {
        setObjectName(QLatin1String(name));
        control->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel || static_cast<QWidget*>(watched)->hasFocus()) return false;
        // Neither taken nor handled: Qt offers the wheel to the parents, up to the scrolling column.
        event->ignore();
        return true;
    }
};

bool isValueControl(QWidget* widget) {
    if (qobject_cast<QScrollBar*>(widget)) return false; // scroll bars are what the wheel is for
    return qobject_cast<QAbstractSlider*>(widget) || qobject_cast<QComboBox*>(widget) ||
           qobject_cast<QAbstractSpinBox*>(widget);
}

void guard(QWidget* control) {
    if (control->findChild<QObject*>(QLatin1String(WheelGuard::name), Qt::FindDirectChildrenOnly)) return;
    if ((control->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) control->setFocusPolicy(Qt::StrongFocus);
    new WheelGuard(control);
}

} // namespace

void guardWheel(QWidget* root) {
    if (isValueControl(root)) guard(root);
    for (QWidget* widget : root->findChildren<QWidget*>())
        if (isValueControl(widget)) guard(widget);
}

void settleLayouts(QWidget* root) {
    // Found depth first, every widget comes before its children: backwards, the children come first, and
    // each activation has already told the parent's layout what changed.
    const QList<QWidget*> widgets = root->findChildren<QWidget*>();
    for (auto at = widgets.crbegin(); at != widgets.crend(); ++at)
        if (QLayout* layout = (*at)->layout(); layout && !(*at)->isWindow()) layout->activate();
    if (QLayout* layout = root->layout()) layout->activate();
}

} // namespace oskel
