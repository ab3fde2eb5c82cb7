/*
 * Builds the row above the sound and keeps it in step with the model: a picker that sets the sound
 * view, a legend that draws the current view's colour key, zoom buttons that call the model's zoom
 * actions, and a readout of the position over the length. Each part watches the model and repaints
 * or re-enables itself when the properties it shows change. The toolbar itself refreshes the
 * picker's selection and the zoom buttons' states on view, timeline and duration changes. Compact
 * mode narrows the picker, hides the legend and shrinks the readout's fonts. The readout
 * registers, once, an accessibility factory that presents its two texts as one element.
 */
#include "Sound/SoundToolbar.hpp"

#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SoundLook.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"
#include "Transcript/TimeFormat.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <mutex>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;
using Palette::secondary;

// Both texts of the readout as one element: its name says what it is, its value what it reads.
class ReadoutAccessible final : public QAccessibleWidget {
public:
    // Keeps the readout's pointer so both texts are read afresh each time an assistive tool asks,
    // and the value follows the model without being pushed.
    explicit ReadoutAccessible(PositionReadout* readout)
        : QAccessibleWidget(readout, QAccessible::StaticText), readout_(readout) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return QStringLiteral("Playback position");
        // The value joins the position and the "/ "-prefixed length with a space, so it is heard
        // as one phrase.
        if (t == QAccessible::Value) return readout_->positionText() + QLatin1Char(' ') + readout_->durationText();
        return QAccessibleWidget::text(t);
    }
    // No children: the two painted texts are not separate elements, only this element's name and
    // value.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }

private:
    PositionReadout* readout_;
};

// Handed to Qt's factory list; it answers only for PositionReadout objects and returns null for
// every other class, so Qt goes on to other factories or its default interface.
QAccessibleInterface* readoutAccessible(const QString& className, QObject* object) {
    if (className != QLatin1String("oskel::PositionReadout")) return nullptr;
    if (auto* readout = qobject_cast<PositionReadout*>(object)) return new ReadoutAccessible(readout);
    return nullptr;
}

// Converts the shared time formatter's text to a QString for both readings.
QString precise(double seconds) {
    return QString::fromStdString(TimeFormat::precise(seconds));
}

} // namespace

// ---------------------------------------------------------------- picker

ViewPicker::ViewPicker(QWidget* parent)
    : SegmentedPicker({QStringLiteral("Waveform"), QStringLiteral("Analysis")}, QStringLiteral("View"),
                      parent) {
    setSegmentFont(SoundLook::font(12));
}

// ---------------------------------------------------------------- legend

namespace {
constexpr int swatchWidth = 14, swatchHeight = 3, capsuleWidth = 64, capsuleHeight = 7;

// Samples the heat ramp at every 51st entry, starting from the first: a ramp of 256 colours gives
// entries 0, 51, 102, 153, 204 and 255, six stops for the capsule. An empty ramp gives no colours.
std::vector<QColor> heatGradient() {
    const auto ramp = StudioPalette::heatColors();
    std::vector<QColor> out;
    for (std::size_t i = 0; i < ramp.size(); i += 51)
        out.push_back(Palette::color(ramp[i]));
    return out;
}
} // namespace

SoundLegend::SoundLegend(OskelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setFont(SoundLook::font(11));
    // Watches the view, which picks the legend drawn, and the cleaned state, which sets the second
    // swatch's opacity.
    model.watch(this, {Prop::soundView, Prop::isCleaned});
    repaintOnAppearance(this);
}

QSize SoundLegend::sizeHint() const {
    const QFontMetrics m = fontMetrics();
    // Adds up the analysis legend's gaps, the gradient capsule and both labels.
    const int quiet = 6 + capsuleWidth + 6 + m.horizontalAdvance(QStringLiteral("Quiet")) +
                      m.horizontalAdvance(QStringLiteral("Loud"));
    // Two swatches each followed by a 6 px gap, the 12 px gap between the pairs, and both labels.
    const int swatches = 2 * (swatchWidth + 6) + 12 + m.horizontalAdvance(QStringLiteral("Original")) +
                         m.horizontalAdvance(QStringLiteral("Cleaned up"));
    // Only the current view's legend is measured, so the hint changes with the view; the toolbar
    // calls updateGeometry on that change.
    return {model_.soundView() == SoundViewMode::analysis ? quiet : swatches, m.height()};
}

