/*
 * Builds the transport controls under the sound: skip buttons, the round play button, a
 * two-segment switch between the original and cleaned-up sound, checkboxes for volume matching and
 * looping, and a readout of the loop with a button that removes it. Each control only asks the
 * model; the row's refresh then reads the model back, so a request the model refuses leaves the
 * controls showing what the model holds. The strip builds three rows from the same model, each
 * with fewer controls, and shows the first whose width hint fits, choosing again on resize and
 * when a loop is marked or removed. Segments register, once, an accessibility factory that
 * presents them as checkable buttons.
 */
#include "Sound/TransportStrip.hpp"

#include "Look/FramedCheckBox.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SoundLook.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"
#include "View/SoundTimeline.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <mutex>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;
using Palette::secondary;

// Returns a copy of the colour with its alpha set from an opacity between 0 and 1.
QColor withAlpha(QColor c, double opacity) {
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// A segment speaks as a button that is selected or not, not as a checkbox.
class SegmentAccessible final : public QAccessibleWidget {
public:
    explicit SegmentAccessible(ListenSegment* segment) : QAccessibleWidget(segment, QAccessible::Button) {}
    QAccessible::State state() const override {
        // Reports the segment as a checkable button carrying the segment's own check, so assistive
        // tools hear whether it is selected.
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = segment()->isChecked();
        return s;
    }
    // Puts the press action first, ahead of the widget's own actions.
    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    void doAction(const QString& name) override {
        if (name == pressAction()) {
            // A press on a disabled segment does nothing, as a mouse click on it would.
            if (segment()->isEnabled()) segment()->click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    ListenSegment* segment() const { return static_cast<ListenSegment*>(widget()); }
};

// Answers only for ListenSegment objects; null for any other class lets Qt try other factories or
// its default.
QAccessibleInterface* segmentAccessible(const QString& className, QObject* object) {
    if (className != QLatin1String("oskel::ListenSegment")) return nullptr;
    if (auto* segment = qobject_cast<ListenSegment*>(object)) return new SegmentAccessible(segment);
    return nullptr;
}

constexpr int stripPadding = 14;
// Around the 40 px play circle: the strip is 60 px high.
constexpr int stripVerticalPadding = 10;

} // namespace

// ---------------------------------------------------------------- switch

ListenSegment::ListenSegment(const QString& letter, const QString& title, QWidget* parent)
    : QAbstractButton(parent), letter_(letter) {
    static std::once_flag factory;
    // The factory is installed once, the first time any segment is made.
    std::call_once(factory, [] { QAccessible::installFactory(segmentAccessible); });
    setText(title);
    setAccessibleName(title);
    setCheckable(true);
    // Checkable but not auto-exclusive: the switch sets both segments' checks from the model
    // instead of the buttons excluding each other.
    setAutoExclusive(false);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont ListenSegment::letterFont() const {
    return SoundLook::font(12, QFont::Bold, true);
}

QFont ListenSegment::titleFont() const {
    return SoundLook::font(12, QFont::Medium);
}

QSize ListenSegment::sizeHint() const {
    const QFontMetrics l(letterFont()), t(titleFont());
    // 11 px padding, the letter, a 7 px gap, the title and 11 px padding; the height is the taller
    // font plus 5 px above and below.
    return {11 + l.horizontalAdvance(letter_) + 7 + t.horizontalAdvance(text()) + 11,
            5 + std::max(l.height(), t.height()) + 5};
}

bool ListenSegment::hitButton(const QPoint& pos) const {
    // The whole rectangle counts as a hit, rounded corners included.
    return rect().contains(pos);
}

void ListenSegment::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.4);
    const bool on = isChecked();
    const QColor accent = Palette::accent(this);
    // Insets by half a pixel so the 1 px outline falls on pixel centres and is not clipped at the
    // widget's edges.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (on) {
        p.setPen(QPen(accent, 1));
        p.setBrush(withAlpha(accent, 0.14));
        p.drawRoundedRect(r, 6, 6);
    }
    const QFontMetrics l(letterFont()), t(titleFont());
    // Centres the taller font's line box and uses the larger ascent, so letter and title share one
    // baseline.
    const int baseline = (height() - std::max(l.height(), t.height())) / 2 + std::max(l.ascent(), t.ascent());
    int x = 11;
    p.setFont(letterFont());
    p.setPen(on ? accent : secondary(this));
    p.drawText(QPoint(x, baseline), letter_);
    x += l.horizontalAdvance(letter_) + 7;
    p.setFont(titleFont());
    p.setPen(on ? Palette::text(this) : secondary(this));
    p.drawText(QPoint(x, baseline), text());
}

