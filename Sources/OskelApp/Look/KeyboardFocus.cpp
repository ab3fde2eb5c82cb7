#include "Look/KeyboardFocus.hpp"

#include "Kit/ThreadHandOff.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QMainWindow>
#include <QPointer>
#include <QTabBar>
#include <QTimer>

namespace oskel {

namespace {

// Pressed, not typed into: Space presses it, so a click must not leave the focus on it.
bool pressedControl(const QWidget* widget) {
    if (qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QTabBar*>(widget) ||
        qobject_cast<const QGroupBox*>(widget))
        return true;
    // An editable list's text field types.
    if (const auto* combo = qobject_cast<const QComboBox*>(widget)) return !combo->isEditable();
    return false;
}

void takeFocusFromTheKeyboardOnly(QWidget* widget) {
    if (!pressedControl(widget)) return;
    const Qt::FocusPolicy policy = widget->focusPolicy();
    if (!(policy & Qt::ClickFocus)) return;
    widget->setFocusPolicy((policy & Qt::TabFocus) ? Qt::TabFocus : Qt::NoFocus);
}

// Hands the focus to the content of `window`, unless that is being hidden with `going`.
void toContent(QWidget* window, const QWidget* going, Qt::FocusReason reason) {
    QWidget* content = windowContent(window);
    if (!content || content == going || (going && going->isAncestorOf(content))) return;
    content->setFocus(reason);
}

class FocusRules final : public QObject {
public:
    static constexpr auto name = "oskelKeyboardFocus";

    explicit FocusRules(QObject* parent) : QObject(parent) {
        setObjectName(QLatin1String(name));
        connect(qApp, &QApplication::focusChanged, this, &FocusRules::focusChanged);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Every event passes here first, calls posted from workers too: their hand-off is taken before
        // anything of them or their receiver is read, as their receiver takes it.
        handoff::acquire(event);
        if (!watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::Polish:
            takeFocusFromTheKeyboardOnly(widget);
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // Qt has given the focus for the click by now: what a click gives stays.
            if (event->spontaneous()) clicked(widget->window());
            break;
        case QEvent::Hide:
            // A window minimised keeps its focus for when it shows again.
            if (!event->spontaneous() && !widget->isWindow()) hiding(widget);
            break;
        default:
            break;
        }
        return false;
    }

private:
    static void clicked(QWidget* window) {
        QWidget* focus = window->focusWidget();
        if (window->testAttribute(Qt::WA_KeyboardFocusChange)) {
            window->setAttribute(Qt::WA_KeyboardFocusChange, false);
            if (focus) focus->update();
        }
        if (focus && keyboardOnly(focus)) toContent(window, nullptr, Qt::MouseFocusReason);
    }

    static void hiding(QWidget* widget) {
        // A window closing hides its children too: it keeps its focus for when it shows again.
        if (!widget->window()->isVisible()) return;
        // The window's own focus: a window behind a dialog gets it back when it is active again.
        QWidget* focus = widget->window()->focusWidget();
        if (!focus || (focus != widget && !widget->isAncestorOf(focus))) return;
        // Before Qt moves it on along the Tab chain.
        toContent(widget->window(), widget, Qt::OtherFocusReason);
    }

    // A focused control deleted leaves no focus at all; one disabled passes it on along the Tab chain.
    // Either way the content takes it once the change is through.
    void focusChanged(QWidget* old, QWidget* now) {
        if (!old || old->isWindow() || QApplication::activePopupWidget()) return;
        QWidget* window = old->window();
        if (window != QApplication::activeWindow()) return;
        const bool lost = now == nullptr || (!old->isEnabled() && now->window() == window);
        if (!lost) return;
        QTimer::singleShot(0, this, [window = QPointer<QWidget>(window), now = QPointer<QWidget>(now)] {
            if (!window || window != QApplication::activeWindow() || window->focusWidget() != now.data())
                return;
            toContent(window, nullptr, Qt::OtherFocusReason);
        });
    }
};

} // namespace

void installKeyboardFocus() {
    if (qApp->findChild<QObject*>(QLatin1String(FocusRules::name), Qt::FindDirectChildrenOnly)) return;
    qApp->installEventFilter(new FocusRules(qApp));
    for (QWidget* widget : QApplication::allWidgets())
        takeFocusFromTheKeyboardOnly(widget);
}

bool keyboardOnly(const QWidget* widget) {
    const Qt::FocusPolicy policy = widget->focusPolicy();
    return (policy & Qt::TabFocus) && !(policy & Qt::ClickFocus);
}

QWidget* windowContent(QWidget* window) {
    if (!window) return nullptr;
    if (auto* main = qobject_cast<QMainWindow*>(window); main && main->centralWidget())
        return main->centralWidget();
    return window;
}

} // namespace oskel
