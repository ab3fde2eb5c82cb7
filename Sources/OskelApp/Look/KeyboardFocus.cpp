#include "Look/KeyboardFocus.hpp"

#include "Kit/ThreadHandOff.hpp"
#include "Look/Palette.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMainWindow>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTabBar>
#include <QTimer>
#include <algorithm>
#include <vector>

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

// A widget whose focus goes to a part of its own (an editable list's field): one stop, its parts stay its
// own.
bool compound(const QWidget* widget) {
    const QWidget* proxy = widget->focusProxy();
    while (proxy && proxy->focusProxy())
        proxy = proxy->focusProxy();
    return proxy && widget->isAncestorOf(proxy);
}

// The children of `parent` as they are read: rows from the top, each row from the left. A child joins a row
// while its middle lies above the row's lowest edge, so a tall column keeps what stands beside it in one row,
// read column by column. Hidden children take no place: their stale places would split a row.
std::vector<QWidget*> readingOrder(const QWidget* parent) {
    std::vector<QWidget*> shown;
    std::vector<QWidget*> hidden;
    for (QObject* object : parent->children()) {
        if (!object->isWidgetType()) continue;
        auto* child = static_cast<QWidget*>(object);
        if (child->isWindow()) continue;
        (child->isHidden() ? hidden : shown).push_back(child);
    }
    std::stable_sort(shown.begin(), shown.end(),
                     [](const QWidget* a, const QWidget* b) { return a->y() < b->y(); });
    std::vector<QWidget*> ordered;
    ordered.reserve(shown.size() + hidden.size());
    for (auto first = shown.begin(); first != shown.end();) {
        int bottom = (*first)->geometry().bottom();
        auto end = first + 1;
        for (; end != shown.end() && (*end)->y() + (*end)->height() / 2 <= bottom; ++end)
            bottom = std::max(bottom, (*end)->geometry().bottom());
        std::stable_sort(first, end, [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
        ordered.insert(ordered.end(), first, end);
        first = end;
    }
    ordered.insert(ordered.end(), hidden.begin(), hidden.end());
    return ordered;
}

void collectStops(const QWidget* parent, std::vector<QWidget*>& stops) {
    for (QWidget* child : readingOrder(parent)) {
        const bool stop = child->focusPolicy() & Qt::TabFocus;
        if (stop) stops.push_back(child);
        if (!(stop && compound(child))) collectStops(child, stops);
    }
}

// Tab walks `window` as it is read, whatever order its controls were made or moved in: the chain is laid
// again before each step, since pages, sheets and rows come and go.
void orderTabChain(QWidget* window) {
    std::vector<QWidget*> stops;
    collectStops(window, stops);
    for (std::size_t i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops[i - 1], stops[i]);
}

// A control the keyboard reaches inside a scrolled page comes into view whole (its top where it is taller
// than the view), from outside the page too. Qt's own scroll shows only a text's cursor line.
void scrollIntoView(QWidget* widget) {
    constexpr int margin = 24;
    for (QWidget* area = widget->parentWidget(); area && !area->isWindow(); area = area->parentWidget()) {
        auto* scroll = qobject_cast<QScrollArea*>(area);
        if (!scroll || !scroll->widget() || !scroll->widget()->isAncestorOf(widget)) continue;
        const QRect place(widget->mapTo(scroll->widget(), QPoint(0, 0)), widget->size());
        scroll->ensureVisible(place.center().x(), place.center().y(), place.width() / 2 + margin,
                              place.height() / 2 + margin);
    }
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
        case QEvent::KeyPress: {
            const auto* key = static_cast<QKeyEvent*>(event);
            if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
                !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
                orderTabChain(widget->window());
            break;
        }
        case QEvent::FocusIn: {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) scrollIntoView(widget);
            break;
        }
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

bool showsKeyboardFocus(const QWidget* widget) {
    return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void paintKeyboardFocusRing(QPainter& painter, const QRectF& shape, double radius, const QWidget* widget) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Palette::accent(widget), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(shape.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

QWidget* windowContent(QWidget* window) {
    if (!window) return nullptr;
    if (auto* main = qobject_cast<QMainWindow*>(window); main && main->centralWidget())
        return main->centralWidget();
    return window;
}

} // namespace oskel
