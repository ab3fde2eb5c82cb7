/*
 * Builds the Tighten tab: a row for each cut suggestion, with an approval checkbox, a listen
 * button and painted kind and length text, under a summary line with bulk buttons and above a note
 * about export. The tab keeps no approvals of its own. Every click reads the model's
 * approvedCutIDs, builds a whole new set and passes it to changeCuts, and then showApprovals
 * copies the model's set back onto the rows, the summary and the buttons. modelChanged splits the
 * work: new suggestions rebuild all the rows, new approvals only recheck them, a transcript status
 * change goes to the InsightBody, and a video change rewrites the note.
 */
#include "Insights/TightenTab.hpp"

#include "Insights/InsightBlocks.hpp"
#include "Look/AllClearLine.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/FramedCheckBox.hpp"
#include "Look/Palette.hpp"
#include "Look/PlainLabel.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"
#include "Values/NumberText.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

} // namespace

// ---------------------------------------------------------------- TightenRow

QString TightenRow::shownLabel(const CutSuggestion& suggestion) {
    // A pause's label is shown as it is; every other kind gets curly quotes, so um is shown as
    // “um”.
    const QString label = oneLine(suggestion.label);
    if (suggestion.kind == CutSuggestion::Kind::pause) return label;
    return QChar(0x201C) + label + QChar(0x201D);
}

// kindText_ and lengthText_ are fixed once here; the length has one decimal and " s", so a length
// of 1.5 reads "1.5 s". Unlike the Sounds rows, the time button calls listen with false.
TightenRow::TightenRow(OskelModel& model, const CutSuggestion& suggestion, QWidget* parent)
    : QWidget(parent), id_(suggestion.id()), kindText_(QString::fromUtf8(title(suggestion.kind))),
      lengthText_(QString::fromStdString(NumberText::fixed(suggestion.length(), 1)) + " s"),
      check_(new FramedCheckBox(this)),
      time_(timeButton(
          suggestion.start, [&model, start = suggestion.start] { model.listen(start, false); }, this)),
      label_(new ElidedLabel(Qt::ElideRight, this)) {
    // The kind, the length and the divider are drawn by the row, in the 11 px the list sets on the rows'
    // holder before they are made: a label widget and a font for each of hundreds of rows is what makes
    // a long list slow to build.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 5, 0, 6); // the divider below takes 1 px
    row->setSpacing(10);
    // The accessible name uses the raw label, without the quotes shownLabel adds for the screen.
    check_->setAccessibleName(QStringLiteral("Cut ") + QString::fromStdString(suggestion.label));
    check_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    label_->setFont(pixelFont(font(), 12));
    label_->setText(shownLabel(suggestion));
    const QFontMetrics small = fontMetrics();
    // The two spacers reserve layout room for text that paintEvent draws: the kind gets kindWidth,
    // and the length gets its text's advance plus 1 px.
    kindBox_ = new QSpacerItem(kindWidth, small.height(), QSizePolicy::Fixed, QSizePolicy::Fixed);
    lengthBox_ = new QSpacerItem(small.horizontalAdvance(lengthText_) + 1, small.height(), QSizePolicy::Fixed,
                                 QSizePolicy::Fixed);

    row->addWidget(check_, 0, Qt::AlignVCenter);
    row->addWidget(time_, 0, Qt::AlignVCenter);
    // Added as an item, so once the layout places the row its geometry is the rect the kind is
    // drawn into.
    row->addItem(kindBox_);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addItem(lengthBox_);
}

QRect TightenRow::kindRect() const {
    // Holds a layout-placed rect only after the layout has run; before that the spacer's geometry
    // is an empty QRect.
    return kindBox_->geometry();
}

QRect TightenRow::lengthRect() const {
    return lengthBox_->geometry();
}

void TightenRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(Palette::secondary(this));
    // The kind is elided to kindWidth; the length needs no eliding because its box was sized from
    // its own text.
    painter.drawText(kindRect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(kindText_, Qt::ElideRight, kindWidth));
    painter.drawText(lengthRect(), Qt::AlignRight | Qt::AlignVCenter, lengthText_);
    // The divider is the window text colour at 12% opacity across the row's bottom pixel line, the
    // line the 6 px bottom margin leaves free.
    QColor line = palette().color(QPalette::Active, QPalette::WindowText);
    line.setAlphaF(0.12f);
    painter.fillRect(QRect(0, height() - 1, width(), 1), line);
}

