#include "Enhance/EnhancePage.hpp"

#include "Enhance/EnhanceBars.hpp"
#include "Enhance/SoundInspector.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SoundLook.hpp"
#include "Model/OskelModel.hpp"
#include "Sound/OverviewStrip.hpp"
#include "Sound/PlaybackKeys.hpp"
#include "Sound/SoundArea.hpp"
#include "Sound/SoundToolbar.hpp"
#include "Sound/TransportStrip.hpp"
#include "View/WindowLayout.hpp"

#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace oskel {

std::map<int, int>& WorkspaceCapture::previewWidths() {
    static std::map<int, int> widths;
    return widths;
}

namespace {

// The panel's 1 px hairline, drawn over the rows so the band and the overview do not cover it.
class PanelOutline final : public QWidget {
public:
    explicit PanelOutline(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        repaintOnAppearance(this);
    }

    // The corners outside the rounded edge, made again only when the size changes: subtracting the
    // rounded rectangle is the costly part, and the outline repaints over every row that repaints.
    const QPainterPath& corners() {
        if (cornersSize_ != size()) {
            QPainterPath outside;
            outside.addRect(QRectF(rect()));
            QPainterPath inside;
            inside.addRoundedRect(QRectF(rect()), SoundPanel::radius, SoundPanel::radius);
            corners_ = outside.subtracted(inside);
            cornersSize_ = size();
        }
        return corners_;
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        // Everything drawn lies within the radius of an edge: a repaint well inside the panel (its
        // progress bar, a meter) leaves the outline's pixels as they are.
        const int reach = static_cast<int>(std::ceil(SoundPanel::radius)) + 1;
        if (!event->region().intersects(QRegion(rect()) -
                                        QRegion(rect().adjusted(reach, reach, -reach, -reach))))
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The rows inside draw square corners: the window colour outside the rounded edge hides them.
        painter.fillPath(corners(), Palette::window(parentWidget()));
        painter.setPen(QPen(Palette::hairline(parentWidget()), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), SoundPanel::radius - 0.5,
                                SoundPanel::radius - 0.5);
    }

private:
    QPainterPath corners_;
    QSize cornersSize_{-1, -1};
};

// An empty row of fixed height, named for the view that will fill it.
QWidget* place(QWidget* parent, const char* name, int height) {
    auto* w = new QWidget(parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setFixedHeight(height);
    return w;
}

// A place taken over whole by the view that fills it.
void fill(QWidget* place, QWidget* view) {
    auto* layout = new QHBoxLayout(place);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view);
}

} // namespace

// ---------------------------------------------------------------- SoundPanel

SoundPanel::SoundPanel(OskelModel& model, QWidget* parent)
    : QWidget(parent), fileRow_(new FileRow(model, this)), toolbarPlace_(place(this, "toolbarPlace", toolbarHeight)),
      soundArea_(new SoundArea(model, this)), overviewPlace_(place(this, "overviewPlace", overviewHeight)),
      transportPlace_(place(this, "transportPlace", transportHeight)),
      transport_(new TransportStrip(model, transportPlace_)), keys_(new PlaybackKeys(this)), model_(model),
      outline_(new PanelOutline(this)) {
    setObjectName(QStringLiteral("soundPanel"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(fileRow_);
    stack->addWidget(new Divider(this));
    stack->addWidget(toolbarPlace_);
    stack->addWidget(soundArea_);
    stack->addWidget(overviewPlace_);
    stack->addWidget(new Divider(this));
    stack->addWidget(transportPlace_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    toolbar_ = new SoundToolbar(model, false, toolbarPlace_);
    // The page decides the panel's width; the toolbar fits itself into it and never widens it.
    toolbar_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    fill(toolbarPlace_, toolbar_);
    fill(transportPlace_, transport_);
    overview_ = new OverviewStrip(model, overviewPlace_);
    fill(overviewPlace_, overview_);

    // The overview strip is dark in either appearance.
    overviewPlace_->setAutoFillBackground(true);
    auto darkOverview = [this] {
        const QPalette dark = Palette::qtPalette(SkinStore::shared().preference().skin, true);
        overviewPlace_->setPalette(dark);
        QPalette p = overviewPlace_->palette();
        p.setColor(QPalette::Window, dark.color(QPalette::Window));
        overviewPlace_->setPalette(p);
        setFocusRingGround(overviewPlace_, SoundLook::rulerBand());
        update();
    };
    followAppearance(this, darkOverview);
}

void SoundPanel::setSizes(double contentWidth, int soundHeight, bool compact) {
    recordKey_ = static_cast<int>(std::trunc(contentWidth));
    soundArea_->setSoundHeight(soundHeight);
    fileRow_->setCompact(compact);
    toolbar_->setCompact(compact);
    recordWidth();
}

void SoundPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::surface(this));
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

void SoundPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    outline_->setGeometry(rect());
    outline_->raise();
    recordWidth();
}

// The transport keys work only while the panel is on screen.
void SoundPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    keys_->start(model_);
}

void SoundPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    keys_->stop();
}

void SoundPanel::recordWidth() {
    // A resize of the window reaches the panel before the page learns the new content width: the record
    // is written once the event that caused it is done, with the width and key as they then stand.
    if (recordPending_) return;
    recordPending_ = true;
    QTimer::singleShot(0, this, [this] {
        recordPending_ = false;
        if (recordKey_ >= 0 && isVisible()) WorkspaceCapture::previewWidths()[recordKey_] = width();
    });
}

// ---------------------------------------------------------------- EnhancePage

EnhancePage::EnhancePage(OskelModel& model, QWidget* parent)
    : QWidget(parent), panel_(new SoundPanel(model, this)), settingsColumn_(new QWidget(this)),
      inspector_(new SoundInspector(model, settingsColumn_)), bottomBar_(new EnhanceBottomBar(model, this)) {
    settingsColumn_->setObjectName(QStringLiteral("settingsColumn"));
    auto* column = new QVBoxLayout(settingsColumn_);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(inspector_);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(16);
    auto* row = new QHBoxLayout;
    row->setSpacing(static_cast<int>(WindowLayout::columnSpacing));
    row->addWidget(panel_, 1, Qt::AlignTop);
    row->addWidget(settingsColumn_, 0, Qt::AlignTop);
    page->addLayout(row);
    page->addWidget(new Divider(this));
    page->addWidget(bottomBar_);
    setSizes(WindowLayout::minimumWidth - 2 * WindowLayout::sideMargin, WindowLayout::minimumWaveformHeight);
}

void EnhancePage::setInsights(QWidget* insights) {
    if (insights == insights_) return;
    delete insights_;
    insights_ = insights;
    if (insights_) layout()->addWidget(insights_);
}

bool EnhancePage::isCompact() const {
    return WindowLayout::isCompact(contentWidth_);
}

void EnhancePage::setSizes(double contentWidth, double soundHeight) {
    contentWidth_ = contentWidth;
    soundHeight_ = soundHeight;
    const bool compact = isCompact();
    settingsColumn_->setFixedWidth(static_cast<int>(WindowLayout::settingsColumnWidthFor(contentWidth)));
    panel_->setSizes(contentWidth, static_cast<int>(soundHeight), compact);
    inspector_->setCompact(compact);
    bottomBar_->setCompact(compact);
    // Settle the row now, so the panel already has its final width when the record is written.
    if (layout()) layout()->activate();
}

} // namespace oskel