ListenSwitch::ListenSwitch(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), original_(new ListenSegment(QStringLiteral("A"), QStringLiteral("Original"), this)),
      cleaned_(new ListenSegment(QStringLiteral("B"), QStringLiteral("Cleaned up"), this)) {
    setAccessibleName(QStringLiteral("Listen to"));
    original_->setToolTip(QStringLiteral("Listen to the original (B switches)"));
    cleaned_->setToolTip(QStringLiteral("Listen to the cleaned-up sound (B switches)"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    row->addWidget(original_, 0, Qt::AlignVCenter);
    row->addWidget(cleaned_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A click only asks; the selection follows the model, which may refuse.
    connect(original_, &QAbstractButton::clicked, this, [this] {
        model_.setMode(ListenMode::before);
        // Refresh runs even when the model keeps its mode, so the toggle this click made on the
        // segment is set back to the model's choice.
        refresh();
    });
    connect(cleaned_, &QAbstractButton::clicked, this, [this] {
        model_.setMode(ListenMode::after);
        refresh();
    });
    connect(&model, &ObservableState::changed, this, [this](int prop) {
        const auto p = static_cast<Prop>(prop);
        if (p == Prop::listenMode || p == Prop::isCleaned) refresh();
    });
    refresh();
}

void ListenSwitch::refresh() {
    const bool after = model_.listenMode() == ListenMode::after;
    original_->setChecked(!after);
    cleaned_->setChecked(after);
    // The cleaned-up segment can be chosen only once the sound has been cleaned.
    cleaned_->setEnabled(model_.isCleaned());
    update();
}

void ListenSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Paints the faint pill behind both segments; the selected segment draws its own outline and
    // fill over it.
    p.setBrush(Palette::text(this, 0.06));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
}

// ---------------------------------------------------------------- play button

PlayButton::PlayButton(QWidget* parent) : QAbstractButton(parent), symbol_(QStringLiteral("play.fill")) {
    setFixedSize(diameter, diameter);
    setFocusPolicy(Qt::TabFocus);
    setFocusRingRadius(this, focusRingRound);
}

void PlayButton::setSymbol(const QString& symbol) {
    // Repaints only on a real change, since refresh sets the symbol on every model change the row
    // follows.
    if (symbol == symbol_) return;
    symbol_ = symbol;
    update();
}

void PlayButton::setDimmed(bool dimmed) {
    if (dimmed == dimmed_) return;
    dimmed_ = dimmed;
    update();
}

bool PlayButton::hitButton(const QPoint& pos) const {
    // Measures from the pixel's centre to the circle's centre and hits only inside the circle:
    // with the 40 px circle, corner pixel (0, 0) is 19.5 px off on both axes, 760.5 against a
    // limit of 400, so it misses.
    const QPointF d = QPointF(pos) + QPointF(0.5, 0.5) - QRectF(rect()).center();
    return d.x() * d.x() + d.y() * d.y() <= diameter * diameter / 4.0;
}

void PlayButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(dimmed_ ? 0.45 : 1);
    p.setPen(Qt::NoPen);
    p.setBrush(Palette::accent(this));
    const QRectF circle = QRectF(rect());
    p.drawEllipse(circle);
    // While pressed, a 12% black disc over the accent fill darkens it.
    if (isDown()) {
        p.setBrush(QColor::fromRgbF(0, 0, 0, 0.12f));
        p.drawEllipse(circle);
    }
    // Centres a 15 px symbol in the circle, in the colour meant for content on the accent.
    const double side = 15;
    Symbols::paint(p, QRectF(circle.center() - QPointF(side / 2, side / 2), QSizeF(side, side)), symbol_,
                   Palette::onAccent(this));
}

// ---------------------------------------------------------------- row

TransportRow::TransportRow(OskelModel& model, bool full, bool matching, QWidget* parent)
    : QWidget(parent), model_(model), full_(full) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(stripPadding, stripVerticalPadding, stripPadding, stripVerticalPadding);
    row->setSpacing(10);
    OskelModel* target = &model;

    // Every skip button gets the same size and style; the caller chooses the icon size and
    // connects the click.
    auto skipButton = [this, row](const QString& help, const QString& name, int iconSide) {
        auto* b = new QToolButton(this);
        b->setAutoRaise(false);
        b->setToolButtonStyle(Qt::ToolButtonIconOnly);
        b->setIconSize(QSize(iconSide, iconSide));
        b->setFixedSize(22 + 10, 20 + 6);
        b->setToolTip(help);
        b->setAccessibleName(name);
        b->setFocusPolicy(Qt::TabFocus);
        row->addWidget(b, 0, Qt::AlignVCenter);
        return b;
    };
    start_ = skipButton(QStringLiteral("Back to the start (Return)"), QStringLiteral("Back to the start"), 12);
    connect(start_, &QToolButton::clicked, this, [target] { target->jumpToSeconds(0); });
    if (full) {
        back_ = skipButton(QStringLiteral("Back 5 seconds (←, Shift-← for 1 second)"), QStringLiteral("Back 5 seconds"),
                           13);
        // The model bounds the target to the recording.
        connect(back_, &QToolButton::clicked, this, [target] { target->jumpToSeconds(target->position() - 5); });
    }
    play_ = new PlayButton(this);
    row->addWidget(play_, 0, Qt::AlignVCenter);
    connect(play_, &QAbstractButton::clicked, this, [target] { target->togglePlayback(); });
    if (full) {
        forward_ = skipButton(QStringLiteral("Forward 5 seconds (→, Shift-→ for 1 second)"),
                              QStringLiteral("Forward 5 seconds"), 13);
        connect(forward_, &QToolButton::clicked, this, [target] { target->jumpToSeconds(target->position() + 5); });
        row->addSpacing(6);
    }
    switch_ = new ListenSwitch(model, this);
    row->addWidget(switch_, 0, Qt::AlignVCenter);

    // Only rows built with matching get the volume box; the full row uses the longer label.
    if (matching) {
        matching_ = new FramedCheckBox(
            full ? QStringLiteral("Match listening volume") : QStringLiteral("Match volume"), this);
        matching_->setToolTip(
            QStringLiteral("Plays the original as loud as the cleaned-up sound, for a fair comparison."));
        row->addWidget(matching_, 0, Qt::AlignVCenter);
        connect(matching_, &QCheckBox::clicked, this, [this](bool on) {
            model_.setMatchedListening(on);
            // The click asks the model; refresh then sets the box to what the model holds.
            refresh();
        });
    }
    loop_ = new FramedCheckBox(QStringLiteral("Loop"), this);
    loop_->setToolTip(QStringLiteral("Repeat the marked stretch (L). Drag along the time ruler to mark one."));
    row->addWidget(loop_, 0, Qt::AlignVCenter);
    // The box shows what the model made of the click: on a recording too short for a loop it stays clear.
    connect(loop_, &QCheckBox::clicked, this, [this](bool on) {
        model_.setLooping(on);
        refresh();
    });
    // The stretch pushes the loop range to the row's end.
    row->addStretch(1);

    // The compact row with volume matching keeps the range too: the full row with a loop's range is
    // wider than the sound panel at the window's default size, and the range holds the only button that
    // removes the loop.
    if (full || matching) {
        range_ = new QWidget(this);
        auto* range = new QHBoxLayout(range_);
        range->setContentsMargins(0, 0, 0, 0);
        range->setSpacing(6);
        rangeText_ = new QLabel(range_);
        rangeText_->setFont(SoundLook::font(11, QFont::Normal, true));
        range->addWidget(rangeText_, 0, Qt::AlignVCenter);
        removeLoop_ = new QToolButton(range_);
        removeLoop_->setAutoRaise(true);
        removeLoop_->setIconSize(QSize(9, 9));
        removeLoop_->setFixedSize(18, 18);
        removeLoop_->setToolTip(QStringLiteral("Remove the loop"));
        removeLoop_->setAccessibleName(QStringLiteral("Remove the loop"));
        removeLoop_->setFocusPolicy(Qt::TabFocus);
        range->addWidget(removeLoop_, 0, Qt::AlignVCenter);
        row->addWidget(range_, 0, Qt::AlignVCenter);
        connect(removeLoop_, &QToolButton::clicked, this, [target] { target->clearLoop(); });
    }

    followAppearance(this, [this] { refreshIcons(); });
    refresh();
    // Refreshes on each property the row shows: playability, play state, cleaned state, the loop,
    // looping and volume matching.
    connect(&model, &ObservableState::changed, this, [this](int prop) {
        switch (static_cast<Prop>(prop)) {
        case Prop::phase:
        case Prop::isPlaying:
        case Prop::isCleaned:
        case Prop::loop:
        case Prop::isLooping:
        case Prop::matchedListening:
            refresh();
            break;
        default:
            break;
        }
    });
}

