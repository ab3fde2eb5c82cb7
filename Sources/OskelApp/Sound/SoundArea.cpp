/*
 * Builds the dark middle band: a stage whose stacked layout shows either the empty-file prompt or
 * the sound page (an optional video box above the sound drawing), a fixed-width meter column
 * beside it, and a busy card floating over the stage. Each part follows the model: the prompt
 * re-reads isTargeted, and the band re-reads phase and videoPlayer, which choose the page, the
 * video box's visibility and whether the card shows. The card sits outside the stacked layout and
 * is placed by hand, so placeCard runs after every refresh and on every stage resize through the
 * event filter. Colours come from the current skin's dark palette and are reapplied when the
 * appearance changes.
 */
#include "Sound/SoundArea.hpp"

#include "Files/Files.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"
#include "Sound/OutputMeter.hpp"
#include "Sound/SoundCanvas.hpp"
#include "Sound/VideoPane.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// The current skin's dark accent, whatever the window's appearance.
QColor darkAccent() {
    return Palette::color(palette(SkinStore::shared().preference().skin, true).accent);
}

// The 1 px line of white at 5 % on the meter column's leading edge; the meter itself comes later.
class MeterColumn final : public QWidget {
public:
    explicit MeterColumn(QWidget* parent) : QWidget(parent) { setFixedWidth(SoundArea::meterWidth); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // White at 5 % is an alpha of qRound(12.75) = 13.
        painter.fillRect(QRect(0, 0, 1, height()), QColor(255, 255, 255, qRound(255 * 0.05)));
    }
};

} // namespace

// ---------------------------------------------------------------- EmptySoundPrompt

EmptySoundPrompt::EmptySoundPrompt(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), symbol_(new QLabel(this)), line_(new QLabel(this)),
      choose_(new QPushButton(QStringLiteral("Choose a recording…"), this)), formats_(new QLabel(this)) {
    // The equal stretches above and below centre the four widgets vertically as one group.
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(10);
    stack->addStretch(1);
    stack->addWidget(symbol_, 0, Qt::AlignHCenter);
    stack->addWidget(line_, 0, Qt::AlignHCenter);
    stack->addWidget(choose_, 0, Qt::AlignHCenter);
    stack->addWidget(formats_, 0, Qt::AlignHCenter);
    stack->addStretch(1);

    line_->setFont(pixelFont(font(), 14, QFont::Medium));
    line_->setTextFormat(Qt::PlainText);
    formats_->setFont(pixelFont(font(), 11));
    formats_->setTextFormat(Qt::PlainText);
    // Each format name is a string_view, so it is converted with its explicit length rather than
    // read up to a terminator.
    QStringList names;
    for (std::string_view name : SupportedFiles::displayFormats)
        names << QString::fromUtf8(name.data(), static_cast<int>(name.size()));
    formats_->setText(names.join(QStringLiteral(" · ")));
    setTextColor(line_, ink());
    QColor faint = ink();
    // The format line uses the prompt's ink at 55 % opacity.
    faint.setAlphaF(0.55f);
    setTextColor(formats_, faint);
    choose_->setCursor(Qt::ArrowCursor);

    connect(choose_, &QPushButton::clicked, this, [this] { model_.presentOpenPanel(); });
    // Other model changes are ignored here; only the drop-target state alters the line and the
    // outline.
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        if (prop == static_cast<int>(Prop::isTargeted)) refresh();
    });
    // The symbol's pixmap is set only in recolor, which is handed to followAppearance rather than
    // called here.
    followAppearance(this, [this] { recolor(); });
    // Sets the line's text and the outline state before any model change arrives.
    refresh();
}

void EmptySoundPrompt::refresh() {
    targeted_ = model_.isTargeted();
    line_->setText(targeted_ ? QStringLiteral("Drop to open") : QStringLiteral("Drop a voice recording or a video"));
    update();
}

