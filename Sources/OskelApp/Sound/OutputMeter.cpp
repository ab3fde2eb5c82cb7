/*
 * Draws the output level column from the model's meter: a "dB" caption, a scale at LevelMeter's
 * marks, a stack of segments lit up to the current level and coloured by the level each one stands
 * for, and a white line at the held peak. The constructor installs an accessibility factory, so a
 * screen reader sees the widget as one indicator whose value comes from accessibleValue. It
 * announces that value only when the spoken text changes. Repaints come from the model's watch on
 * its meter property and from appearance changes.
 */
#include "Sound/OutputMeter.hpp"

#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SoundLook.hpp"
#include "Model/OskelModel.hpp"
#include "View/LevelMeter.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <mutex>

namespace oskel {

namespace {

// Segments standing for levels above -3 dB use this colour, those above -9 dB use warmColour, and
// the rest use the skin's accent.
const QColor overColour = Palette::color(RGB(0.94, 0.48, 0.42));
const QColor warmColour = Palette::color(RGB(0.89, 0.71, 0.42));

class MeterAccessible final : public QAccessibleWidget {
public:
    // A leaf indicator: text reads the level through the widget on every query, so it never holds
    // a stale value.
    explicit MeterAccessible(OutputMeter* meter) : QAccessibleWidget(meter, QAccessible::Indicator), meter_(meter) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return QStringLiteral("Output level");
        if (t == QAccessible::Value) return OutputMeter::accessibleValue(meter_->levelDB());
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }

private:
    OutputMeter* meter_;
};

QAccessibleInterface* meterAccessible(const QString& className, QObject* object) {
    // Every installed factory is asked for every accessible object; anything but an OutputMeter
    // gets nullptr here, so Qt's default interface is used for it.
    if (className != QLatin1String("oskel::OutputMeter")) return nullptr;
    if (auto* meter = qobject_cast<OutputMeter*>(object)) return new MeterAccessible(meter);
    return nullptr;
}

} // namespace

OutputMeter::OutputMeter(OskelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    static std::once_flag factory;
    // installFactory is process-wide, so call_once stops a second meter from installing the same
    // factory again.
    std::call_once(factory, [] { QAccessible::installFactory(meterAccessible); });
    model.watch(this, {OskelModel::Prop::meter});
    repaintOnAppearance(this);
    // A screen reader hears the level when its spoken value changes, not on every tick.
    connect(&model, &ObservableState::changed, this, [this](int prop) {
        if (prop != static_cast<int>(OskelModel::Prop::meter)) return;
        const QString value = accessibleValue(model_.meter().levelDB);
        // Strings are compared rather than levels: -12.3 and -11.8 both round to "-12 dB", so that
        // change stays silent.
        if (value == lastValue_) return;
        lastValue_ = value;
        if (QAccessible::isActive()) {
            QAccessibleValueChangeEvent event(this, value);
            QAccessible::updateAccessibility(&event);
        }
    });
    // Seeds the last value with the level at construction, so the first tick announces only a
    // different reading.
    lastValue_ = accessibleValue(model.meter().levelDB);
}

float OutputMeter::levelDB() const {
    return model_.meter().levelDB;
}

QString OutputMeter::accessibleValue(float levelDB) {
    // The negated test also reads NaN as "Silent".
    if (!(levelDB > LevelMeter::floorDB)) return QStringLiteral("Silent");
    return QString::asprintf("%lld dB", static_cast<long long>(std::llround(levelDB)));
}

void OutputMeter::paintEvent(QPaintEvent*) {
    const LevelMeter& meter = model_.meter();
    // The bar's height without the margins, kept at 1 or more so positions and segment heights
    // stay positive in a tiny widget.
    const double H = std::max(height() - topMargin - bottomMargin, 1.0);
    // LevelMeter::height gives the lit fraction from 0 to 1, so louder levels sit nearer
    // topMargin.
    auto y = [H](float db) { return H * (1 - LevelMeter::height(db)) + topMargin; };
    const QColor ink = SoundLook::laneInk();
    auto inkAt = [&ink](double opacity) {
        QColor c = ink;
        c.setAlphaF(static_cast<float>(opacity));
        return c;
    };

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    p.setFont(SoundLook::font(9, QFont::Medium, true));
    p.setPen(inkAt(0.5));
    SoundLook::drawText(p, QPointF(25, 14), SoundLook::Anchor::leading, QStringLiteral("dB"));

    p.setFont(SoundLook::font(9, QFont::Normal, true));
    for (int mark : LevelMeter::marks) {
        const double my = y(static_cast<float>(mark));
        p.fillRect(QRectF(21, std::round(my), 4, 1), inkAt(0.22));
        p.setPen(inkAt(0.55));
        SoundLook::drawText(p, QPointF(28, my), SoundLook::Anchor::leading,
                            QString::number(mark).replace(QLatin1Char('-'), QChar(0x2212)));
    }

    const double lit = LevelMeter::height(meter.levelDB);
    const bool sounding = meter.levelDB > LevelMeter::floorDB;
    const QColor accent = SoundLook::accent();
    const QColor unlit = QColor::fromRgbF(1, 1, 1, 0.06f);
    for (int i = 0; i < segments; ++i) {
        const double f = (i + 0.5) / segments;
        // The level at the segment's centre: the inverse of the bar's height rule.
        const double level = -60 * std::pow(1 - f, 4.0 / 3.0);
        // The centre of the middle segment (f = 0.5) is about -23.8 dB, so it takes the accent;
        // the top one (f ≈ 0.989) is about -0.15 dB, so it takes overColour.
        const QColor colour = level > -3 ? overColour : level > -9 ? warmColour : accent;
        // Segment i fills its 1/46 slice counted from the bottom, trimmed 0.75 px top and bottom
        // to leave a gap between neighbours.
        const QRectF rect(10, H * (1 - (i + 1.0) / segments) + topMargin + 0.75, 9, H / segments - 1.5);
        // A segment lights when its centre is at or below the lit fraction, and only while the
        // level is above the floor.
        p.fillRect(rect, sounding && f <= lit ? colour : unlit);
    }

    // A 2 px line centred on the held level's height.
    if (meter.holdDB > LevelMeter::floorDB) p.fillRect(QRectF(10, y(meter.holdDB) - 1, 9, 2), Qt::white);
}

} // namespace oskel
