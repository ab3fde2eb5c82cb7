/*
 * Builds the insights panel: an optional tip banner above a rounded part that holds a strip of tab
 * buttons, a divider and an area showing one tab's content. The panel follows the model's changed
 * signal and routes each property to refreshTabs (checks, badges, news dots), refreshTip (the
 * banner's visibility) or rebuildContent (the content widget). Buttons never select themselves: a
 * click writes the model's insightTab, and the change that comes back checks the button. Content
 * comes from a tab's maker set through setContentMaker, else from makeContent, and is replaced
 * only when the shown tab changes or a recording opens or closes.
 */
#include "Insights/InsightsPanel.hpp"

#include "Insights/InsightNote.hpp"
#include "Kit/QtText.hpp"
#include "Look/Divider.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// The enum value is the slot in buttons_ and makers_, so the tabs' values must run from zero
// without gaps.
int index(InsightTab tab) {
    return static_cast<int>(tab);
}

// Tab label sizes, logical pixels.
constexpr int tabPaddingX = 10;
constexpr int tabPaddingY = 6;
constexpr int tabSpacing = 5;
constexpr int tabSymbol = 12; // the symbol's box for an 11 px system image
constexpr qreal tabRadius = 6;
constexpr int badgePaddingX = 5;
constexpr int badgePaddingY = 1;
// Diameter of the news dot.
constexpr qreal dotSide = 6;

// The rounded panel part: surface fill, hairline outline.
class PanelPart final : public QWidget {
public:
    explicit PanelPart(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Insetting by half a pixel puts the 1 px outline on pixel centres, so it isn't half
        // clipped at the widget's edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(Palette::hairline(this), 1));
        painter.setBrush(Palette::surface(this));
        painter.drawRoundedRect(box, InsightsPanel::radius, InsightsPanel::radius);
    }
};

// The tip's dot: 7 px of accent under a 3 px ring of accent at 0.25.
class TipDot final : public QWidget {
public:
    // 10 px fits the 7 px dot plus the ring: the 3 px pen straddles the dot's edge, so 1.5 + 7 +
    // 1.5 = 10.
    explicit TipDot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF dot(1.5, 1.5, 7, 7);
        const QColor accent = Palette::accent(this);
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        painter.drawEllipse(dot);
        QColor ring = accent;
        ring.setAlphaF(0.25f);
        painter.setPen(QPen(ring, 3));
        // The second pass has no brush, so only the translucent ring is drawn around the solid
        // dot.
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(dot);
    }
};

} // namespace

// ---------------------------------------------------------------- InsightsTip

