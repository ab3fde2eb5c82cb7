/*
 * Builds the Sounds tab from the model's sound events: a music warning, an all-clear line, an
 * intro, chips for the summed labels and a capped scrolling list of event rows. SoundsTab puts its
 * ready_ column inside an InsightBody that follows soundsStatus, and listens to the model's
 * changed signal. Only a sounds change runs rebuild(), which drops the old rows and makes new
 * ones; a status change only updates the body. Each SoundEventRow's time button calls model.listen
 * from the event's start with true. MusicWarning paints a tinted rounded box behind itself, and
 * SoundDot paints a filled circle in its label's colour.
 */
#include "Insights/SoundsTab.hpp"

#include "Insights/FlowChips.hpp"
#include "Insights/InsightBlocks.hpp"
#include "Look/AllClearLine.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SymbolMark.hpp"
#include "Model/OskelModel.hpp"
#include "Transcript/TimeFormat.hpp"
#include "View/SoundMarks.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// Gives the spoken form from TimeFormat, used for a chip's total, a row's length and the music
// warning.
QString spoken(double seconds) {
    return QString::fromStdString(TimeFormat::spoken(seconds));
}

} // namespace

// ---------------------------------------------------------------- MusicWarning

MusicWarning::MusicWarning(const SoundEvents& sounds, QWidget* parent)
    : QWidget(parent), mark_(new SymbolMark(QStringLiteral("music.note"), 13, Palette::warningText, this)),
      label_(new QLabel(this)) {
    // The 10 px margins keep the mark and the text inside the rounded border that paintEvent
    // draws.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(6);
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setFont(pixelFont(font(), 12));
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Pinned to the top, so the mark stays level with the first line when the text wraps onto
    // several lines.
    row->addWidget(mark_, 0, Qt::AlignTop);
    row->addWidget(label_, 1);
    // The label gets its text at once; SoundsTab makes the warning from an empty set and passes
    // the real one in rebuild.
    setSounds(sounds);
}

// Static, so the sentence can be built without a widget; musicSeconds goes straight to spoken().
QString MusicWarning::text(double musicSeconds) {
    return QStringLiteral("This recording has music in it (about ") + spoken(musicSeconds) +
           QStringLiteral("). Vantor is made for voices, so it may treat the music as noise and remove or "
                          "change it.");
}

void MusicWarning::setSounds(const SoundEvents& sounds) {
    label_->setText(text(sounds.musicSeconds));
}

void MusicWarning::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Both colours come from the system orange at paint time, so a change of appearance shows at
    // the next repaint: the fill at 10% opacity, the border at 40%.
    QColor fill = Palette::systemOrange(this);
    QColor line = fill;
    fill.setAlphaF(0.1f);
    line.setAlphaF(0.4f);
    painter.setPen(QPen(line, 1));
    painter.setBrush(fill);
    // The half-pixel inset keeps the 1 px antialiased border whole inside the widget instead of
    // half cut off at its edges.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// ---------------------------------------------------------------- SoundDot

SoundDot::SoundDot(std::string label, QWidget* parent) : QWidget(parent), label_(std::move(label)) {
    // Fixed at 7 × 7, the same as sizeHint, so a layout can never stretch the circle into an oval.
    setFixedSize(7, 7);
}

QColor SoundDot::color() const {
    // Looked up on every call with this widget's dark or light state, so the dot follows an
    // appearance change without keeping a colour.
    return Palette::color(SoundMarks::color(label_, Palette::isDark(this)));
}

void SoundDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color());
    painter.drawEllipse(QRectF(rect()));
}

// ---------------------------------------------------------------- SoundEventRow

