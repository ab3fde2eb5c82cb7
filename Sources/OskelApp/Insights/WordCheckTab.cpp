/*
 * Shows what word check found after cleaning: a note until the sound is cleaned, then a body
 * holding either an all-clear line or a summary with one row per place, and a fixed explanation of
 * what the check can and cannot find. WordCheckTab listens to the model's changed signal: a new
 * list of issues rebuilds every row, while a change of the cleaned state or the check's status
 * only switches which parts are visible. Each WordCheckRow plays its place through the model, from
 * the original or the cleaned sound, or loops it. The rows keep a reference to the model, so the
 * model must outlive them.
 */
#include "Insights/WordCheckTab.hpp"

#include "Insights/InsightBlocks.hpp"
#include "Insights/InsightNote.hpp"
#include "Look/AllClearLine.hpp"
#include "Look/Divider.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

} // namespace

// ---------------------------------------------------------------- WordCheckScope

WordCheckScope::WordCheckScope(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setFont(pixelFont(font(), 11));
    // Fixed text: it explains that a word misheard in both versions never shows up here, so the
    // empty list is not read as proof that every word was recognised.
    label_->setText(
        QStringLiteral("Word check compares the original with the cleaned sound, so it only finds "
                       "words cleaning made harder to hear. A word speech recognition misheard in "
                       "both, like a name, isn't listed: fix it in Words."));
    // The label's own colour, from this widget's text colour: never from its own, already halved.
    tintText(label_, [this] { return Palette::secondary(this); });
    stack->addWidget(label_);
}

// ---------------------------------------------------------------- WordCheckRow

WordCheckRow::WordCheckRow(OskelModel& model, const WordCheckIssue& issue, QWidget* parent)
    : QWidget(parent), time_(timeButton(
                           issue.start, [&model, start = issue.start] { model.listen(start, false); }, this)),
      mark_(new SymbolMark(issue.kind == WordCheckIssue::Kind::lessClear
                               ? QStringLiteral("waveform.badge.exclamationmark")
                               : QStringLiteral("speaker.slash"),
                           16, Palette::warningText, this)),
      words_(new ElidedLabel(Qt::ElideRight, this)), kind_(new QLabel(this)),
      original_(smallButton(QStringLiteral("A Original"), this)),
      cleaned_(smallButton(QStringLiteral("B Cleaned"), this)), loop_(new QToolButton(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 7, 0, 7);
    row->setSpacing(10);
    mark_->setFixedWidth(18);

    words_->setFont(pixelFont(font(), 12, QFont::Medium));
    // The issue's words are put on one line by oneLine and wrapped in curly quotes; the label can
    // then elide them on the right when the column is narrow.
    words_->setText(QString(QChar(0x201C)) + oneLine(issue.words) + QChar(0x201D));
    kind_->setTextFormat(Qt::PlainText);
    kind_->setFont(pixelFont(font(), 11));
    kind_->setText(issue.kind == WordCheckIssue::Kind::lessClear
                       ? QStringLiteral("Less clear after cleaning")
                       : QStringLiteral("Heard in the original, not after cleaning"));
    tintText(kind_, [this] { return Palette::secondary(this); });
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->setContentsMargins(0, 0, 0, 0);
    text->addWidget(words_);
    text->addWidget(kind_);
    // The words give way first: the column may shrink to nothing, the buttons never.
    kind_->setMinimumWidth(0);
    // With an Ignored horizontal policy and a zero minimum width, the kind label adds nothing to
    // the row's width hint, so the text column shrinks before the buttons do.
    kind_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    loop_->setToolTip(QStringLiteral("Loop this place, to switch between A and B"));
    loop_->setAccessibleName(QStringLiteral("Loop this place"));
    loop_->setIconSize(QSize(12, 12));
    // The icon is drawn in the palette's button-text colour inside the callback given to
    // followAppearance, not once here.
    followAppearance(this, [this] {
        loop_->setIcon(Symbols::icon(QStringLiteral("repeat"), palette().color(QPalette::ButtonText)));
    });

    // The lambdas below copy the times rather than capture `issue`, a reference that need not
    // outlive the constructor; only the model is captured by reference.
    const double start = issue.start;
    const double end = issue.end;
    // A passes true and B passes false to listen; the time button passes false too, so it plays
    // the same as B.
    connect(original_, &QPushButton::clicked, this, [&model, start] { model.listen(start, true); });
    connect(cleaned_, &QPushButton::clicked, this, [&model, start] { model.listen(start, false); });
    connect(loop_, &QToolButton::clicked, this, [&model, start, end] { model.loopAround(start, end); });

    row->addWidget(time_, 0, Qt::AlignVCenter);
    row->addWidget(mark_, 0, Qt::AlignVCenter);
    row->addLayout(text, 1);
    // The extra gap is 8 minus the row's spacing, clamped at zero: with spacing 10 that is 8 − 10
    // = −2, so 0 is added and the buttons keep the usual 10-pixel gap.
    row->addSpacing(8 - row->spacing() > 0 ? 8 - row->spacing() : 0);
    row->addWidget(original_, 0, Qt::AlignVCenter);
    row->addWidget(cleaned_, 0, Qt::AlignVCenter);
    row->addWidget(loop_, 0, Qt::AlignVCenter);
}

