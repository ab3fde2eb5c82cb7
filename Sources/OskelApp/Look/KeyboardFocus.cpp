#include "Look/KeyboardFocus.hpp"

#include "Kit/ThreadHandOff.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QRadioButton>
#include <QScrollArea>
#include <QStyleFactory>
#include <QStyleOption>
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

constexpr auto radiusProperty = "oskelFocusRingRadius";
constexpr auto targetProperty = "oskelFocusRingTarget";
constexpr auto groundProperty = "oskelFocusRingGround";
constexpr double defaultRadius = 6;

// What the ring of `control` goes round: itself, or the larger control it is drawn as part of.
QWidget* ringTarget(QWidget* control) {
    auto* shown = qobject_cast<QWidget*>(control->property(targetProperty).value<QObject*>());
    return shown && shown->isAncestorOf(control) && shown->isVisible() ? shown : control;
}

double ringRadius(const QWidget* control, const QWidget* shown) {
    for (const QWidget* w : {control, shown})
        if (const QVariant radius = w->property(radiusProperty); radius.isValid()) return radius.toDouble();
    if (qobject_cast<const QCheckBox*>(shown) || qobject_cast<const QRadioButton*>(shown)) return 4;
    return defaultRadius;
}

// The areas that lie on a ground of their own, as set.
std::vector<QPointer<QWidget>>& groundAreas() {
    static std::vector<QPointer<QWidget>> areas;
    return areas;
}

// Where `widget` shows in `window`: its rectangle cut to each of its parents', as Qt cuts a child to its
// parent, so a scrolled page to its view.
QRect shownIn(const QWidget* widget, const QWidget* window) {
    QRect shown(widget->mapTo(window, QPoint(0, 0)), widget->size());
    for (const QWidget* up = widget->parentWidget(); up && up != window; up = up->parentWidget())
        shown &= QRect(up->mapTo(window, QPoint(0, 0)), up->size());
    return shown & window->rect();
}

// `accent` made darker on light grounds, lighter on dark ones, until it reads at a little over 3 : 1 on each
// ground, so that the ring's smoothed edges count too.
QColor ringColorOn(const QColor& accent, const std::vector<QColor>& grounds) {
    const auto rgb = [](const QColor& c) { return RGB(c.redF(), c.greenF(), c.blueF()); };
    double lightness = 0;
    for (const QColor& ground : grounds)
        lightness += rgb(ground).relativeLuminance() / static_cast<double>(grounds.size());
    const QColor toward = lightness > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    for (int percent = 0; percent <= 100; percent += 4) {
        const float a = static_cast<float>(percent) / 100.0f;
        const QColor mixed = QColor::fromRgbF(accent.redF() * (1 - a) + toward.redF() * a,
                                              accent.greenF() * (1 - a) + toward.greenF() * a,
                                              accent.blueF() * (1 - a) + toward.blueF() * a);
        if (std::all_of(grounds.begin(), grounds.end(),
                        [&](const QColor& g) { return RGB::contrast(rgb(mixed), rgb(g)) >= 3.3; }))
            return mixed;
    }
    return toward;
}

// The ring for the grounds of a window or a card of `widget`'s palette.
QColor paletteRingColor(const QWidget* widget) {
    const QPalette& p = widget->palette();
    return ringColorOn(Palette::accent(widget), {p.color(QPalette::Active, QPalette::Window),
                                                 p.color(QPalette::Active, QPalette::Base)});
}

QColor areaRingColor(const QWidget* area) {
    return ringColorOn(Palette::accent(area), {area->property(groundProperty).value<QColor>()});
}

void drawRing(QPainter& painter, const QRectF& shape, double radius, const QColor& color, double gap) {
    const double out = gap + focusRingWidth / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, focusRingWidth));
    painter.setBrush(Qt::NoBrush);
    const double corner = std::min(radius, std::min(shape.width(), shape.height()) / 2) + out;
    painter.drawRoundedRect(shape.adjusted(-out, -out, out, out), corner, corner);
    painter.restore();
}

// Windows of their own drawing of the focus: menus, and a drop-down list's open list.
bool ringedWindow(const QWidget* window) {
    return !qobject_cast<const QMenu*>(window) && !window->inherits("QComboBoxPrivateContainer");
}