SoundEventRow::SoundEventRow(OskelModel& model, const SoundEvent& event, QWidget* parent)
    : QWidget(parent), time_(timeButton(
                           event.start, [&model, start = event.start] { model.listen(start, true); }, this)),
      dot_(new SoundDot(event.label, this)), name_(new ElidedLabel(Qt::ElideRight, this)),
      length_(new QLabel(this)) {
    // The time button's lambda holds the model by reference and the start by value, so a click
    // plays from this event's start with true as listen's second argument; the model must outlive
    // the row.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 5, 0, 5);
    row->setSpacing(10);
    name_->setFont(pixelFont(font(), 12));
    name_->setText(oneLine(SoundEvents::name(event.label)));
    length_->setTextFormat(Qt::PlainText);
    length_->setFont(pixelFont(font(), 11));
    // An end before the start, as only a hand-made event can have, is no length at all.
    length_->setText(spoken(std::max(0.0, event.end - event.start)));
    tintText(length_, [this] { return Palette::secondary(this); });
    row->addWidget(time_, 0, Qt::AlignVCenter);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    row->addWidget(name_, 0, Qt::AlignVCenter);
    row->addWidget(length_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    // A long name gives way; the length stays whole.
    name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// ---------------------------------------------------------------- SoundsTab

const QString SoundsTab::idleText = QStringLiteral("The sounds in the recording appear here once it's read.");
const QString SoundsTab::quietText =
    QStringLiteral("No background sounds stood out. The sound classifier mostly heard the voice.");
const QString SoundsTab::introText = QStringLiteral(
    "Heard in the original by the sound classifier, on your computer. They're marked on the timeline above.");

// Example: a name wider than chipNameWidth (240 px) in the given metrics ends in an ellipsis, then
// " · " and the spoken total follow; a short name is kept whole.
QString SoundsTab::chip(const SoundEvents::LabelSeconds& entry, const QFontMetrics& metrics) {
    const QString name =
        metrics.elidedText(oneLine(SoundEvents::name(entry.label)), Qt::ElideRight, chipNameWidth);
    return name + QStringLiteral(" · ") + spoken(entry.seconds);
}

SoundsTab::SoundsTab(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), ready_(new QWidget), warning_(new MusicWarning({}, ready_)),
      quiet_(new AllClearLine(quietText, ready_)), intro_(new QLabel(introText, ready_)),
      chips_(new FlowChips({}, ready_)), list_(new CappedRowList(listMaximumHeight, ready_)) {
    // ready_ was made without a parent and every part is its child; it is passed to this body,
    // which starts from the model's current status, and later statuses arrive through
    // modelChanged.
    body_ = new InsightBody(model.soundsStatus(), idleText, ready_, this);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(body_);

    intro_->setTextFormat(Qt::PlainText);
    intro_->setWordWrap(true);
    intro_->setFont(pixelFont(font(), 12));
    tintText(intro_, [this] { return Palette::secondary(this); });

    auto* column = new QVBoxLayout(ready_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(warning_);
    column->addWidget(quiet_);
    column->addWidget(intro_);
    column->addWidget(chips_);
    column->addWidget(list_);
    column->addStretch(1); // a taller panel leaves its room below, never between the parts

    connect(&model_, &ObservableState::changed, this, &SoundsTab::modelChanged);
    // The first build runs here by hand, since the connection above reports only later changes.
    rebuild();
}

// The play position and the meter never reach the parts.
void SoundsTab::modelChanged(int prop) {
    // prop is the model's Prop as an int; every property other than these two is ignored, so
    // frequent updates never cost a rebuild.
    switch (static_cast<Prop>(prop)) {
    case Prop::sounds:
        rebuild();
        break;
    case Prop::soundsStatus:
        body_->setStatus(model_.soundsStatus());
        break;
    default:
        break;
    }
}

void SoundsTab::rebuild() {
    // Counted first, so a rebuild with no sounds still shows in builds().
    ++builds_;
    // The list and rows_ are cleared together, so rows_ never points at rows the list no longer
    // shows.
    list_->clearRows();
    rows_.clear();
    const std::optional<SoundEvents>& sounds = model_.sounds();
    // setVisible rather than show(): a tab not yet on screen must not show its parts as windows.
    warning_->setVisible(sounds && sounds->hasMusic());
    // heard means there are sounds and their summary has at least one label. With no sounds,
    // neither the all-clear line nor the list shows; with sounds but an empty summary, only the
    // all-clear line does, plus the warning if there is music.
    const bool heard = sounds && !sounds->summary.empty();
    quiet_->setVisible(sounds && !heard);
    intro_->setVisible(heard);
    chips_->setVisible(heard);
    list_->setVisible(heard);
    if (!sounds) {
        // With no sounds the chips are emptied; the warning keeps its old text but is hidden.
        chips_->setItems({});
        return;
    }
    warning_->setSounds(*sounds);

    // The chip names are cut using the metrics of an 11 px font.
    const QFontMetrics chipMetrics(pixelFont(font(), 11));
    QStringList items;
    // Only the first maximumChips summary entries become chips: for example, 12 labels give 8
    // chips.
    const std::size_t chipCount = std::min<std::size_t>(sounds->summary.size(), maximumChips);
    for (std::size_t i = 0; i < chipCount; ++i)
        items.push_back(chip(sounds->summary[i], chipMetrics));
    chips_->setItems(items);
    // With an empty summary the chips were just set to none, and there are no rows to make.
    if (!heard) return;

    // The rows go into a new holder with no parent, which is handed whole to the list by setRows.
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // At most maximumRows events are listed, in their stored order: 200 events give the first 60
    // rows.
    const std::size_t rowCount = std::min<std::size_t>(sounds->events.size(), maximumRows);
    rows_.reserve(rowCount);
    for (std::size_t i = 0; i < rowCount; ++i) {
        auto* row = new SoundEventRow(model_, sounds->events[i], holder);
        rows_.push_back(row);
        column->addWidget(row);
    }
    // The stretch takes any spare height below the rows, so each row keeps its natural height.
    column->addStretch(1);
    list_->setRows(holder);
}

} // namespace oskel
