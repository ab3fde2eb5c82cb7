// The written show notes' column, buttons and key-point rows.

#include "Insights/ShowNotesView.hpp"

#include "Insights/FlowChips.hpp"
#include "Insights/InsightBlocks.hpp"
#include "Look/CappedRowList.hpp"
#include "Look/FramedCheckBox.hpp"
#include "Look/Palette.hpp"
#include "Look/PlainLabel.hpp"
#include "Look/SharedLook.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// Vertical gap between every row of the notes column: title, tags, summary, headings, bullets,
// chapter rows and quote rows.
constexpr int rowSpacing = 10;
constexpr int timeSpacing = 8;
// A bullet's text starts dotSide + bulletSpacing = 4 + 7 = 11 pixels in, and the dot is drawn in
// the first 4 of those.
constexpr int bulletSpacing = 7;
constexpr int dotSide = 4;

// Notes come from a language model: always plain text, never markup. The label wraps within the width it
// is given; an unbreakable run is cut at the column's edge rather than widening the column.
QLabel* textLabel(const QString& text, int pixels, QWidget* parent, bool selectable = false,
                  QFont::Weight weight = QFont::Normal) {
    QLabel* label = plainLabel(text, pixels, parent, weight);
    label->setWordWrap(true);
    // A minimum width of 1 lets the layout squeeze the label below its longest word, so a long
    // unbroken run is cut instead of forcing the column wider.
    label->setMinimumWidth(1);
    // Mouse selection only; keyboard text interaction is not turned on.
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// `lead` beside `text`, their first baselines level, `spacing` apart; `text` takes the rest of the width.
QWidget* baselineRow(QWidget* lead, int leadBaseline, QLabel* text, int spacing, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* stack = new QHBoxLayout(row);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    // The text's first baseline, measured from the top of its label.
    const int textBaseline = QFontMetrics(text->font()).ascent();
    auto* leadBox = new QVBoxLayout;
    // Only one of the two top margins is ever nonzero. If the lead's baseline is 13 and the text's
    // is 11, the lead gets 0 and the text gets 2, which brings both baselines down to 13.
    leadBox->setContentsMargins(0, std::max(0, textBaseline - leadBaseline), 0, 0);
    leadBox->addWidget(lead);
    // The stretch keeps the lead at the top of its box when the text wraps to several lines.
    leadBox->addStretch(1);
    auto* textBox = new QVBoxLayout;
    textBox->setContentsMargins(0, std::max(0, leadBaseline - textBaseline), 0, 0);
    textBox->addWidget(text);
    stack->addLayout(leadBox);
    stack->addLayout(textBox, 1);
    // Both widgets are reparented to the row because callers may make them without a parent, as
    // the quote rows do.
    lead->setParent(row);
    text->setParent(row);
    return row;
}

// Where a time button's text sits: centred in a box one pixel taller than the line on each side.
int timeBaseline(const TimeButton* button) {
    const QFontMetrics metrics(button->font());
    // For example, a hint height of 18, a line height of 16 and an ascent of 12 give (18 − 16) / 2
    // + 12 = 13.
    return (button->sizeHint().height() - metrics.height()) / 2 + metrics.ascent();
}

QPushButton* symbolButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setAutoDefault(false);
    // With a fixed policy the button keeps its hint size instead of growing to the width of the
    // buttons column.
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

} // namespace

// ---------------------------------------------------------------- Bullet

Bullet::Bullet(const QString& text, QWidget* parent) : QWidget(parent), label_(textLabel(text, 12, this)) {
    auto* stack = new QHBoxLayout(this);
    // The left margin leaves the gap where paintEvent draws the dot.
    stack->setContentsMargins(dotSide + bulletSpacing, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(label_);
}

// On the first line, where a small dot set in the text would sit: half the x-height above the baseline.
QPointF Bullet::dotCentre() const {
    const QFontMetricsF metrics(label_->font());
    // The y value depends on the label's position after layout, so the dot only lands right once
    // the layout has placed the label. The x value of 2 centres the 4-pixel dot inside the margin.
    return {dotSide / 2.0, label_->y() + metrics.ascent() - metrics.xHeight() / 2};
}

void Bullet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::secondary(this));
    painter.drawEllipse(dotCentre(), dotSide / 2.0, dotSide / 2.0);
}

// ---------------------------------------------------------------- CappedScroll

