#include "Window/MainWindow.hpp"

#include "Kit/PaintHelpers.hpp"
#include "View/WindowLayout.hpp"
#include "Window/OskelCommands.hpp"
#include "Window/RootView.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>
#include <QWindow>

namespace oskel {

namespace {

// What a desktop's title bar takes, about, while the desktop hasn't said what it draws (under X11, until
// the window is mapped).
constexpr int guessedTitleBar = 38;

WindowLayout::ScreenRect screenRect(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

} // namespace

MainWindow::MainWindow(OskelModel& model, UpdateController& updates, QWidget* parent)
    : QMainWindow(parent), root_(new RootView(model, updates, this)), commands_(nullptr) {
    limitPaintHelpers();
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Vantor"));
    setCentralWidget(root_);
    commands_ = new OskelCommands(model, updates, *this);
    resizeContent(QSize(WindowLayout::defaultWidth, WindowLayout::defaultHeight));
    // The window's first focus is the content, not the first page button: Space plays there, and Tab goes
    // on to the page buttons.
    root_->setFocus();
}

void MainWindow::resizeContent(QSize size) {
    resize(size.width(), size.height() + menuBar()->sizeHint().height());
}

QMargins MainWindow::expectedFrame() const {
    if (const QWindow* handle = windowHandle(); handle && !handle->frameMargins().isNull())
        return handle->frameMargins();
    return {0, guessedTitleBar, 0, 0};
}

void MainWindow::fitToScreen(bool centre) {
    // A maximised or full-screen window is the desktop's to size.
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    // The native window first: the frame the desktop draws around it comes with it, where known so early.
    create();
    const QRect inside = geometry();
    QScreen* screen = QGuiApplication::screenAt(centre ? QCursor::pos() : inside.center());
    if (!screen) screen = this->screen();
    if (!screen) return;
    const QMargins frame = expectedFrame();
    frameGuessed_ = windowHandle() && windowHandle()->frameMargins().isNull();
    const WindowLayout::FrameMargins margins{frame.left(), frame.top(), frame.right(), frame.bottom()};
    const WindowLayout::ScreenRect available = screenRect(screen->availableGeometry());
    const int menu = menuBar()->sizeHint().height();
    const int minimumWidth = static_cast<int>(WindowLayout::minimumWidth);
    const int minimumHeight = static_cast<int>(WindowLayout::minimumHeight);
    WindowLayout::ScreenRect fitted =
        WindowLayout::fitWindow(screenRect(inside), available, margins, minimumWidth, minimumHeight + menu);
    if (centre) fitted = WindowLayout::centreWindow(fitted, available, margins);
    // The content's minimum gives way only to a screen smaller than it.
    root_->setMinimumSize(std::min(minimumWidth, fitted.width),
                          std::min(minimumHeight, fitted.height - menu));
    if (layout()) layout()->activate();
    const QRect wanted(fitted.x, fitted.y, fitted.width, fitted.height);
    if (wanted != inside) setGeometry(wanted);
}

bool MainWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    // Once the desktop has framed the window (it moves it as it does), the window is fitted again to
    // the frame it really has.
    if (frameGuessed_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
        windowHandle() && !windowHandle()->frameMargins().isNull()) {
        frameGuessed_ = false;
        QMetaObject::invokeMethod(
            this, [this] { fitToScreen(false); }, Qt::QueuedConnection);
    }
    return handled;
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!shown_) {
        shown_ = true;
        emit firstShown();
    }
}

} // namespace oskel