void TightenRow::setApproved(bool approved) {
    // Blocks the box's signals only for this call; the blocker lets them through again when it
    // goes out of scope.
    const QSignalBlocker quiet(check_);
    check_->setChecked(approved);
}

// ---------------------------------------------------------------- TightenTab

const QString TightenTab::idleText = QStringLiteral(
    "Tighten finds filler words, repeated words and long pauses once the words are written down.");
const QString TightenTab::noneText = QStringLiteral("No filler words, repeats or long pauses were found.");

// With nothing approved, the time saved is left out: summary(12, 0, 0) gives "12 found · none
// approved yet", and summary(12, 3, 4.2) gives "12 found · 3 approved · 4.2 s shorter".
QString TightenTab::summary(std::size_t found, std::size_t approved, double shorter) {
    const QString n = QString::number(found);
    if (approved == 0) return n + QStringLiteral(" found · none approved yet");
    return n + QStringLiteral(" found · ") + QString::number(approved) + QStringLiteral(" approved · ") +
           QString::fromStdString(NumberText::fixed(shorter, 1)) + QStringLiteral(" s shorter");
}

// video picks only the middle clause; the sentences around it are the same for audio and video.
QString TightenTab::exportNote(bool video) {
    return QStringLiteral("Approved cuts are made when you export (") +
           (video ? QStringLiteral("the picture is cut at the same places and saved again at high quality")
                  : QStringLiteral("with a short fade, so they never click")) +
           QStringLiteral("). Nothing is cut until you approve it, and your original never changes.");
}