void SoundLegend::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics m = fontMetrics();
    const double mid = height() / 2.0;
    double x = 0;
    // Each drawing step moves x past what it drew, so the pieces are laid out left to right in the
    // order they are called.
    auto label = [&](const QString& words) {
        p.setPen(secondary(this));
        SoundLook::drawText(p, QPointF(x, mid), SoundLook::Anchor::leading, words);
        x += m.horizontalAdvance(words);
    };
    auto capsule = [&](double width, double height, const QBrush& brush, double opacity) {
        p.save();
        p.setOpacity(opacity);
        p.setPen(Qt::NoPen);
        p.setBrush(brush);
        const QRectF r(x, mid - height / 2, width, height);
        p.drawRoundedRect(r, height / 2, height / 2);
        p.restore();
        x += width;
    };
    if (model_.soundView() == SoundViewMode::analysis) {
        label(QStringLiteral("Quiet"));
        x += 6;
        QLinearGradient gradient(x, 0, x + capsuleWidth, 0);
        const auto colours = heatGradient();
        for (std::size_t i = 0; i < colours.size(); ++i)
            gradient.setColorAt(colours.size() > 1 ? static_cast<double>(i) / (colours.size() - 1) : 0, colours[i]);
        // With no colours the capsule gets no brush rather than an empty gradient.
        capsule(capsuleWidth, capsuleHeight, colours.empty() ? QBrush(Qt::NoBrush) : QBrush(gradient), 1);
        x += 6;
        label(QStringLiteral("Loud"));
        return;
    }
    capsule(swatchWidth, swatchHeight, SoundLook::originalWave(), 1);
    x += 6;
    label(QStringLiteral("Original"));
    x += 12;
    // The cleaned-up swatch is drawn at 40% opacity until the sound has been cleaned.
    capsule(swatchWidth, swatchHeight, SoundLook::accent(), model_.isCleaned() ? 1 : 0.4);
    x += 6;
    label(QStringLiteral("Cleaned up"));
}

// ---------------------------------------------------------------- readout

PositionReadout::PositionReadout(OskelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    static std::once_flag factory;
    // Installs the factory once for all readouts, however many are made.
    std::call_once(factory, [] { QAccessible::installFactory(readoutAccessible); });
    model.watch(this, {Prop::position, Prop::duration});
}

void PositionReadout::setCompact(bool compact) {
    // Compactness picks the fonts, so the size hint and the painting must both be redone.
    if (compact == compact_) return;
    compact_ = compact;
    updateGeometry();
    update();
}

QString PositionReadout::positionText() const {
    return precise(model_.position());
}

QString PositionReadout::durationText() const {
    return QStringLiteral("/ ") + precise(model_.duration());
}

QFont PositionReadout::positionFont() const {
    return SoundLook::font(compact_ ? 14 : 17, QFont::Medium, true);
}

QFont PositionReadout::durationFont() const {
    return SoundLook::font(compact_ ? 11 : 12, QFont::Normal, true);
}

QSize PositionReadout::sizeHint() const {
    // Wide enough for an hour's reading, so the row does not shift as the position runs.
    const QFontMetrics big(positionFont()), small(durationFont());
    const QString widest = QStringLiteral("0:00:00.00");
    // If the current reading has more characters than the reference it is measured itself, so the
    // hint never falls short of what is painted.
    const QString shown = positionText().size() > widest.size() ? positionText() : widest;
    // The length carries the "/ " prefix, hence the reference plus two characters.
    const QString total = durationText().size() > widest.size() + 2 ? durationText() : QStringLiteral("/ ") + widest;
    return {big.horizontalAdvance(shown) + 5 + small.horizontalAdvance(total), big.height()};
}

void PositionReadout::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFontMetrics big(positionFont()), small(durationFont());
    const QString position = positionText(), total = durationText();
    const int width = big.horizontalAdvance(position) + 5 + small.horizontalAdvance(total);
    // Centres the big font's line box; both texts share this baseline, so the smaller length sits
    // on the position's line.
    const int baseline = (height() - big.height()) / 2 + big.ascent();
    int x = this->width() - width; // flush with the row's end
    p.setFont(positionFont());
    p.setPen(Palette::text(this));
    p.drawText(QPoint(x, baseline), position);
    x += big.horizontalAdvance(position) + 5;
    p.setFont(durationFont());
    p.setPen(secondary(this));
    p.drawText(QPoint(x, baseline), total);
}

