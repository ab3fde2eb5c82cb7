// The blind-test card: its four contents, the engine ticks and the players row's buttons.

#include "Pages/BlindTestCard.hpp"

#include "Insights/InsightNote.hpp"
#include "Kit/QtText.hpp"
#include "Look/BusySpinner.hpp"
#include "Look/FramedCheckBox.hpp"
#include "Look/Palette.hpp"
#include "Look/PlainLabel.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

namespace oskel {

namespace {

constexpr int padding = 18;
constexpr int spacing = 12;
constexpr int originalLabelWidth = 60;
constexpr int letterLabelWidth = 70;
constexpr int pickerWidth = 120;
constexpr int buttonPaddingX = 10;
constexpr int buttonPaddingY = 5;

const QString introText = QStringLiteral(
    "Vantor cleans the open recording with each engine you pick, using your current settings, and plays "
    "them all at the same loudness under letters in a random order. Listen, pick your favourite, then see "
    "which engine it was.");
const QString loudnessText = QStringLiteral(
    "All versions play at the same loudness (\u221220 LUFS), so the louder one doesn't win just for being "
    "louder. Click a letter to switch: playing carries on from the same moment, so you hear the difference "
    "straight away.");

QString engineTitle(CleanupEngine engine) {
    return qstring(title(engine));
}

// Appends a margin-free row to the parent's layout, which must already be a box layout given the
// static_cast. Rows therefore land in the order they are made, between the widgets added before
// and after them.
QHBoxLayout* row(QWidget* parent, int gap) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(gap);
    static_cast<QBoxLayout*>(parent->layout())->addLayout(layout);
    return layout;
}

} // namespace

// ---------------------------------------------------------------- choice button

BlindChoiceButton::BlindChoiceButton(const QString& text, const QFont& font, int minimumLabelWidth,
                                     QWidget* parent)
    : QAbstractButton(parent), font_(font), minimumLabelWidth_(minimumLabelWidth) {
    // The text doubles as the accessible name, and the fixed size policy makes sizeHint the
    // button's exact size.
    setText(text);
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void BlindChoiceButton::setSubtitle(const QString& subtitle) {
    subtitle_ = subtitle;
    // A subtitle adds a second line and may widen the button, so the layout must ask for the size
    // again.
    updateGeometry();
    update();
}

void BlindChoiceButton::setHighlighted(bool on) {
    highlighted_ = on;
    update();
}

// The width is the wider of the minimum label width and the text, plus 10 pixels of padding on
// each side. For example, a narrow letter with minimum 70 gives 90. A subtitle, measured in the
// widget's own font at 10 pixels, can widen that and adds its height plus a 2-pixel gap.
QSize BlindChoiceButton::sizeHint() const {
    const QFontMetrics main(font_);
    int width = std::max(minimumLabelWidth_, main.horizontalAdvance(text()));
    int height = main.height();
    if (!subtitle_.isEmpty()) {
        const QFontMetrics small(pixelFont(font(), 10));
        width = std::max(width, small.horizontalAdvance(subtitle_));
        height += 2 + small.height();
    }
    return {width + 2 * buttonPaddingX, height + 2 * buttonPaddingY};
}

void BlindChoiceButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pressed button is drawn at 80% opacity.
    if (isDown()) painter.setOpacity(0.8);
    // The half-pixel inset keeps the one-pixel border wholly inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (highlighted_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::accent(this));
    } else {
        painter.setPen(QPen(Palette::text(this, 0.22), 1));
        painter.setBrush(Palette::surface(this));
    }
    painter.drawRoundedRect(box, 6, 6);

    const QColor ink = highlighted_ ? Palette::onAccent(this) : Palette::text(this);
    const QFontMetrics main(font_);
    const QFont smallFont = pixelFont(font(), 10);
    const QFontMetrics small(smallFont);
    // The same line heights as sizeHint, so the one or two lines sit centred vertically in
    // whatever height the button gets.
    const int lines = main.height() + (subtitle_.isEmpty() ? 0 : 2 + small.height());
    int top = (height() - lines) / 2;
    painter.setPen(ink);
    painter.setFont(font_);
    painter.drawText(QRect(0, top, width(), main.height()), Qt::AlignCenter, text());
    if (!subtitle_.isEmpty()) {
        top += main.height() + 2;
        painter.setFont(smallFont);
        painter.drawText(QRect(0, top, width(), small.height()), Qt::AlignCenter, subtitle_);
    }
}

// ---------------------------------------------------------------- card

