/*
 * Builds the playback row: a round play/pause button, the time, a seek bar and an
 * "Original"/"Cleaned up" picker. Each control forwards to the model. The model's changed signal
 * sends position and duration changes to showTime, and phase, playing and listen-mode changes to
 * refresh, which resets the enabled state, the play symbol, the picker and the time.
 * RoundPlayButton draws a circle with a symbol and takes clicks only inside that circle.
 */
#include "Sound/PlayerControls.hpp"

#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SeekBar.hpp"
#include "Look/SegmentedPicker.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SoundLook.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"
#include "Transcript/TimeFormat.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace oskel {

namespace {
using Prop = OskelModel::Prop;
// Side of the symbol's box in pixels; painting insets it 3 px each side, leaving a 12 px glyph.
constexpr int symbolSide = 18;
} // namespace

// ---------------------------------------------------------------- RoundPlayButton

RoundPlayButton::RoundPlayButton(QWidget* parent) : QToolButton(parent) {
    // Reached by Tab, so a click does not take keyboard focus.
    setFocusPolicy(Qt::TabFocus);
    setFocusRingRadius(this, focusRingRound);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Starts as Play, which also sets the accessible name.
    setSymbol(QStringLiteral("play.fill"));
    repaintOnAppearance(this);
}

void RoundPlayButton::setSymbol(const QString& name) {
    // An unchanged name skips the accessible-name reset and the repaint.
    if (name == symbol_) return;
    symbol_ = name;
    // "pause.fill" reads as "Pause"; any other symbol reads as "Play".
    setAccessibleName(name == QLatin1String("pause.fill") ? QStringLiteral("Pause") : QStringLiteral("Play"));
    update();
}

bool RoundPlayButton::hitButton(const QPoint& pos) const {
    const QPointF centre = QRectF(rect()).center();
    const double r = std::min(width(), height()) / 2.0;
    const QPointF d = QPointF(pos) - centre;
    // The hit area is the circle inscribed in the smaller side, so clicks in the corners miss.
    return d.x() * d.x() + d.y() * d.y() <= r * r;
}

void RoundPlayButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    // A square of the smaller side, centred, so a non-square button still draws a circle.
    const QRectF circle(QRectF(rect()).center() - QPointF(side / 2, side / 2), QSizeF(side, side));
    // A disabled button is dimmed as a whole.
    if (!isEnabled()) p.setOpacity(0.45);
    p.setPen(QPen(Palette::text(this, 0.18), 1));
    // Pressed, the face darkens to a faint tint of the text colour.
    p.setBrush(isDown() ? Palette::text(this, 0.12) : Palette::surface(this));
    p.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    // The triangle's weight sits left of its box: nudge it so it looks centred in the circle.
    const double nudge = symbol_ == QLatin1String("play.fill") ? 1 : 0;
    const QRectF mark(circle.center().x() - symbolSide / 2.0 + nudge, circle.center().y() - symbolSide / 2.0,
                      symbolSide, symbolSide);
    Symbols::paint(p, mark.adjusted(3, 3, -3, -3), symbol_, Palette::text(this));
}

// ---------------------------------------------------------------- PlayerControls

PlayerControls::PlayerControls(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), play_(new RoundPlayButton(this)), time_(new QLabel(this)),
      seek_(new SeekBar(this)),
      listen_(new SegmentedPicker({QStringLiteral("Original"), QStringLiteral("Cleaned up")},
                                  QStringLiteral("Listen to"), this)) {
    time_->setTextFormat(Qt::PlainText);
    time_->setFont(SoundLook::font(11, QFont::Normal, true));
    // A fixed width keeps the picker from growing, so the seek bar, with stretch 1, takes all the
    // spare room.
    listen_->setFixedWidth(listenWidth);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(play_, 0, Qt::AlignVCenter);
    row->addWidget(time_, 0, Qt::AlignVCenter);
    row->addWidget(seek_, 1, Qt::AlignVCenter);
    row->addWidget(listen_, 0, Qt::AlignVCenter);

    // The model decides between play and pause; the symbol follows through the isPlaying change.
    connect(play_, &QAbstractButton::clicked, this, [this] { model_.togglePlayback(); });
    seek_->setOnSeek([this](double fraction) { model_.seekToFraction(fraction); });
    connect(listen_, &SegmentedPicker::picked, this, [this](int index) {
        model_.setMode(index == 1 ? ListenMode::after : ListenMode::before);
        // A refused request (a blind test, nothing cleaned yet) changes nothing: show what the model plays.
        listen_->setCurrent(model_.listenMode() == ListenMode::after ? 1 : 0);
    });
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        // Position and duration change often, so they update only the time and the progress, not
        // the whole row.
        switch (static_cast<Prop>(prop)) {
        case Prop::position:
        case Prop::duration:
            showTime();
            break;
        case Prop::phase:
        case Prop::isPlaying:
        case Prop::listenMode:
            refresh();
            break;
        default:
            break;
        }
    });
    // The time's colour is worked out again from the palette whenever it is tinted.
    tintText(time_, [this] { return Palette::secondary(this); });
    // Brings the row in line with the model before any change arrives.
    refresh();
}

void PlayerControls::refresh() {
    // Only the ready phase enables the row; disabling the widget also disables its children.
    const bool ready = model_.phase().kind == Phase::Kind::ready;
    setEnabled(ready);
    seek_->setEnabled(ready);
    play_->setSymbol(model_.isPlaying() ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"));
    listen_->setCurrent(model_.listenMode() == ListenMode::after ? 1 : 0);
    showTime();
}

void PlayerControls::showTime() {
    // The clock text comes from TimeFormat::clock on the playhead position in seconds.
    time_->setText(QString::fromStdString(TimeFormat::clock(model_.position())));
    // The seek bar shows the model's own progress value.
    seek_->setProgress(model_.progress());
}

} // namespace oskel
