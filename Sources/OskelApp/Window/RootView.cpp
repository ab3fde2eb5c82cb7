#include "Window/RootView.hpp"

#include "Enhance/EnhancePage.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"
#include "View/WindowLayout.hpp"

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;
using Palette::secondary;
using Palette::systemOrange;

// The local files among dropped URLs; a web address dragged from a browser is none.
QList<QUrl> localFiles(const QMimeData* data) {
    QList<QUrl> files;
    if (!data || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) files.push_back(url);
    return files;
}

// A 1 px line under the tab bar.
class Divider final : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor line = palette().color(QPalette::Active, QPalette::WindowText);
        line.setAlphaF(0.12f);
        painter.fillRect(rect(), line);
    }
};

} // namespace

// ---------------------------------------------------------------- WorkspaceHeading

WorkspaceHeading::WorkspaceHeading(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), title_(new QLabel(title, this)), subtitle_(new QLabel(subtitle, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    QFont titleFont = pixelFont(font(), 26, QFont::Medium);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
    title_->setFont(titleFont);
    title_->setTextFormat(Qt::PlainText);
    subtitle_->setFont(pixelFont(font(), 13));
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setWordWrap(true);
    setTextColor(subtitle_, secondary(this));
    layout->addWidget(title_);
    layout->addWidget(subtitle_);
    if (subtitle.isEmpty()) subtitle_->hide();
}

void WorkspaceHeading::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Light and dark switch the application palette: the secondary colour follows it.
    if (event->type() == QEvent::PaletteChange) setTextColor(subtitle_, secondary(this));
}

QString WorkspaceHeading::title() const {
    return title_->text();
}

QString WorkspaceHeading::subtitle() const {
    return subtitle_->text();
}

// ---------------------------------------------------------------- ErrorToast

namespace {
constexpr int toastPadding = 13;
constexpr int toastSpacing = 10;
constexpr qreal toastRadius = 10;
} // namespace

ErrorToast::ErrorToast(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), symbol_(new QLabel(this)), message_(new QLabel(this)),
      dismiss_(new QToolButton(this)) {
    auto* layout = new QHBoxLayout(this);
    const int m = shadow + toastPadding;
    layout->setContentsMargins(m, m, m, m);
    layout->setSpacing(toastSpacing);
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);
    message_->setFont(pixelFont(font(), 12));
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    dismiss_->setAutoRaise(true);
    dismiss_->setAccessibleName(QStringLiteral("Dismiss message"));
    dismiss_->setToolTip(QStringLiteral("Dismiss message"));
    dismiss_->setCursor(Qt::ArrowCursor);
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);
    layout->addWidget(message_, 1, Qt::AlignVCenter);
    layout->addWidget(dismiss_, 0, Qt::AlignVCenter);
    // The timer is the model's: clearError() stops it, so it never clears a later message.
    connect(dismiss_, &QToolButton::clicked, this, [this] { model_.clearError(); });
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        if (prop == static_cast<int>(Prop::errorMessage)) refresh();
    });
    refresh();
}

QString ErrorToast::message() const {
    return model_.errorMessage() ? QString::fromStdString(*model_.errorMessage()) : QString();
}

void ErrorToast::refresh() {
    const int side = message_->fontMetrics().height();
    const QColor text = palette().color(QPalette::Active, QPalette::WindowText);
    symbol_->setPixmap(Symbols::icon(QStringLiteral("exclamationmark.circle"), text).pixmap(side, side));
    dismiss_->setIcon(Symbols::icon(QStringLiteral("xmark"), secondary(this)));
    dismiss_->setIconSize(QSize(side - 2, side - 2));
    message_->setText(message());
    setVisible(model_.errorMessage().has_value());
    emit messageChanged();
}

QSize ErrorToast::sizeFor(int available) const {
    const auto* layout = this->layout();
    const QMargins margins = layout->contentsMargins();
    const int fixedParts = margins.left() + margins.right() + symbol_->sizeHint().width() +
                           dismiss_->sizeHint().width() + 2 * toastSpacing;
    const int natural = fixedParts + message_->fontMetrics().horizontalAdvance(message_->text()) + 2;
    const int width = std::max(std::min(available, natural), fixedParts + 40);
    return {width, layout->heightForWidth(width)};
}