BlindTestCard::BlindTestCard(OskelModel& model, QWidget* parent) : GroupedSurface(parent), model_(&model) {
    // The ticks start at the first two engines this computer runs.
    chosen_ = defaultChoice();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);
    column->addWidget(label(QStringLiteral("Blind test"), 14, false, QFont::Medium));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A new or ended test rebuilds the whole content. A phase change only re-checks Start, and a
    // playback change only swaps the play icon.
    connect(&model, &ObservableState::changed, this, [this](int prop) {
        switch (static_cast<OskelModel::Prop>(prop)) {
        case OskelModel::Prop::blindTest:
            rebuild();
            break;
        case OskelModel::Prop::phase:
            refreshStart();
            break;
        case OskelModel::Prop::isPlaying:
            refreshPlayButton();
            break;
        default:
            break;
        }
    });
    // The colours are taken when the content is made.
    followAppearance(this, [this] { rebuild(); });
}

BlindTestCard::~BlindTestCard() {
    // Nothing is laid out anew while the card goes.
    if (model_) disconnect(model_, nullptr, this, nullptr);
    // leave() ends any test still running. model_ is a QPointer, so if the model is already gone,
    // this does nothing.
    leave();
}

void BlindTestCard::leave() {
    // Ends the test with no chosen index; only the listening content's "Use" button passes one.
    if (model_) model_->finishBlindTest(std::nullopt);
}

void BlindTestCard::hideEvent(QHideEvent* event) {
    GroupedSurface::hideEvent(event);
    // Minimising the window hides the card spontaneously: the test goes on.
    if (event->spontaneous()) return;
    // Any other hide, such as leaving the page, ends the test and resets the ticks. The content is
    // then rebuilt on the next show.
    leave();
    // Shown anew, the card starts from the first ticks again.
    chosen_ = defaultChoice();
    freshOnShow_ = true;
}

void BlindTestCard::showEvent(QShowEvent* event) {
    GroupedSurface::showEvent(event);
    // std::exchange clears the flag while reading it, so one pending rebuild runs exactly once.
    if (std::exchange(freshOnShow_, false)) rebuild();
}

// Takes engines in the order availableEngines lists them and stops at two. With a single engine
// only that one is ticked, and with no model nothing is.
std::set<CleanupEngine> BlindTestCard::defaultChoice() const {
    std::set<CleanupEngine> choice;
    if (!model_) return choice;
    for (CleanupEngine engine : model_->availableEngines())
        if (choice.size() < 2) choice.insert(engine);
    return choice;
}

QLabel* BlindTestCard::label(const QString& text, int pixels, bool secondary, QFont::Weight weight) {
    QLabel* l = plainLabel(text, font(), pixels, weight);
    // The colour is fixed at creation, which is why an appearance change rebuilds the content.
    if (secondary) setTextColor(l, Palette::secondary(this));
    return l;
}

void BlindTestCard::rebuild() {
    if (!model_) return;
    // Hidden (or going, with the page that holds it), the content is made when the card shows again.
    if (!isVisible() && body_) {
        freshOnShow_ = true;
        return;
    }
    if (body_) {
        // Hidden at once, so the old content never shows next to the new one before its deferred
        // deletion.
        body_->hide();
        body_->deleteLater();
    }
    // No test gives the tick list, a working status gives the spinner, and a failed status gives
    // the failure note. Any other status means the versions are ready to hear.
    const auto& test = model_->blindTest();
    if (!test) {
        content_ = Content::noTest;
        body_ = noTestContent();
    } else if (test->status.kind == InsightStatus::Kind::working) {
        content_ = Content::preparing;
        body_ = preparingContent(QString::fromStdString(test->status.text));
    } else if (test->status.kind == InsightStatus::Kind::failed) {
        content_ = Content::failed;
        body_ = failedContent(QString::fromStdString(test->status.text));
    } else {
        content_ = Content::listening;
        body_ = listeningContent();
    }
    // The card's column holds only the title before this, so the content always sits under it.
    layout()->addWidget(body_);
    // At once, not when control returns: what the card shows follows the model without a gap.
    body_->show();
}