CappedScroll::CappedScroll(int maximum, QWidget* parent) : QScrollArea(parent), maximum_(maximum) {
    lieOnPanel(this);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Height-for-width lets the enclosing layout ask for a height that matches the width it
    // actually gives the scroll area.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int CappedScroll::heightForWidth(int width) const {
    const QWidget* content = widget();
    if (!content) return 0;
    // The frame is taken off both sides before the content's height is asked for, then added back.
    // With a maximum of 300, a frame of 1 and content 400 high, the result is min(300, 402) = 300,
    // and the rest scrolls.
    const int inner = width - 2 * frameWidth();
    const int height =
        content->hasHeightForWidth() ? content->heightForWidth(inner) : content->sizeHint().height();
    return std::min(maximum_, height + 2 * frameWidth());
}

QSize CappedScroll::sizeHint() const {
    const QWidget* content = widget();
    const int width = content ? content->sizeHint().width() : 0;
    // The preferred width is the content's own; with no content the size is 0 by 0.
    return {width, heightForWidth(width)};
}

QSize CappedScroll::minimumSizeHint() const {
    // A zero minimum lets the outer layout shrink the scroll area freely. The height it gets then
    // comes from heightForWidth.
    return {0, 0};
}

// ---------------------------------------------------------------- ShowNotesView