// The ring of the control that shows the keyboard's focus, laid over its window: outside the control, so
// the control's own fills can't cover it, clipped to the scrolled areas the control lies in. One per window,
// made when first needed; it takes no clicks and no focus.
class FocusRing final : public QWidget {
public:
    static constexpr auto name = "oskelFocusRing";

    explicit FocusRing(QWidget* window) : QWidget(window) {
        setObjectName(QLatin1String(name));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        repaintOnAppearance(this);
    }

    QWidget* control() const { return control_; }

    // Round `control` in `window`, or hidden when that is null.
    void follow(QWidget* control) {
        control_ = control;
        if (!control) {
            hide();
            return;
        }
        QWidget* window = parentWidget();
        QWidget* shown = ringTarget(control);
        const QRectF shape(shown->mapTo(window, QPoint(0, 0)), shown->size());
        // Within the scrolled areas it lies in, and the ring's own reach beyond them: a control flush with
        // an area's edge keeps its whole ring, of one scrolled partly away no more than that shows beyond.
        const double reach = focusRingGap + focusRingWidth + 1;
        QRectF visible = QRectF(window->rect());
        for (QWidget* area = shown->parentWidget(); area && area != window; area = area->parentWidget()) {
            const auto* scroll = qobject_cast<QAbstractScrollArea*>(area->parentWidget());
            if (scroll && scroll->viewport() == area)
                visible &= QRectF(area->mapTo(window, QPoint(0, 0)), area->size())
                               .adjusted(-reach, -reach, reach, reach);
        }
        const QRect bounds =
            shape.adjusted(-reach, -reach, reach, reach).toAlignedRect() & visible.toAlignedRect();
        if (bounds.isEmpty()) {
            hide();
            return;
        }
        const QPointF origin = bounds.topLeft();
        shape_ = shape.translated(-origin);
        clip_ = visible.translated(-origin);
        radius_ = ringRadius(control, shown);
        // Where the ring crosses the shown part of an area of a ground of its own, it takes a colour for
        // that ground there: outer areas first, so an inner one has the last word.
        grounds_.clear();
        std::vector<std::pair<int, QWidget*>> crossed;
        auto& areas = groundAreas();
        std::erase_if(areas, [](const QPointer<QWidget>& area) { return area.isNull(); });
        for (const QPointer<QWidget>& area : areas) {
            if (area->window() != window || !area->isVisible()) continue;
            int depth = 0;
            for (const QWidget* up = area; up != window; up = up->parentWidget())
                ++depth;
            crossed.emplace_back(depth, area.data());
        }
        std::stable_sort(crossed.begin(), crossed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [depth, area] : crossed) {
            const QRectF place = QRectF(shownIn(area, window) & bounds);
            if (!place.isEmpty()) grounds_.emplace_back(place.translated(-origin), areaRingColor(area));
        }
        setGeometry(bounds);
        raise();
        show();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!control_) return;
        QPainter painter(this);
        QRegion outside(clip_.toAlignedRect());
        for (const auto& [place, color] : grounds_)
            outside -= QRegion(place.toAlignedRect());
        painter.setClipRegion(outside);
        drawRing(painter, shape_, radius_, paletteRingColor(parentWidget()), focusRingGap);
        for (const auto& [place, color] : grounds_) {
            painter.setClipRect(place & clip_);
            drawRing(painter, shape_, radius_, color, focusRingGap);
        }
    }