InsightsTip::InsightsTip(OskelModel& model, QWidget* parent)
    : QWidget(parent), label_(new QLabel(this)), close_(new QToolButton(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
    // Plain text, so the fixed message is never read as markup.
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setFont(pixelFont(font(), 12));
    label_->setText(
        QStringLiteral("Your transcript is ready. Fix words, make captions or show notes below."));
    close_->setAutoRaise(true);
    close_->setCursor(Qt::ArrowCursor);
    close_->setIconSize(QSize(10, 10));
    close_->setToolTip(QString::fromUtf8("Hide this tip. Settings ▸ General brings it back."));
    close_->setAccessibleName(QStringLiteral("Hide this tip"));
    // The close icon's colour comes from the palette, so it is set through followAppearance and
    // not once here.
    followAppearance(this, [this] { tintClose(); });
    // The button only clears the model's flag; the panel hides the tip when Prop::showsInsightsTip
    // comes back through modelChanged.
    connect(close_, &QToolButton::clicked, &model, [&model] { model.setShowsInsightsTip(false); });
    row->addWidget(new TipDot(this), 0, Qt::AlignVCenter);
    row->addWidget(label_, 1, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addWidget(close_, 0, Qt::AlignVCenter);
}

// All three must hold: the setting is on, the transcript status is ready, and a transcript exists
// and isn't empty. The null check comes before isEmpty is called.
bool InsightsTip::isWanted(const OskelModel& model) {
    return model.showsInsightsTip() && model.transcriptStatus().kind == InsightStatus::Kind::ready &&
           model.transcript() && !model.transcript()->isEmpty();
}

void InsightsTip::tintClose() {
    close_->setIcon(Symbols::icon(QStringLiteral("xmark"), Palette::secondary(this)));
}

void InsightsTip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Palette::accent(this);
    QColor outline = fill;
    // The same accent at two strengths: 7% alpha for the fill, 20% for the outline.
    fill.setAlphaF(0.07f);
    outline.setAlphaF(0.2f);
    painter.setPen(QPen(outline, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// ---------------------------------------------------------------- InsightTabButton

InsightTabButton::InsightTabButton(InsightTab tab, QWidget* parent)
    : RowTab(parent), tab_(tab), symbol_(InsightsPanel::symbol(tab)) {
    // Checkable, so paintEvent can read isChecked as the selected state; the panel sets that state
    // from the model.
    setCheckable(true);
    // The tab's raw value is both the visible title and the accessible name.
    setText(qstring(rawValue(tab)));
    setAccessibleName(text());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusRingRadius(this, tabRadius);
}

QFont InsightTabButton::titleFont() const {
    return pixelFont(font(), 12, QFont::Medium);
}

QFont InsightTabButton::badgeFont() const {
    return pixelFont(font(), 10, QFont::DemiBold);
}

// Digits of equal width: each digit sits in a cell as wide as the widest digit.
static int digitCell(const QFontMetrics& metrics) {
    // This gives a fixed cell width for every digit: if the widest digit advances 6 px, every
    // digit is drawn in a 6 px cell.
    int widest = 0;
    for (char c = '0'; c <= '9'; ++c)
        widest = std::max(widest, metrics.horizontalAdvance(QChar(c)));
    return widest;
}

int InsightTabButton::badgeWidth() const {
    if (!badge_) return 0;
    // Digit count times the cell, plus padding on both sides: with 6 px cells, 128 gives 3 × 6 + 2
    // × 5 = 28.
    return static_cast<int>(QString::number(*badge_).size()) * digitCell(QFontMetrics(badgeFont())) +
           2 * badgePaddingX;
}

void InsightTabButton::setBadge(std::optional<int> badge) {
    if (badge == badge_) return;
    // The width changes only when a badge appears or disappears or its digit count changes: 9 to
    // 10 relayouts, 3 to 7 only repaints. Short-circuiting keeps *badge_ from being read while
    // badge_ is empty.
    const bool resized = badge.has_value() != badge_.has_value() ||
                         (badge && QString::number(*badge).size() != QString::number(*badge_).size());
    badge_ = badge;
    // The count reaches assistive technology as the description; it is empty when there is no
    // badge.
    setAccessibleDescription(badge ? QString::number(*badge) : QString());
    if (resized) updateGeometry();
    update();
}

void InsightTabButton::setNewsDot(bool news) {
    if (news == news_) return;
    news_ = news;
    // The tooltip exists only while the dot is shown.
    setToolTip(news ? QStringLiteral("New for this recording") : QString());
    update();
}

QSize InsightTabButton::sizeHint() const {
    const QFontMetrics title(titleFont());
    // Padding, symbol, gap, title, padding: a 40 px title gives 10 + 12 + 5 + 40 + 10 = 77, and a
    // 28 px badge adds 5 + 28.
    int width = tabPaddingX + tabSymbol + tabSpacing + title.horizontalAdvance(text()) + tabPaddingX;
    if (badge_) width += tabSpacing + badgeWidth();
    const int badgeHeight = QFontMetrics(badgeFont()).height() + 2 * badgePaddingY;
    // The tallest of the symbol, the title and any badge, plus the vertical padding on both sides.
    const int height = std::max({tabSymbol, title.height(), badge_ ? badgeHeight : 0}) + 2 * tabPaddingY;
    return {width, height};
}

QRectF InsightTabButton::badgeRect() const {
    if (!badge_) return {};
    const int height = QFontMetrics(badgeFont()).height() + 2 * badgePaddingY;
    // This follows the same horizontal sequence as sizeHint and paintEvent, so the badge lands
    // right after the title.
    const qreal x = tabPaddingX + tabSymbol + tabSpacing +
                    QFontMetrics(titleFont()).horizontalAdvance(text()) + tabSpacing;
    return {x, (this->height() - height) / 2.0, static_cast<qreal>(badgeWidth()), static_cast<qreal>(height)};
}

QRectF InsightTabButton::dotRect() const {
    if (!news_) return {};
    // Over the top-trailing corner, moved 2 px in and 3 px down.
    return {width() - dotSide - 2, 3, dotSide, dotSide};
}

void InsightTabButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    const QColor accent = Palette::accent(this);
    // A selected tab draws in the accent colour; any other tab draws in the secondary colour.
    const QColor ink = selected ? accent : Palette::secondary(this);
    const QRectF box = QRectF(rect());
    if (selected) {
        QColor fill = accent;
        fill.setAlphaF(0.12f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(box, tabRadius, tabRadius);
    }
    // While pressed, the symbol, title and badge are drawn at 70% opacity; opacity is reset before
    // the news dot, so the dot stays solid.
    if (isDown()) painter.setOpacity(0.7);

    qreal x = tabPaddingX;
    Symbols::paint(painter, QRectF(x, (height() - tabSymbol) / 2.0, tabSymbol, tabSymbol), symbol_, ink);
    x += tabSymbol + tabSpacing;
    const QFontMetrics title(titleFont());
    painter.setFont(titleFont());
    painter.setPen(ink);
    // One extra pixel keeps rounding from clipping the title's last glyph.
    painter.drawText(QRectF(x, 0, title.horizontalAdvance(text()) + 1, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());

    if (badge_) {
        const QRectF capsule = badgeRect();
        // The selected badge is the accent at 18% alpha; otherwise it is the text colour at 0.07.
        QColor fill = selected ? accent : Palette::text(this, 0.07);
        if (selected) fill.setAlphaF(0.18f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        painter.setFont(badgeFont());
        painter.setPen(ink);
        const int cell = digitCell(QFontMetrics(badgeFont()));
        const QString digits = QString::number(*badge_);
        // Each digit is centred in its own cell, so the badge's width and its digits' places don't
        // shift between counts with the same number of digits.
        for (qsizetype i = 0; i < digits.size(); ++i)
            painter.drawText(
                QRectF(capsule.left() + badgePaddingX + i * cell, capsule.top(), cell, capsule.height()),
                Qt::AlignCenter, QString(digits[i]));
    }
    painter.setOpacity(1);

    if (news_) {
        const QRectF dot = dotRect();
        // A surface-coloured 1.5 px outline keeps the dot apart from the tab's fill beneath it.
        painter.setPen(QPen(Palette::surface(this), 1.5));
        painter.setBrush(accent);
        painter.drawEllipse(dot);
    }
}

// ---------------------------------------------------------------- InsightsPanel

const QString InsightsPanel::openNoteText =
    QStringLiteral("Open a recording. Vantor writes down what's said, checks the words after cleaning, and "
                   "lists the sounds it hears, all on your computer.");

// Symbol names handed to Symbols::paint for each tab's icon.
QString InsightsPanel::symbol(InsightTab tab) {
    switch (tab) {
    case InsightTab::words:
        return QStringLiteral("text.quote");
    case InsightTab::check:
        return QStringLiteral("checkmark.bubble");
    case InsightTab::sounds:
        return QStringLiteral("ear");
    case InsightTab::tighten:
        return QStringLiteral("scissors");
    case InsightTab::notes:
        return QStringLiteral("doc.text");
    case InsightTab::captions:
        return QStringLiteral("captions.bubble");
    }
    return {};
}

// Only the word check, sounds and tighten tabs count anything; a zero count, or no sounds result,
// gives no badge.
std::optional<int> InsightsPanel::badge(const OskelModel& model, InsightTab tab) {
    std::size_t count = 0;
    switch (tab) {
    case InsightTab::check:
        count = model.wordIssues().size();
        break;
    case InsightTab::sounds:
        if (model.sounds()) count = model.sounds()->summary.size();
        break;
    case InsightTab::tighten:
        count = model.cutSuggestions().size();
        break;
    case InsightTab::words:
    case InsightTab::notes:
    case InsightTab::captions:
        break;
    }
    if (count == 0) return std::nullopt;
    // The count is narrowed from std::size_t to int.
    return static_cast<int>(count);
}

InsightsPanel::InsightsPanel(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), tip_(new InsightsTip(model, this)), part_(new PanelPart(this)),
      area_(new QVBoxLayout) {
    setObjectName(QStringLiteral("insightsPanel"));
    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(10);
    body->addWidget(tip_);
    body->addWidget(part_);

    auto* partStack = new QVBoxLayout(part_);
    partStack->setContentsMargins(0, 0, 0, 0);
    partStack->setSpacing(0);
    auto* strip = new QHBoxLayout;
    strip->setContentsMargins(10, 8, 10, 8);
    strip->setSpacing(4);
    // No exclusive button group: it would leave only the checked tab in the Tab chain and check the tab the
    // arrows reach. The checks follow the model (refreshTabs).
    for (InsightTab tab : allCases<InsightTab>()) {
        auto* button = new InsightTabButton(tab, part_);
        buttons_[index(tab)] = button;
        strip->addWidget(button);
        connect(button, &QAbstractButton::clicked, this, [this, tab] {
            // The selected tab assigns nothing.
            if (model_.insightTab() != tab) model_.setInsightTab(tab);
        });
    }
    // The stretch keeps the tabs packed at the leading edge.
    strip->addStretch(1);
    partStack->addLayout(strip);
    partStack->addWidget(new Divider(part_));
    area_->setContentsMargins(contentPadding, contentPadding, contentPadding, contentPadding);
    area_->setSpacing(0);
    partStack->addLayout(area_);

    connect(&model_, &ObservableState::changed, this, &InsightsPanel::modelChanged);
    // An appearance change repaints the panel and the tip's close button.
    connect(&SkinStore::shared(), &SkinStore::appearanceChanged, this, [this] {
        tip_->closeButton()->update();
        update();
    });
    // This syncs everything with the model once; content_ is still empty, so rebuildContent always
    // builds here.
    refreshTabs();
    refreshTip();
    rebuildContent();
}

InsightTabButton* InsightsPanel::tabButton(InsightTab tab) const {
    return buttons_[index(tab)];
}

void InsightsPanel::setContentMaker(InsightTab tab, ContentMaker maker) {
    makers_[index(tab)] = std::move(maker);
    // Only the shown tab is rebuilt; clearing showsOpenNote_ makes rebuildContent's early-return
    // test fail, so the new maker is used straight away.
    if (tab == model_.insightTab()) {
        showsOpenNote_.reset(); // made anew now
        rebuildContent();
    }
}

// Only the properties the frame shows reach it: the play position and the meter, which change many times a
// second while playing, fall through.
void InsightsPanel::modelChanged(int prop) {
    // The changed signal carries the property as an int.
    switch (static_cast<Prop>(prop)) {
    case Prop::insightTab:
        refreshTabs();
        rebuildContent();
        break;
    case Prop::phase:
        rebuildContent(); // only when a recording opens or closes
        break;
    case Prop::showsInsightsTip:
        refreshTip();
        break;
    case Prop::transcriptStatus:
    case Prop::transcript:
        refreshTip();
        // refreshTabs can be called more often than needed: setBadge and setNewsDot return early
        // when nothing differs.
        refreshTabs();
        break;
    case Prop::wordIssues:
    case Prop::sounds:
    case Prop::cutSuggestions:
    case Prop::seenInsightTabs:
    case Prop::showNotes:
    case Prop::showNotesStatus:
        refreshTabs();
        break;
    default:
        break;
    }
}

void InsightsPanel::refreshTabs() {
    const InsightTab selected = model_.insightTab();
    for (InsightTabButton* button : buttons_) {
        const InsightTab tab = button->tab();
        // setChecked is called only on a real difference.
        if (button->isChecked() != (tab == selected)) button->setChecked(tab == selected);
        button->setBadge(badge(model_, tab));
        button->setNewsDot(model_.hasNews(tab));
    }
}

void InsightsPanel::refreshTip() {
    const bool wanted = InsightsTip::isWanted(model_);
    // A hidden tip that is wanted, or a shown tip that isn't, is the only case that calls
    // setVisible.
    if (tip_->isHidden() == wanted) tip_->setVisible(wanted);
}

void InsightsPanel::rebuildContent() {
    // With no recording open, the open note replaces every tab's content.
    const bool openNote = model_.phase().kind == Phase::Kind::empty;
    const InsightTab tab = model_.insightTab();
    // The note stays while no recording is open, whatever tab is selected; a tab's content is made anew
    // only when another tab is shown or a recording opens, so a tab's own state starts fresh.
    if (content_ && showsOpenNote_ == openNote && (openNote || shownTab_ == tab)) return;
    // Shorter content must not pull the scrolled page up under the user.
    if (content_) emit contentAboutToChange();
    if (content_) {
        area_->removeWidget(content_);
        // Hidden at once so the old content doesn't linger on screen until deleteLater runs.
        content_->hide();
        content_->deleteLater();
    }
    showsOpenNote_ = openNote;
    shownTab_ = tab;
    QWidget* content = nullptr;
    // The open note wins, then the tab's maker if one is set, then the built-in makeContent.
    if (openNote)
        content = new InsightNote(openNoteText);
    else if (const ContentMaker& maker = makers_[index(tab)])
        content = maker(model_);
    else
        content = makeContent(tab, model_);
    // Counts each content widget made.
    ++contentBuilds_;
    content_ = content;
    // The content is parented to part_, so the panel owns it from here on.
    content->setParent(part_);
    area_->addWidget(content);
    // A child added to a widget that is already shown stays hidden until shown explicitly.
    content->setVisible(true);
}

} // namespace oskel