void EmptySoundPrompt::recolor() {
    // A light symbol of about 30 px text.
    symbol_->setPixmap(Symbols::icon(QStringLiteral("waveform"), darkAccent()).pixmap(34, 34));
    update();
}

void EmptySoundPrompt::paintEvent(QPaintEvent*) {
    // Nothing is painted unless a drop is targeted, so the band's own background shows through.
    if (!targeted_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    constexpr qreal width = 1.5;
    QPen pen(darkAccent(), width);
    // 5 px drawn, 5 px gap (Qt counts dashes in line widths).
    pen.setDashPattern({5 / width, 5 / width});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Drawn inside the inset rectangle's edge.
    const qreal inside = outlineInset + width / 2;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inside, inside, -inside, -inside), 10 - width / 2,
                            10 - width / 2);
}

// ---------------------------------------------------------------- BusyCard

BusyCard::BusyCard(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), title_(new QLabel(this)), progress_(new ProgressLine(this)),
      stop_(new QPushButton(QStringLiteral("Stop"), this)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(8);
    title_->setFont(pixelFont(font(), 12, QFont::Medium));
    title_->setTextFormat(Qt::PlainText);
    stack->addWidget(title_, 0, Qt::AlignLeft);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    progress_->setFixedSize(180, 6);
    stop_->setFont(pixelFont(font(), 11));
    stop_->setToolTip(QStringLiteral("Stop cleaning. Your original file isn't changed."));
    stop_->setCursor(Qt::ArrowCursor);
    row->addWidget(progress_, 0, Qt::AlignVCenter);
    row->addWidget(stop_, 0, Qt::AlignVCenter);
    stack->addLayout(row);
    // The same operation the band's Escape shortcut calls while the card shows.
    connect(stop_, &QPushButton::clicked, this, [this] { model_.stopCleaning(); });
    refresh();
}

void BusyCard::refresh() {
    const Phase& phase = model_.phase();
    // Hidden whenever the phase is neither reading nor cleaning, so the band's escape shortcut is
    // disabled too.
    if (!phase.isBusy()) {
        hide();
        return;
    }
    if (phase.kind == Phase::Kind::loading) {
        title_->setText(QStringLiteral("Reading the recording…"));
        // No total: an indeterminate bar.
        progress_->setIndeterminate();
    } else {
        title_->setText(QStringLiteral("Cleaning the sound…"));
        // A NaN or infinite progress shows as an empty bar rather than reaching the progress line.
        progress_->setFraction(std::isfinite(phase.progress) ? phase.progress : 0);
    }
    // The title's length changes with the phase, so the size is recomputed before placeCard reads
    // the size hint; raise keeps the card above the stacked pages that share its parent.
    adjustSize();
    show();
    raise();
}

void BusyCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Widgets have no blur behind them: a translucent surface stands for the material.
    QColor fill = Palette::surface(this);
    // At 0.88 alpha a little of the sound drawing shows through the card.
    fill.setAlphaF(0.88f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

// ---------------------------------------------------------------- SoundArea

QColor SoundArea::background() {
    const RGB w = oskel::palette(SkinStore::shared().preference().skin, true).window;
    // Each channel is scaled by 0.68; a window channel of 0.25 becomes 0.17.
    return Palette::color({w.red * 0.68, w.green * 0.68, w.blue * 0.68});
}

SoundArea::SoundArea(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), stage_(new QWidget(this)), pages_(new QStackedLayout(stage_)),
      prompt_(new EmptySoundPrompt(model, stage_)), sound_(new QWidget(stage_)), videoBox_(new QWidget(sound_)),
      videoPlace_(new QWidget(videoBox_)), canvasPlace_(new QWidget(sound_)), meterPlace_(new MeterColumn(this)),
      card_(new BusyCard(model, stage_)), escape_(new QShortcut(QKeySequence(Qt::Key_Escape), card_)) {
    setObjectName(QStringLiteral("soundArea"));
    videoPlace_->setObjectName(QStringLiteral("videoPlace"));
    canvasPlace_->setObjectName(QStringLiteral("canvasPlace"));
    meterPlace_->setObjectName(QStringLiteral("meterPlace"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(stage_, 1);
    row->addWidget(meterPlace_);

    auto* column = new QVBoxLayout(sound_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* videoPadding = new QHBoxLayout(videoBox_);
    videoPadding->setContentsMargins(12, 10, 12, 0);
    videoPadding->addWidget(videoPlace_);
    column->addWidget(videoBox_);
    column->addWidget(canvasPlace_, 1);
    pages_->addWidget(prompt_);
    pages_->addWidget(sound_);
    // The stage's resizes are watched so the hand-placed card can be moved with them.
    stage_->installEventFilter(this);
    videoPane_ = new VideoPane(videoPlace_);
    canvas_ = new SoundCanvas(model, canvasPlace_);
    meter_ = new OutputMeter(model, meterPlace_);
    // Each place gets a zero-margin layout so its view fills it exactly.
    for (auto [place, view] : {std::pair<QWidget*, QWidget*>{canvasPlace_, canvas_}, {meterPlace_, meter_}}) {
        auto* layout = new QHBoxLayout(place);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
    }

    // Window context makes Escape work from any widget in the window; refresh enables it only
    // while the card is visible.
    escape_->setContext(Qt::WindowShortcut);
    connect(escape_, &QShortcut::activated, this, [this] { model_.stopCleaning(); });
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        if (prop == static_cast<int>(Prop::phase) || prop == static_cast<int>(Prop::videoPlayer)) refresh();
    });
    followAppearance(this, [this] { applySkin(); });
    // Applies the default height of 200 px, giving a 84 px picture.
    setSoundHeight(height_);
    refresh();
}

void SoundArea::setSoundHeight(int height) {
    height_ = height;
    setFixedHeight(height);
    // The picture takes at most 42 % of the band, and never more than 260 px.
    videoPlace_->setFixedHeight(std::min(static_cast<int>(height * 0.42), 260));
}

void SoundArea::applySkin() {
    // Everything in the band resolves dark, in either appearance.
    setPalette(Palette::qtPalette(SkinStore::shared().preference().skin, true));
    setFocusRingGround(this, background());
    update();
}

void SoundArea::refresh() {
    const Phase& phase = model_.phase();
    // The cast gives both branches of the conditional the common type QWidget*.
    pages_->setCurrentWidget(phase.kind == Phase::Kind::empty ? static_cast<QWidget*>(prompt_) : sound_);
    videoBox_->setVisible(model_.videoPlayer() != nullptr);
    // The pane is handed the player even when it is null, in which case the box is also hidden.
    videoPane_->setPicture(model_.videoPlayer());
    card_->refresh();
    // isVisibleTo(this) asks whether the card would show within the band, so the answer holds even
    // while the band itself is hidden.
    escape_->setEnabled(card_->isVisibleTo(this));
    placeCard();
}

void SoundArea::placeCard() {
    if (!card_->isVisibleTo(this)) return;
    const QSize size = card_->sizeHint();
    // Centred across the stage with its bottom cardBottomGap above the stage's bottom: a 600 × 300
    // stage and a 260 × 60 card give x 170, y 224.
    card_->setGeometry((stage_->width() - size.width()) / 2, stage_->height() - cardBottomGap - size.height(),
                       size.width(), size.height());
    card_->raise();
}

bool SoundArea::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed; returning the base result lets the stage still receive its
    // resize.
    if (watched == stage_ && event->type() == QEvent::Resize) placeCard();
    return QWidget::eventFilter(watched, event);
}

void SoundArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The whole band is filled, including behind the prompt, the sound page and the meter column.
    painter.fillRect(rect(), background());
}

} // namespace oskel