// ---------------------------------------------------------------- toolbar

SoundToolbar::SoundToolbar(OskelModel& model, bool compact, QWidget* parent)
    : QWidget(parent), model_(model), compact_(!compact) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(10);

    picker_ = new ViewPicker(this);
    row->addWidget(picker_, 0, Qt::AlignVCenter);
    // Segment 1 is the analysis view; any other index picks the waveform.
    connect(picker_, &SegmentedPicker::picked, this, [this](int index) {
        model_.setSoundView(index == 1 ? SoundViewMode::analysis : SoundViewMode::waveform);
    });

    legend_ = new SoundLegend(model, this);
    row->addWidget(legend_, 0, Qt::AlignVCenter);
    row->addSpacerItem(new QSpacerItem(6, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));

    zoomGroup_ = new QWidget(this);
    auto* zooms = new QHBoxLayout(zoomGroup_);
    zooms->setContentsMargins(0, 0, 0, 0);
    zooms->setSpacing(2);
    OskelModel* target = &model;
    // The slot calls the model through a pointer and a member-function pointer, so one helper
    // makes all three zoom buttons.
    auto zoomButton = [this, zooms, target](const QString& help, void (OskelModel::*action)()) {
        auto* b = new QToolButton(zoomGroup_);
        b->setAutoRaise(true);
        b->setFixedSize(24, 22);
        b->setIconSize(QSize(12, 12));
        b->setToolTip(help);
        b->setAccessibleName(help);
        // Tab focus only, so a mouse click on a zoom button leaves the keyboard focus where it
        // was.
        b->setFocusPolicy(Qt::TabFocus);
        connect(b, &QToolButton::clicked, this, [target, action] { (target->*action)(); });
        zooms->addWidget(b);
        return b;
    };
    zoomOut_ = zoomButton(QStringLiteral("Zoom out"), &OskelModel::zoomOut);
    zoomIn_ = zoomButton(QStringLiteral("Zoom in"), &OskelModel::zoomIn);
    whole_ = zoomButton(QStringLiteral("Show the whole recording"), &OskelModel::showWholeRecording);
    row->addWidget(zoomGroup_, 0, Qt::AlignVCenter);

    readout_ = new PositionReadout(model, this);
    row->addWidget(readout_, 0, Qt::AlignVCenter);

    // compact_ was started as the opposite of the requested mode, so this call does not return
    // early and does apply the picker width, legend visibility and readout size.
    setCompact(compact);
    // The icons are tinted with the palette's text colour, so refreshIcons is handed to
    // followAppearance rather than run once.
    followAppearance(this, [this] { refreshIcons(); });
    refresh();
    connect(&model, &ObservableState::changed, this, [this](int prop) {
        switch (static_cast<Prop>(prop)) {
        case Prop::soundView:
            legend_->updateGeometry();
            // A view change also changes the legend's size hint, so after updating its geometry it
            // falls through to the shared refresh.
            [[fallthrough]];
        case Prop::timeline:
        case Prop::duration:
            refresh();
            break;
        default:
            break;
        }
    });
}

void SoundToolbar::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    picker_->setFixedWidth(compact ? 150 : 172);
    legend_->setVisible(!compact);
    readout_->setCompact(compact);
}

void SoundToolbar::refresh() {
    const bool analysis = model_.soundView() == SoundViewMode::analysis;
    // Sets the picker from the model, so a view chosen elsewhere shows here too.
    picker_->setCurrent(analysis ? 1 : 0);
    const SoundTimeline& t = model_.timeline();
    zoomOut_->setEnabled(t.canZoomOut());
    zoomIn_->setEnabled(t.canZoomIn());
    whole_->setEnabled(!t.isWhole());
    // With no recording length the whole group is disabled, whatever the timeline says about each
    // button.
    zoomGroup_->setEnabled(model_.duration() > 0);
}

void SoundToolbar::refreshIcons() {
    const QColor tint = Palette::text(this);
    zoomOut_->setIcon(Symbols::icon(QStringLiteral("minus.magnifyingglass"), tint));
    zoomIn_->setIcon(Symbols::icon(QStringLiteral("plus.magnifyingglass"), tint));
    whole_->setIcon(Symbols::icon(QStringLiteral("arrow.left.and.right"), tint));
}

} // namespace oskel