QWidget* BlindTestCard::noTestContent() {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);

    QLabel* intro = label(introText, 12, true);
    intro->setWordWrap(true);
    column->addWidget(intro);

    QHBoxLayout* ticks = row(body, 14);
    // One box per engine this computer runs, ticked from chosen_. Toggling edits chosen_ and
    // re-checks Start.
    for (CleanupEngine engine : model_->availableEngines()) {
        auto* box = new FramedCheckBox(engineTitle(engine));
        box->setFont(pixelFont(font(), 12));
        box->setChecked(chosen_.contains(engine));
        connect(box, &QCheckBox::toggled, this, [this, engine](bool on) {
            if (on)
                chosen_.insert(engine);
            else
                chosen_.erase(engine);
            refreshStart();
        });
        ticks->addWidget(box, 0, Qt::AlignVCenter);
    }
    ticks->addStretch(1);

    QHBoxLayout* actions = row(body, 8);
    auto* start = new AccentButton(QStringLiteral("Start the blind test"));
    start->setSymbol(QStringLiteral("ear"));
    connect(start, &QAbstractButton::clicked, this, [this] {
        if (!model_) return;
        std::vector<CleanupEngine> engines;
        const auto available = model_->availableEngines();
        // Builds the list in a fixed engine order, keeping only ticked engines that are still
        // available. The test therefore gets the same order whatever order the ticks were made in.
        for (CleanupEngine engine : {CleanupEngine::clean, CleanupEngine::pro, CleanupEngine::apple})
            if (chosen_.contains(engine) &&
                std::find(available.begin(), available.end(), engine) != available.end())
                engines.push_back(engine);
        model_->startBlindTest(std::move(engines));
    });
    actions->addWidget(start);
    actions->addStretch(1);
    // start_ and emptyNote_ are QPointers. Once this body is deleted they become null, and
    // refreshStart skips them.
    start_ = start;

    QLabel* note = label(QStringLiteral("Choose a recording in Enhance first."), 11, true);
    column->addWidget(note);
    emptyNote_ = note;
    refreshStart();
    return body;
}

// Start needs a recording that is open or cleaned, plus at least two ticked engines this computer
// runs. For example, ticks on two engines with only one of them available count 1, so Start stays
// off.
void BlindTestCard::refreshStart() {
    if (!model_) return;
    const Phase::Kind phase = model_->phase().kind;
    if (start_) {
        int usable = 0;
        for (CleanupEngine engine : model_->availableEngines())
            usable += chosen_.contains(engine);
        start_->setEnabled((phase == Phase::Kind::original || phase == Phase::Kind::ready) && usable >= 2);
    }
    // The hint about choosing a recording shows only while no recording is open.
    if (emptyNote_) emptyNote_->setVisible(phase == Phase::Kind::empty);
}

QWidget* BlindTestCard::preparingContent(const QString& status) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    QHBoxLayout* line = row(body, 10);
    line->addWidget(new BusySpinner, 0, Qt::AlignVCenter);
    line->addWidget(label(status, 12, true), 0, Qt::AlignVCenter);
    auto* stop = new QPushButton(QStringLiteral("Stop"));
    connect(stop, &QAbstractButton::clicked, this, [this] {
        // Stop ends the preparation the same way leaving the card does.
        if (model_) model_->finishBlindTest(std::nullopt);
    });
    line->addWidget(stop, 0, Qt::AlignVCenter);
    line->addStretch(1);
    return body;
}

QWidget* BlindTestCard::failedContent(const QString& failure) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    // The model's failure text is shown in an insight note; Close ends the test with no engine
    // adopted.
    column->addWidget(new InsightNote(failure, false, true));
    QHBoxLayout* actions = row(body, 8);
    auto* close = new QPushButton(QStringLiteral("Close"));
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (model_) model_->finishBlindTest(std::nullopt);
    });
    actions->addWidget(close);
    actions->addStretch(1);
    return body;
}

