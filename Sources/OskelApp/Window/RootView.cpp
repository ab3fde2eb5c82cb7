#include "Window/RootView.hpp"

#include "Enhance/EnhancePage.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Kit/LocalPaths.hpp"
#include "Look/Palette.hpp"
#include "Look/ScrollingPage.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Model/OskelModel.hpp"
#include "Pages/BatchPage.hpp"
#include "Pages/ComparePage.hpp"
#include "Pages/EnginesPage.hpp"
#include "Pages/RecentPage.hpp"
#include "Settings/SettingsView.hpp"
#include "View/WindowLayout.hpp"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// The local files among dropped URLs, as the bytes of their paths; a web address dragged from a browser is
// none.
std::vector<std::filesystem::path> localFiles(const QMimeData* data) {
    std::vector<std::filesystem::path> files;
    if (!data || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls())
        if (auto file = LocalPaths::fromUrl(url)) files.push_back(std::move(*file));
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

// ---------------------------------------------------------------- pages

QWidget* RootView::makePage(WorkspacePage page, OskelModel& model, UpdateController* updates) {
    switch (page) {
    case WorkspacePage::enhance: {
        auto* enhance = new EnhancePage(model);
        enhance->setInsights(new InsightsPanel(model));
        return enhance;
    }
    case WorkspacePage::compare:
        return new CompareWorkspace(model);
    case WorkspacePage::batch:
        return new BatchWorkspace(model);
    case WorkspacePage::library:
        return new LibraryWorkspace(model);
    case WorkspacePage::engines:
        return new EngineWorkspace(model);
    case WorkspacePage::settings:
        return new SettingsWorkspace(model, updates);
    }
    return new QWidget;
}

// ---------------------------------------------------------------- RootView

RootView::EnhanceSizes RootView::enhanceSizes(QSizeF size) {
    return {WindowLayout::contentWidth(size.width()), WindowLayout::waveformHeight(size.height())};
}

RootView::RootView(OskelModel& model, UpdateController& updates, QWidget* parent)
    : QWidget(parent), model_(model), updates_(updates), tabs_(new SectionTabs(model, this)),
      scroll_(new QScrollArea(this)), overlayBar_(new QScrollBar(Qt::Vertical, scroll_)),
      column_(new QWidget), columnLayout_(new QVBoxLayout(column_)), toast_(new ErrorToast(model, this)) {
    setObjectName(QStringLiteral("RootView"));
    setMinimumSize(static_cast<int>(WindowLayout::minimumWidth),
                   static_cast<int>(WindowLayout::minimumHeight));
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
    // Never lower than the page asks to be: the scroll area sizes its widget to the viewport, no smaller
    // than the widget's least height, which for a shrinkable widget is the sum of its children's minimums.
    // Unless a wrapping text makes the column work out its height from its width, that squeezed sliders
    // into lines and laid rows over each other in a short window instead of scrolling.
    area->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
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
    // A click on the page's background takes the focus off a field; Tab passes the column by, since it
    // shows nothing to press, and scrolls it to each control instead.
    scroll_->setFocusPolicy(Qt::ClickFocus);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The page scrolls under a bar drawn over its right edge, as overlay scroll bars do: a bar beside the
    // page would narrow it, and every width the window layout works out (the Enhance page ends with the
    // insights panel, taller than most windows). The area's own bar stays hidden and keeps the position;
    // the wheel still scrolls through it.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidget(area);
    scroll_->viewport()->setAutoFillBackground(false);
    QScrollBar* bar = scroll_->verticalScrollBar();
    overlayBar_->hide();
    connect(bar, &QScrollBar::rangeChanged, overlayBar_, [this, bar](int minimum, int maximum) {
        overlayBar_->setRange(minimum, maximum);
        overlayBar_->setPageStep(bar->pageStep());
        overlayBar_->setSingleStep(bar->singleStep());
        overlayBar_->setVisible(maximum > minimum);
        placeScrollBar();
    });
    connect(bar, &QScrollBar::valueChanged, overlayBar_, &QScrollBar::setValue);
    connect(bar, &QScrollBar::valueChanged, this, &RootView::scrolled);
    connect(overlayBar_, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);

    toast_->raise();
    connect(toast_, &ErrorToast::messageChanged, this, &RootView::placeToast);
    connect(&model_, &ObservableState::changed, this, &RootView::modelChanged);
    repaintOnAppearance(this);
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
    heldHeight_ = 0;
    if (page_) {
        columnLayout_->removeWidget(page_);
        page_->hide();
        page_->deleteLater();
    }
    page_ = makePage(model_.page(), model_, &updates_);
    if (auto* enhance = qobject_cast<EnhancePage*>(page_))
        if (auto* insights = qobject_cast<InsightsPanel*>(enhance->insights()))
            connect(insights, &InsightsPanel::contentAboutToChange, this, &RootView::holdScrollPosition);
    page_->setParent(column_);
    // Pages scroll in the column: a wheel over a control goes to the column unless the control has focus.
    guardWheel(page_);
    columnLayout_->insertWidget(0, page_);
    // Shown first, so that laying it out counts it.
    page_->show();
    layOutPage();
    // A page the user goes to opens at its top, wherever the one before was scrolled.
    scroll_->verticalScrollBar()->setValue(0);
}

void RootView::holdScrollPosition() {
    // The column starts at the top of the scrolled widget: it must reach the foot of the view as it is now.
    heldHeight_ = scroll_->verticalScrollBar()->value() + scroll_->viewport()->height();
    column_->setMinimumHeight(std::max(columnMinimumHeight(height()), heldHeight_));
}

void RootView::scrolled(int value) {
    // Scrolling up gives back the room the hold kept under the page.
    if (heldHeight_ == 0) return;
    const int least = value + scroll_->viewport()->height();
    if (least >= heldHeight_) return;
    heldHeight_ = least;
    column_->setMinimumHeight(std::max(columnMinimumHeight(height()), heldHeight_));
}

void RootView::layOutPage() {
    column_->setMinimumHeight(std::max(columnMinimumHeight(height()), heldHeight_));
    if (auto* enhance = qobject_cast<EnhancePage*>(page_)) {
        const auto sizes = enhanceSizes(QSizeF(size()));
        enhance->setSizes(sizes.contentWidth, sizes.soundHeight);
    }
    // The next frame shows the page as it ends up at this size, not the arrangement of the size before.
    settleLayouts(scroll_->widget());
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(scroll_, &request);
}

void RootView::placeToast() {
    if (!toast_->isVisible() && !model_.errorMessage()) return;
    const int available = width() - 2 * static_cast<int>(WindowLayout::sideMargin) + 2 * ErrorToast::shadow;
    const QSize card = toast_->sizeFor(available);
    toast_->setGeometry((width() - card.width()) / 2, 52 - ErrorToast::shadow, card.width(), card.height());
    toast_->raise();
}

void RootView::placeScrollBar() {
    const int width = overlayBar_->sizeHint().width();
    overlayBar_->setGeometry(scroll_->width() - width, 0, width, scroll_->height());
    overlayBar_->raise();
}

void RootView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    heldHeight_ = 0;
    layOutPage();
    placeScrollBar();
    placeToast();
}

void RootView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::window(this));
}

void RootView::dragEnterEvent(QDragEnterEvent* event) {
    if (localFiles(event->mimeData()).empty()) {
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
    const auto files = localFiles(event->mimeData());
    if (files.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    model_.setPage(WorkspacePage::enhance);
    // Only the first file; open() decides whether it is a recording and whether it may open now.
    model_.open(files.front());
}

} // namespace oskel