TightenTab::TightenTab(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), ready_(new QWidget), none_(new AllClearLine(noneText, ready_)),
      suggestions_(new QWidget(ready_)), controls_(new QWidget(suggestions_)),
      summary_(plainLabel({}, 12, controls_)),
      approveFillers_(smallButton(QStringLiteral("Approve fillers"), controls_)),
      approveAll_(smallButton(QStringLiteral("Approve all"), controls_)),
      clear_(smallButton(QStringLiteral("Clear"), controls_)),
      undo_(smallButton(QStringLiteral("Undo"), controls_)),
      list_(new CappedRowList(listMaximumHeight, suggestions_)), note_(plainLabel({}, 11, suggestions_)) {
    // The controls and the list are children of suggestions_, so hiding suggestions_ when there
    // are no cuts hides the summary and buttons too. The body follows transcriptStatus.
    body_ = new InsightBody(model.transcriptStatus(), idleText, ready_, this);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(body_);

    auto* controlRow = new QHBoxLayout(controls_);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(8);
    tintText(summary_, [this] { return Palette::secondary(this); });
    // tintUndo sets the icon in the palette's current ButtonText colour; it is registered with
    // followAppearance instead of being run only once.
    undo_->setIconSize(QSize(11, 11));
    followAppearance(this, [this] { tintUndo(); });
    controlRow->addWidget(summary_);
    controlRow->addStretch(1); // with the row's spacing on both sides, never less than 8
    // The four buttons keep their natural width on the right, centred vertically against the
    // summary.
    for (QPushButton* button : {approveFillers_, approveAll_, clear_, undo_})
        controlRow->addWidget(button, 0, Qt::AlignVCenter);

    note_->setWordWrap(true);
    tintText(note_, [this] { return Palette::secondary(this); });

    auto* column = new QVBoxLayout(suggestions_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(controls_);
    column->addWidget(list_);
    column->addWidget(note_);
    column->addStretch(1); // a taller panel leaves its room below, never between the parts

    auto* readyStack = new QVBoxLayout(ready_);
    readyStack->setContentsMargins(0, 0, 0, 0);
    readyStack->setSpacing(0);
    readyStack->addWidget(none_);
    readyStack->addWidget(suggestions_);

    // Both bulk buttons go through approve(), which only ever adds ids to the set the model holds.
    connect(approveFillers_, &QPushButton::clicked, this, [this] { approve(true); });
    connect(approveAll_, &QPushButton::clicked, this, [this] { approve(false); });
    connect(clear_, &QPushButton::clicked, this, [this] {
        // Clear hands the model an empty set, and showApprovals runs directly afterwards.
        model_.changeCuts({});
        showApprovals();
    });
    connect(undo_, &QPushButton::clicked, this, [this] {
        model_.undoCuts();
        // An undo to the set already shown changes nothing the model tells about, but the history.
        showApprovals();
    });

    connect(&model_, &ObservableState::changed, this, &TightenTab::modelChanged);
    // Set once here; after this only an isVideo change rewrites it.
    note_->setText(exportNote(model_.isVideo()));
    // Makes the rows and runs showApprovals for the first time, since the connection above reports
    // only later changes.
    rebuildRows();
}

void TightenTab::tintUndo() {
    undo_->setIcon(
        Symbols::icon(QStringLiteral("arrow.uturn.backward"), palette().color(QPalette::ButtonText)));
}

// The play position and the meter never reach the rows.
void TightenTab::modelChanged(int prop) {
    // prop is the model's Prop as an int; each of the four cases updates only the part it
    // concerns.
    switch (static_cast<Prop>(prop)) {
    case Prop::cutSuggestions:
        rebuildRows();
        break;
    case Prop::approvedCutIDs:
        showApprovals();
        break;
    case Prop::transcriptStatus:
        body_->setStatus(model_.transcriptStatus());
        break;
    case Prop::isVideo:
        note_->setText(exportNote(model_.isVideo()));
        break;
    default:
        break;
    }
}

// The set as the model holds it now, with the fillers' or every suggestion's id added.
void TightenTab::approve(bool fillersOnly) {
    // Example: with {a} approved and fillers f1 and f2 plus a pause p, "Approve fillers" passes
    // {a, f1, f2} and "Approve all" passes {a, f1, f2, p}; an id already in the set stays there
    // once.
    TextSet ids = model_.approvedCutIDs();
    for (const CutSuggestion& suggestion : model_.cutSuggestions())
        if (!fillersOnly || suggestion.kind == CutSuggestion::Kind::filler) ids.insert(suggestion.id());
    model_.changeCuts(std::move(ids));
    // Run directly as well as through modelChanged; it only reads the model, so running it twice
    // shows the same thing.
    showApprovals();
}

void TightenTab::rebuildRows() {
    // The old rows are cleared and counted first, so an empty suggestion list still replaces them.
    list_->clearRows();
    rows_.clear();
    ++rowBuilds_;
    const auto& cuts = model_.cutSuggestions();
    auto* holder = new QWidget;
    // The 11 px font is set before any row is made, because each row's constructor measures its
    // kind and length boxes from the font it inherits.
    holder->setFont(pixelFont(font(), 11));
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    rows_.reserve(cuts.size());
    for (const CutSuggestion& suggestion : cuts) {
        auto* row = new TightenRow(model_, suggestion, holder);
        // The set is read when the box is clicked, never kept: the suggestions may have been renewed.
        connect(row->check(), &QCheckBox::clicked, this, [this, row](bool on) {
            TextSet ids = model_.approvedCutIDs();
            // Unchecking removes the id; removing an id that is not in the set leaves the set as
            // it was.
            if (on)
                ids.insert(row->id());
            else
                ids.erase(row->id());
            model_.changeCuts(std::move(ids));
            showApprovals();
        });
        rows_.push_back(row);
        column->addWidget(row);
    }
    column->addStretch(1);
    // Beyond the cap the list scrolls, and the lengths keep clear of the scroll bar.
    const int rowsHeight = list_->setRows(holder);
    // The margin is set after setRows, because only then is the rows' full height known: above
    // listMaximumHeight (190) the right margin becomes 6 px.
    column->setContentsMargins(0, 0, rowsHeight > listMaximumHeight ? 6 : 0, 0);

    // setVisible rather than show(): a tab not yet on screen must not show its parts as windows.
    none_->setVisible(cuts.empty());
    // Exactly one of the two is visible: the all-clear line when there are no suggestions, the
    // controls and list otherwise.
    suggestions_->setVisible(!cuts.empty());
    showApprovals();
}

void TightenTab::showApprovals() {
    // The set is read fresh from the model each time; the rows hold only their ids.
    const TextSet& approved = model_.approvedCutIDs();
    for (TightenRow* row : rows_)
        row->setApproved(approved.contains(row->id()));
    // shorter is the sum of the approved cut ranges' lengths: ranges 1.0–1.4 and 5.0–6.2 give 1.6
    // s.
    double shorter = 0;
    for (const ClosedRange& cut : model_.approvedCuts())
        shorter += cut.upper - cut.lower;
    summary_->setText(summary(model_.cutSuggestions().size(), approved.size(), shorter));
    // Clear is disabled with nothing approved, and Undo is disabled while the cut history is
    // empty.
    clear_->setEnabled(!approved.empty());
    undo_->setEnabled(!model_.cutHistory.empty());
}

} // namespace oskel