QWidget* BlindTestCard::listeningContent() {
    // Called only from rebuild once a test exists, so dereferencing it is valid here.
    const BlindTest& test = *model_->blindTest();
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);

    QHBoxLayout* players = row(body, 8);
    auto* original =
        new BlindChoiceButton(QStringLiteral("Original"), pixelFont(font(), 13), originalLabelWidth);
    // "Original" is highlighted whenever no lettered version is playing.
    original->setHighlighted(!test.playing.has_value());
    connect(original, &QAbstractButton::clicked, this, [this] {
        if (model_) model_->playBlind(std::nullopt, true);
    });
    players->addWidget(original, 0, Qt::AlignVCenter);
    // Letters use the system's fixed-width font at 15 pixels bold, so every letter button has the
    // same shape.
    QFont letterFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    letterFont.setPixelSize(15);
    letterFont.setWeight(QFont::Bold);
    for (std::size_t i = 0; i < test.candidates.size(); ++i) {
        const auto& candidate = test.candidates[i];
        const int index = static_cast<int>(i);
        auto* letter =
            new BlindChoiceButton(QString::fromStdString(candidate.letter), letterFont, letterLabelWidth);
        // The engine names appear under the letters only after the reveal.
        if (test.revealed) letter->setSubtitle(engineTitle(candidate.engine));
        // Comparing the optional with an int is false while nothing plays, so no letter is
        // highlighted then.
        letter->setHighlighted(test.playing == index);
        connect(letter, &QAbstractButton::clicked, this, [this, index] {
            if (model_) model_->playBlind(index, true);
        });
        players->addWidget(letter, 0, Qt::AlignVCenter);
    }
    // The play button has no text; refreshPlayButton sets its icon and accessible name, both here
    // and on each playback change.
    auto* play = new QPushButton;
    connect(play, &QAbstractButton::clicked, this, [this] {
        if (model_) model_->togglePlayback();
    });
    players->addWidget(play, 0, Qt::AlignVCenter);
    players->addStretch(1);
    play_ = play;
    refreshPlayButton();

    QHBoxLayout* favourite = row(body, 8);
    favourite->addWidget(label(QStringLiteral("Your favourite:"), 12, false), 0, Qt::AlignVCenter);
    auto* picker = new QComboBox;
    picker->setAccessibleName(QStringLiteral("Your favourite"));
    picker->setFixedWidth(pickerWidth);
    // Item data is -1 for "Not chosen" and the candidate's index for each letter. A favourite
    // outside that range matches no item, and findData's -1 leaves the picker blank.
    picker->addItem(QStringLiteral("Not chosen"), -1);
    for (std::size_t i = 0; i < test.candidates.size(); ++i)
        picker->addItem(QString::fromStdString(test.candidates[i].letter), static_cast<int>(i));
    picker->setCurrentIndex(picker->findData(test.favorite.value_or(-1)));
    connect(picker, &QComboBox::activated, this, [this, picker](int row) {
        if (!model_) return;
        const int value = picker->itemData(row).toInt();
        // A choice of "Not chosen" reaches the model as no favourite.
        model_->setBlindFavorite(value < 0 ? std::nullopt : std::optional<int>(value));
    });
    favourite->addWidget(picker, 0, Qt::AlignVCenter);

    // Checked so the candidate lookup below never goes out of bounds.
    const bool hasFavorite =
        test.favorite && *test.favorite >= 0 && *test.favorite < static_cast<int>(test.candidates.size());
    if (!test.revealed) {
        auto* reveal = new QPushButton(QStringLiteral("Show which is which"));
        // The reveal stays off until any favourite is set.
        reveal->setEnabled(test.favorite.has_value());
        connect(reveal, &QAbstractButton::clicked, this, [this] {
            if (model_) model_->revealBlindTest();
        });
        favourite->addWidget(reveal, 0, Qt::AlignVCenter);
    } else if (hasFavorite) {
        const int chosenIndex = *test.favorite;
        const auto& pick = test.candidates[static_cast<std::size_t>(chosenIndex)];
        const QString name = engineTitle(pick.engine);
        favourite->addWidget(label(QStringLiteral("You chose ") + QString::fromStdString(pick.letter) +
                                       QStringLiteral(": ") + name + QStringLiteral("."),
                                   12, false, QFont::Medium),
                             0, Qt::AlignVCenter);
        auto* use = new AccentButton(QStringLiteral("Use ") + name);
        connect(use, &QAbstractButton::clicked, this, [this, chosenIndex] {
            // Passes the favourite's index, unlike every other way of ending the test.
            if (model_) model_->finishBlindTest(chosenIndex);
        });
        favourite->addWidget(use, 0, Qt::AlignVCenter);
    }
    favourite->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"));
    connect(done, &QAbstractButton::clicked, this, [this] {
        if (model_) model_->finishBlindTest(std::nullopt);
    });
    favourite->addWidget(done, 0, Qt::AlignVCenter);

    QLabel* note = label(loudnessText, 11, true);
    note->setWordWrap(true);
    column->addWidget(note);
    return body;
}

void BlindTestCard::refreshPlayButton() {
    if (!play_ || !model_) return;
    const bool playing = model_->isPlaying();
    // A pause icon while playing and a play icon otherwise, tinted with the current text colour.
    // The "symbol" property records which one is shown.
    const QString symbol = playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill");
    play_->setIcon(Symbols::icon(symbol, Palette::text(this)));
    play_->setProperty("symbol", symbol);
    play_->setAccessibleName(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
}

} // namespace oskel