void ErrorToast::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(shadow, shadow, -shadow, -shadow);
    // A soft black shadow (0.33 at the edge, fading over 8 px): rings of falling strength.
    painter.setPen(Qt::NoPen);
    for (int i = shadow; i >= 1; --i) {
        const double fade = 1.0 - static_cast<double>(i) / (shadow + 1);
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * 0.33 * fade * fade / 4)));
        painter.drawRoundedRect(card.adjusted(-i, -i, i, i), toastRadius + i, toastRadius + i);
    }
    // Widgets have no blur behind them: the surface colour, slightly translucent, stands for the material.
    QColor fill = Palette::surface(this);
    fill.setAlphaF(0.94f);
    painter.setBrush(fill);
    painter.drawRoundedRect(card, toastRadius, toastRadius);
}

void ErrorToast::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) refresh();
}

// ---------------------------------------------------------------- tabs

PageTab::PageTab(WorkspacePage page, QWidget* parent) : QAbstractButton(parent), page_(page) {
    setText(QString::fromUtf8(rawValue(page).data(), static_cast<int>(rawValue(page).size())));
    setFont(pixelFont(font(), 12, QFont::Medium));
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(text());
}

void PageTab::setCurrent(bool current) {
    if (current == current_) return;
    current_ = current;
    // Assistive technologies read the current tab as the selected one.
    setCheckable(current);
    setChecked(current);
    update();
}

QSize PageTab::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    return {metrics.horizontalAdvance(text()) + 22, metrics.height() + 14};
}

void PageTab::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (current_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::surface(this));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    // Only a focus reached from the keyboard is shown; a window's first focus is not the user's.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        QColor ring = Palette::accent(this);
        ring.setAlphaF(0.6f);
        painter.setPen(QPen(ring, 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    }
    painter.setPen(current_ ? palette().color(QPalette::Active, QPalette::WindowText) : secondary(this));
    painter.drawText(rect(), Qt::AlignCenter, text());
}

SectionTabs::SectionTabs(OskelModel& model, QWidget* parent) : WindowDragArea(parent), model_(model) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The tabs line up with the page column below: as wide as it, centred.
    auto* column = new QWidget(this);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column->setMaximumWidth(static_cast<int>(WindowLayout::maximumContentWidth + 2 * WindowLayout::sideMargin));
    // A layout's alignment would hold the column at its size hint: free space on either side instead.
    outer->addStretch(0);
    outer->addWidget(column, 1);
    outer->addStretch(0);

    auto* row = new QHBoxLayout(column);
    row->setContentsMargins(static_cast<int>(WindowLayout::sideMargin), 12,
                            static_cast<int>(WindowLayout::sideMargin), 12);
    row->setSpacing(5);

    auto* title = new QWidget(column);
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 18, 0);
    titleRow->setSpacing(6);
    auto* symbol = new QLabel(title);
    auto* name = new QLabel(QStringLiteral("Vantor"), title);
    name->setFont(pixelFont(font(), 19, QFont::Medium));
    auto paintTitle = [this, symbol, name] {
        const QColor accent = Palette::accent(this);
        const int side = name->fontMetrics().height();
        symbol->setPixmap(Symbols::icon(QStringLiteral("waveform"), accent).pixmap(side, side));
        setTextColor(name, accent);
    };
    paintTitle();
    connect(&SkinStore::shared(), &SkinStore::changed, this, paintTitle);
    connect(&SkinStore::shared(), &SkinStore::appearanceApplied, this, paintTitle);
    titleRow->addWidget(symbol);
    titleRow->addWidget(name);
    // Presses on the title move the window too.
    symbol->setAttribute(Qt::WA_TransparentForMouseEvents);
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(title);

    for (const auto& [page, _] : RawValues<WorkspacePage>::cases) {
        auto* tab = new PageTab(page, column);
        tabs_[page] = tab;
        // Setting the page shown already changes nothing and notifies nobody.
        connect(tab, &QAbstractButton::clicked, this, [this, p = page] { model_.setPage(p); });
        row->addWidget(tab);
    }
    row->addStretch(1);
    // Room for the appearance button.
    row->addSpacing(28);
    refresh();
}

void SectionTabs::refresh() {
    for (auto& [page, tab] : tabs_)
        tab->setCurrent(page == model_.page());
}

// ---------------------------------------------------------------- pages

QWidget* RootView::makePage(WorkspacePage page, OskelModel& model) {
    auto heading = [](const char* title, const char* subtitle) {
        return new WorkspaceHeading(QString::fromUtf8(title), QString::fromUtf8(subtitle));
    };
    switch (page) {
    case WorkspacePage::enhance:
        return new EnhancePage(model);
    case WorkspacePage::compare:
        return heading("Compare the versions", "Listen to the original, then a cleaned-up version.");
    case WorkspacePage::batch:
        return heading("Clean up several recordings at once.", "Apply your current settings to each file.");
    case WorkspacePage::library:
        return heading("Recent recordings",
                       "Recordings you've cleaned up, with the settings you last used. Open one to carry on where "
                       "you left off, without waiting for it to clean again.");
    case WorkspacePage::engines:
        return heading("How audio cleanup works",
                       "Three on-device engines for clearer speech. Pick one here or on Enhance. Not sure which "
                       "suits a recording? Try the blind test on Compare.");
    case WorkspacePage::settings:
        return heading("Settings", "Choose how Vantor looks and opens, manage updates, and set where it saves "
                                   "cleaned files. Cleanup settings are in Enhance.");
    }
    return new QWidget;
}