ShowNotesView::ShowNotesView(OskelModel& model, ShowNotes notes, QWidget* parent)
    : QWidget(parent), model_(model), notes_(std::move(notes)),
      scroll_(new CappedScroll(notesMaximumHeight, this)), column_(new QWidget), buttons_(new QWidget(this)) {
    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(columnSpacing);

    auto* stack = new QVBoxLayout(column_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(rowSpacing);
    buildNotes(stack);
    // The trailing stretch takes any spare height, so the rows stay packed at the top.
    stack->addStretch(1);
    // The scroll area sizes the column by its height for the viewport's width; the column's minimum
    // (every label wrapped at its narrowest) would make it taller than that and scroll for nothing.
    column_->setMinimumSize(1, 1);
    // The column has no parent until this call, which hands it to the scroll area.
    scroll_->setWidget(column_);
    column_->setAutoFillBackground(false); // setWidget turns it on: the notes lie on the panel

    buildButtons();
    // Both columns are top-aligned, so the buttons begin level with the title however tall the
    // notes are.
    columns->addWidget(scroll_, 1, Qt::AlignTop);
    columns->addWidget(buttons_, 0, Qt::AlignTop);

    // Tinting touches the buttons and labels that buildButtons made, so this call has to come
    // after it.
    followAppearance(this, [this] { tint(); });
    // The model is connected last, so modelChanged never runs before namesExports_ and stale_
    // exist.
    connect(&model_, &ObservableState::changed, this, &ShowNotesView::modelChanged);
}

QLabel* ShowNotesView::heading(const QString& text) {
    QLabel* label = textLabel(text, 11, column_, false, QFont::DemiBold);
    // Headings are kept so that tint can recolour them.
    headings_.push_back(label);
    return label;
}

void ShowNotesView::buildNotes(QVBoxLayout* column) {
    // The lambdas below capture this model reference, not `this`.
    OskelModel& model = model_;
    title_ = textLabel(QString::fromStdString(notes_.title), 15, column_, true, QFont::DemiBold);
    column->addWidget(title_);

    // The tags row is only made when there are tags, and the headings further down likewise only
    // appear when their lists are non-empty.
    if (!notes_.tags.empty()) {
        QStringList tags;
        for (const std::string& tag : notes_.tags)
            tags.append(u'#' + oneLine(tag));
        tags_ = new FlowChips(tags, column_);
        tags_->setMinimumWidth(1); // a chip wider than the column is cut, the column never widens
        column->addWidget(tags_);
    }

    summary_ = textLabel(QString::fromStdString(notes_.summary), 12, column_, true);
    column->addWidget(summary_);

    if (!notes_.keyPoints.empty()) {
        column->addWidget(heading(QStringLiteral("Key points")));
        for (const std::string& point : notes_.keyPoints) {
            auto* bullet = new Bullet(QString::fromStdString(point), column_);
            keyPoints_.push_back(bullet);
            column->addWidget(bullet);
        }
    }

    // Playback starts at the chapter's or quote's own start: listen plays from a second before its time.
    if (!notes_.chapters.empty()) {
        column->addWidget(heading(QStringLiteral("Chapters")));
        for (const ShowNotes::Chapter& chapter : notes_.chapters) {
            auto* row = new QWidget(column_);
            auto* stack = new QHBoxLayout(row);
            stack->setContentsMargins(0, 0, 0, 0);
            stack->setSpacing(timeSpacing);
            TimeButton* time = timeButton(
                chapter.start, [&model, start = chapter.start] { model.listen(start + 1, false); }, row);
            QLabel* title = textLabel(QString::fromStdString(chapter.title), 12, row);
            // Chapter rows centre the time and the title vertically. Quote rows instead line up
            // their first baselines, because a quote can run to several lines.
            stack->addWidget(time, 0, Qt::AlignVCenter);
            stack->addWidget(title, 1, Qt::AlignVCenter);
            chapterTimes_.push_back(time);
            chapterTitles_.push_back(title);
            column->addWidget(row);
        }
    }

    if (!notes_.quotes.empty()) {
        column->addWidget(heading(QStringLiteral("Quotes")));
        for (const ShowNotes::Quote& quote : notes_.quotes) {
            // The time button and the quote label are made without a parent; baselineRow adopts
            // them into the row.
            TimeButton* time =
                timeButton(quote.start, [&model, start = quote.start] { model.listen(start + 1, false); });
            // The quote text is wrapped in typographic opening and closing double quotation marks.
            QLabel* text = textLabel(QChar(0x201C) + QString::fromStdString(quote.text) + QChar(0x201D), 12,
                                     nullptr, true);
            QFont italic = text->font();
            italic.setItalic(true);
            text->setFont(italic);
            column->addWidget(baselineRow(time, timeBaseline(time), text, timeSpacing, column_));
            quoteTimes_.push_back(time);
            quoteTexts_.push_back(text);
        }
    }
}

void ShowNotesView::buildButtons() {
    // A fixed width stops the length of the notes from resizing the buttons column; its labels
    // wrap inside that width.
    buttons_->setFixedWidth(buttonsWidth);
    auto* stack = new QVBoxLayout(buttons_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    save_ = symbolButton(QStringLiteral("Save as Markdown\u2026"), buttons_);
    copy_ = symbolButton(QStringLiteral("Copy"), buttons_);
    writeAgain_ = symbolButton(QStringLiteral("Write again"), buttons_);
    OskelModel& model = model_;
    connect(save_, &QPushButton::clicked, this, [&model] { model.saveShowNotes(); });
    connect(copy_, &QPushButton::clicked, this, [&model] { model.copyShowNotes(); });
    connect(writeAgain_, &QPushButton::clicked, this, [&model] { model.writeShowNotes(); });

    namesExports_ = new FramedCheckBox(QStringLiteral("Name exports after this title"), buttons_);
    namesExports_->setFont(pixelFont(namesExports_->font(), 12));
    // The box starts from the model's setting. From then on, the model is the only source of its
    // state.
    namesExports_->setChecked(model_.namesExportsAfterTitle());
    connect(namesExports_, &QCheckBox::toggled, this,
            [&model](bool on) { model.setNamesExportsAfterTitle(on); });

    checkNote_ = textLabel(QStringLiteral("Written by the on-device language model from the transcript. "
                                          "Check it before you share it."),
                           11, buttons_);
    stale_ = textLabel(QStringLiteral("Written before your latest word fixes. Write again to use them."), 11,
                       buttons_);
    // The stale warning shows only while the notes predate the latest word fixes. modelChanged
    // keeps it in step with the model.
    stale_->setVisible(model_.showNotesPredateFixes());

    for (QWidget* w : std::initializer_list<QWidget*>{save_, copy_, writeAgain_, namesExports_})
        stack->addWidget(w, 0, Qt::AlignLeft);
    stack->addWidget(checkNote_);
    stack->addWidget(stale_);
    stack->addStretch(1);
}

void ShowNotesView::modelChanged(int prop) {
    switch (static_cast<Prop>(prop)) {
    case Prop::namesExportsAfterTitle: {
        // The blocker stops this echo of the model from emitting toggled and writing the same
        // value back to the model.
        const QSignalBlocker quiet(namesExports_);
        namesExports_->setChecked(model_.namesExportsAfterTitle());
        break;
    }
    // A new transcript, a new notes transcript or new notes can each change whether the notes
    // predate the fixes.
    case Prop::transcript:
    case Prop::notesTranscript:
    case Prop::showNotes:
        stale_->setVisible(model_.showNotesPredateFixes());
        break;
    default:
        break;
    }
}

// Colours from this widget's own text colour, never from the labels' already tinted ones.
void ShowNotesView::tint() {
    const QColor secondary = Palette::secondary(this);
    for (QLabel* label : headings_)
        setTextColor(label, secondary);
    setTextColor(checkNote_, secondary);
    setTextColor(stale_, Palette::warningText(this));
    // Icons are drawn in the button text colour, so they match the button labels in either
    // appearance.
    const QColor ink = palette().color(QPalette::ButtonText);
    save_->setIcon(Symbols::icon(QStringLiteral("square.and.arrow.down"), ink));
    copy_->setIcon(Symbols::icon(QStringLiteral("doc.on.doc"), ink));
    writeAgain_->setIcon(Symbols::icon(QStringLiteral("arrow.clockwise"), ink));
}

} // namespace oskel