void TransportRow::refresh() {
    const bool playable = model_.phase().isPlayable();
    // An unplayable phase disables the whole row with its children, and the play circle is dimmed
    // as well.
    setEnabled(playable);
    const bool playing = model_.isPlaying();
    play_->setSymbol(playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"));
    play_->setToolTip(playing ? QStringLiteral("Pause (Space)") : QStringLiteral("Play (Space)"));
    play_->setAccessibleName(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    play_->setDimmed(!playable);
    if (matching_) {
        // Blocks the box's signals while it is set from the model, so the model's own value is not
        // sent out as a change.
        const QSignalBlocker quiet(matching_);
        matching_->setChecked(model_.matchedListening());
        matching_->setEnabled(model_.isCleaned());
    }
    {
        const QSignalBlocker quiet(loop_);
        loop_->setChecked(model_.isLooping());
    }
    if (range_) {
        const auto& loop = model_.loop();
        if (loop) {
            // Both ends are labelled as the ruler labels times at a 0.1 s step, joined by an en
            // dash.
            rangeText_->setText(QStringLiteral("Loop ") + QString::fromStdString(RulerTicks::label(loop->start, 0.1)) +
                                QChar(0x2013) + QString::fromStdString(RulerTicks::label(loop->end, 0.1)));
        }
        // The row's width hint changes with the range; the strip then chooses again.
        if (range_->isHidden() == loop.has_value()) {
            // Acts only when the range's visibility differs from whether a loop exists;
            // invalidating the layout lets the row's new width hint take effect.
            range_->setVisible(loop.has_value());
            layout()->invalidate();
        }
    }
}

void TransportRow::refreshIcons() {
    const QColor tint = Palette::text(this);
    start_->setIcon(Symbols::icon(QStringLiteral("backward.end.fill"), tint));
    if (back_) back_->setIcon(Symbols::icon(QStringLiteral("gobackward.5"), tint));
    if (forward_) forward_->setIcon(Symbols::icon(QStringLiteral("goforward.5"), tint));
    if (removeLoop_) removeLoop_->setIcon(Symbols::icon(QStringLiteral("xmark"), tint));
    // The range text is recoloured through its palette, since the label is not painted by hand.
    if (rangeText_) {
        QPalette p = rangeText_->palette();
        p.setColor(QPalette::WindowText, secondary(this));
        rangeText_->setPalette(p);
    }
}

// ---------------------------------------------------------------- strip

TransportStrip::TransportStrip(OskelModel& model, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("transportStrip"));
    // Rows run from widest to narrowest: full with matching, compact with matching, compact
    // without; choose relies on this order.
    rows_ = {new TransportRow(model, true, true, this), new TransportRow(model, false, true, this),
             new TransportRow(model, false, false, this)};
    // A loop marked or removed changes the full row's width: choose again.
    connect(&model, &ObservableState::changed, this, [this](int prop) {
        // Connected after the rows were built, and Qt calls a signal's slots in the order they
        // were connected, so each row's own loop refresh has already updated its width hint.
        if (static_cast<Prop>(prop) == Prop::loop) choose();
    });
    // An ignored width lets the strip be given any width, even narrower than every row; choose
    // then falls back to the last row.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    choose();
}

QSize TransportStrip::sizeHint() const {
    // Asks for the widest row's width and takes its height from the last row.
    return {rows_[0]->sizeHint().width(), rows_[2]->sizeHint().height()};
}

QSize TransportStrip::minimumSizeHint() const {
    // A minimum width of 0 allows a narrow panel; the last row is shown there even when it does
    // not fit.
    return {0, rows_[2]->sizeHint().height()};
}

void TransportStrip::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    choose();
}

void TransportStrip::choose() {
    // Starts from the last, narrowest row, the fallback when no row fits.
    int pick = static_cast<int>(rows_.size()) - 1;
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
        // The first row whose width hint fits wins: at 700 px with hints of 820, 610 and 520, the
        // second row is shown.
        if (rows_[static_cast<std::size_t>(i)]->sizeHint().width() <= width()) {
            pick = i;
            break;
        }
    }
    shown_ = pick;
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
        TransportRow* r = rows_[static_cast<std::size_t>(i)];
        // Every row is laid over the whole strip and only the chosen one is visible, so switching
        // rows moves nothing else.
        r->setGeometry(rect());
        r->setVisible(i == pick);
    }
}

} // namespace oskel