// ---------------------------------------------------------------- WordCheckTab

const QString WordCheckTab::notCleanedText = QStringLiteral(
    "After you press Clean audio, Vantor listens to the original and the cleaned sound with speech "
    "recognition, and shows any place where words became harder to make out.");
const QString WordCheckTab::idleText = QStringLiteral("Word check runs after cleaning.");
const QString WordCheckTab::allClearText =
    QStringLiteral("Every word heard clearly in the original is still clear after cleaning.");

QString WordCheckTab::summary(std::size_t places) {
    // Exactly 1 gives "One place"; any other count is written as a number, so 0 would read "0
    // places", but showState hides the summary when there are no rows.
    const QString count = places == 1 ? QStringLiteral("One place") : QString::number(places) + " places";
    return count +
           QStringLiteral(" where cleaning made words harder to make out. Compare A and B there; if it "
                          "sounds worse, lower Background noise or try another engine, then Update "
                          "preview.");
}

WordCheckTab::WordCheckTab(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), notCleaned_(new InsightNote(notCleanedText, false, false, this)),
      ready_(new QWidget), readyStack_(new QVBoxLayout(ready_)),
      allClear_(new AllClearLine(allClearText, ready_)), summary_(new QLabel(ready_)),
      list_(new CappedRowList(listMaximumHeight, ready_)), scope_(new WordCheckScope(ready_)) {
    // The body gets the model's current status and the idle text along with ready_; showState
    // passes it the status again after each change.
    body_ = new InsightBody(model.wordCheckStatus(), idleText, ready_, this);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(notCleaned_);
    stack->addWidget(body_);

    summary_->setTextFormat(Qt::PlainText);
    summary_->setWordWrap(true);
    summary_->setFont(pixelFont(font(), 12));
    tintText(summary_, [this] { return Palette::secondary(this); });

    readyStack_->setContentsMargins(0, 0, 0, 0);
    readyStack_->addWidget(allClear_);
    readyStack_->addWidget(summary_);
    readyStack_->addWidget(list_);
    readyStack_->addWidget(scope_);

    connect(&model_, &ObservableState::changed, this, &WordCheckTab::modelChanged);
    // Rows come before showState, which decides visibility from whether rows_ is empty.
    rebuildRows();
    showState();
}

// The play position and the meter never reach the rows.
void WordCheckTab::modelChanged(int prop) {
    // Only these three properties matter here; every other change, such as the play position,
    // falls through to default and leaves the rows alone.
    switch (static_cast<Prop>(prop)) {
    case Prop::wordIssues:
        rebuildRows();
        showState();
        break;
    case Prop::isCleaned:
    case Prop::wordCheckStatus:
        showState();
        break;
    default:
        break;
    }
}

void WordCheckTab::showState() {
    const bool cleaned = model_.isCleaned();
    // setVisible rather than show(): a tab not yet on screen must not show its parts as windows.
    notCleaned_->setVisible(!cleaned);
    body_->setVisible(cleaned);
    body_->setStatus(model_.wordCheckStatus());
    // "Places" means at least one row, and rebuildRows adds exactly one row per issue, so this
    // follows the model's issue list.
    const bool places = !rows_.empty();
    allClear_->setVisible(!places);
    summary_->setVisible(places);
    list_->setVisible(places);
    // A little more space between the parts when the summary and the list show, less when only the
    // all-clear line shows.
    readyStack_->setSpacing(places ? 8 : 6);
}

void WordCheckTab::rebuildRows() {
    // The old rows go from the list and from rows_ together, so rows_ never points at a row that
    // has been taken away.
    list_->clearRows();
    rows_.clear();
    const auto& issues = model_.wordIssues();
    summary_->setText(summary(issues.size()));
    // rowBuilds_ counts every rebuild, including one with no issues.
    ++rowBuilds_;
    // Each rebuild makes a fresh holder, with the rows as its children, and hands it to the list
    // through setRows.
    rowsHolder_ = new QWidget;
    auto* column = new QVBoxLayout(rowsHolder_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const WordCheckIssue& issue : issues) {
        auto* row = new WordCheckRow(model_, issue, rowsHolder_);
        rows_.push_back(row);
        column->addWidget(row);
        // A divider follows every row, the last one included.
        column->addWidget(new Divider(rowsHolder_));
    }
    // The stretch after the last divider keeps the rows packed at the top when the list is taller
    // than they are.
    column->addStretch(1);
    list_->setRows(rowsHolder_);
}

} // namespace oskel