// ---------------------------------------------------------------- RootView

RootView::EnhanceSizes RootView::enhanceSizes(QSizeF size) {
    return {WindowLayout::contentWidth(size.width()), WindowLayout::waveformHeight(size.height())};
}

RootView::RootView(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), tabs_(new SectionTabs(model, this)), scroll_(new QScrollArea(this)),
      column_(new QWidget), columnLayout_(new QVBoxLayout(column_)), toast_(new ErrorToast(model, this)) {
    setObjectName(QStringLiteral("RootView"));
    setMinimumSize(static_cast<int>(WindowLayout::minimumWidth), static_cast<int>(WindowLayout::minimumHeight));
    setAcceptDrops(true);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(tabs_);
    stack->addWidget(new Divider(this));
    stack->addWidget(scroll_, 1);

    // The page column: at most the widest content, centred, with the side margins outside it and 28 px
    // above and below the page inside it.
    auto* area = new QWidget;
    area->setAutoFillBackground(false);
    auto* areaLayout = new QHBoxLayout(area);
    const int margin = static_cast<int>(WindowLayout::sideMargin);
    areaLayout->setContentsMargins(margin, 0, margin, 0);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column_->setMaximumWidth(static_cast<int>(WindowLayout::maximumContentWidth));
    areaLayout->addStretch(0);
    areaLayout->addWidget(column_, 1, Qt::AlignTop);
    areaLayout->addStretch(0);
    columnLayout_->setContentsMargins(0, margin, 0, margin);
    columnLayout_->setSpacing(22);
    columnLayout_->addStretch(1);

    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidget(area);
    scroll_->viewport()->setAutoFillBackground(false);

    toast_->raise();
    connect(toast_, &ErrorToast::messageChanged, this, &RootView::placeToast);
    connect(&model_, &ObservableState::changed, this, &RootView::modelChanged);
    connect(&SkinStore::shared(), &SkinStore::changed, this, qOverload<>(&QWidget::update));
    rebuildPage();
}

void RootView::modelChanged(int prop) {
    if (prop == static_cast<int>(Prop::page)) {
        tabs_->refresh();
        rebuildPage();
    }
}

void RootView::rebuildPage() {
    // A page's view state never survives a switch: the old view goes, the new one starts fresh.
    if (page_) {
        columnLayout_->removeWidget(page_);
        page_->hide();
        page_->deleteLater();
    }
    page_ = makePage(model_.page(), model_);
    page_->setParent(column_);
    columnLayout_->insertWidget(0, page_);
    layOutPage();
    page_->show();
}

void RootView::layOutPage() {
    column_->setMinimumHeight(columnMinimumHeight(height()));
    if (auto* enhance = qobject_cast<EnhancePage*>(page_)) {
        const auto sizes = enhanceSizes(QSizeF(size()));
        enhance->setSizes(sizes.contentWidth, sizes.soundHeight);
    }
}

void RootView::placeToast() {
    if (!toast_->isVisible() && !model_.errorMessage()) return;
    const int available = width() - 2 * static_cast<int>(WindowLayout::sideMargin) + 2 * ErrorToast::shadow;
    const QSize card = toast_->sizeFor(available);
    toast_->setGeometry((width() - card.width()) / 2, 52 - ErrorToast::shadow, card.width(), card.height());
    toast_->raise();
}

void RootView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOutPage();
    placeToast();
}

void RootView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::window(this));
}

void RootView::dragEnterEvent(QDragEnterEvent* event) {
    if (localFiles(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    model_.setIsTargeted(true);
}

void RootView::dragLeaveEvent(QDragLeaveEvent* event) {
    model_.setIsTargeted(false);
    QWidget::dragLeaveEvent(event);
}

void RootView::dropEvent(QDropEvent* event) {
    model_.setIsTargeted(false);
    const QList<QUrl> files = localFiles(event->mimeData());
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    model_.setPage(WorkspacePage::enhance);
    // Only the first file; open() decides whether it is a recording and whether it may open now.
    model_.open(std::filesystem::path(files.front().toLocalFile().toStdString()));
}

} // namespace oskel