private:
    QPointer<QWidget> control_;
    QRectF shape_;
    QRectF clip_;
    double radius_ = defaultRadius;
    std::vector<std::pair<QRectF, QColor>> grounds_;
};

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
            // A key may show the focus where it stays (an arrow in a row, a step inside a list).
            placeRingSoon();
            break;
        }
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
            if (ringFollows(widget)) placeRing();
            break;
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
            if (ringFollows(widget)) placeRingSoon();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void clicked(QWidget* window) {
        QWidget* focus = window->focusWidget();
        if (window->testAttribute(Qt::WA_KeyboardFocusChange)) {
            window->setAttribute(Qt::WA_KeyboardFocusChange, false);
            if (focus) focus->update();
        }
        if (focus && keyboardOnly(focus)) toContent(window, nullptr, Qt::MouseFocusReason);
        placeRing();
    }

    // Whether a change of `widget`'s place moves the ring or the grounds it crosses: it is the ringed
    // control or an area of a ground of its own in the ring's window, or holds one (a page scrolling under a
    // ring that stays).
    bool ringFollows(const QWidget* widget) const {
        if (!ring_ || !ring_->isVisible() || widget == ring_) return false;
        const auto holds = [widget](const QWidget* w) {
            return w && (widget == w || widget->isAncestorOf(w));
        };
        if (holds(ring_->control())) return true;
        if (widget->window() != ring_->parentWidget()) return false;
        return std::ranges::any_of(groundAreas(), holds);
    }

    // The ring round the control that shows the keyboard's focus, in its window; none anywhere else.
    void placeRing() {
        ringPending_ = false;
        QWidget* focus = QApplication::focusWidget();
        QWidget* window = focus ? focus->window() : nullptr;
        const bool ringed = focus && focus != window && focus != windowContent(window) &&
                            ringedWindow(window) && focus->isVisible() && showsKeyboardFocus(focus);
        if (ring_ && (!ringed || ring_->parentWidget() != window)) ring_->follow(nullptr);
        if (!ringed) return;
        if (!ring_ || ring_->parentWidget() != window) {
            ring_ = window->findChild<FocusRing*>(QLatin1String(FocusRing::name), Qt::FindDirectChildrenOnly);
            if (!ring_) ring_ = new FocusRing(window);
        }
        ring_->follow(focus);
    }

    // After the event at hand: what it changes of the focus is known then.
    void placeRingSoon() {
        if (ringPending_) return;
        ringPending_ = true;
        QTimer::singleShot(0, this, [this] {
            if (ringPending_) placeRing();
        });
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
        placeRing();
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

    QPointer<FocusRing> ring_;
    bool ringPending_ = false;
};

// Keeps the style's own drawing of the focus out: the ring alone shows it.
class Unfocused {
public:
    explicit Unfocused(const QStyleOption* option)
        : option_(const_cast<QStyleOption*>(option)),
          had_(option && (option->state & QStyle::State_HasFocus)) {
        if (had_) option_->state &= ~QStyle::State_HasFocus;
    }
    ~Unfocused() {
        if (had_) option_->state |= QStyle::State_HasFocus;
    }
    Unfocused(const Unfocused&) = delete;
    Unfocused& operator=(const Unfocused&) = delete;

private:
    QStyleOption* option_;
    bool had_;
};

class RingedFusion final : public QProxyStyle {
public:
    static constexpr auto name = "oskelRingedFusion";

    RingedFusion() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
        setObjectName(QLatin1String(name));
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_FrameFocusRect) return;
        const Unfocused plain(option);
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const Unfocused plain(option);
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        const Unfocused plain(option);
        QProxyStyle::drawComplexControl(control, option, painter, widget);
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
    if (!widget->hasFocus()) return false;
    // A field shows where typing goes however it was reached.
    return widget->window()->testAttribute(Qt::WA_KeyboardFocusChange) ||
           widget->testAttribute(Qt::WA_InputMethodEnabled);
}

void setFocusRingRadius(QWidget* control, double radius) {
    control->setProperty(radiusProperty, radius);
}

void setFocusRingTarget(QWidget* control, QWidget* shown) {
    control->setProperty(targetProperty, QVariant::fromValue<QObject*>(shown));
}

void setFocusRingGround(QWidget* area, const QColor& ground) {
    if (!area->property(groundProperty).isValid()) groundAreas().emplace_back(area);
    area->setProperty(groundProperty, ground);
}

QColor focusRingColor(const QWidget* widget) {
    for (const QWidget* w = widget; w && !w->isWindow(); w = w->parentWidget())
        if (w->property(groundProperty).isValid()) return areaRingColor(w);
    return paletteRingColor(widget);
}

void paintFocusRing(QPainter& painter, const QRectF& shape, double radius, const QWidget* widget,
                    double gap) {
    drawRing(painter, shape, radius, focusRingColor(widget), gap);
}

QStyle* ringedFusionStyle() {
    return new RingedFusion;
}

bool isRingedFusionStyle(const QStyle* style) {
    return style && style->objectName() == QLatin1String(RingedFusion::name);
}

QWidget* windowContent(QWidget* window) {
    if (!window) return nullptr;
    if (auto* main = qobject_cast<QMainWindow*>(window); main && main->centralWidget())
        return main->centralWidget();
    return window;
}

} // namespace oskel
