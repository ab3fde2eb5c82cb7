#include "Window/MainWindow.hpp"

#include "Kit/PaintHelpers.hpp"
#include "Window/OskelCommands.hpp"
#include "Window/RootView.hpp"

#include <QMenuBar>

namespace oskel {

MainWindow::MainWindow(OskelModel& model, UpdateController& updates, QWidget* parent)
    : QMainWindow(parent), root_(new RootView(model, updates, this)), commands_(nullptr) {
    limitPaintHelpers();
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Vantor"));
    setCentralWidget(root_);
    commands_ = new OskelCommands(model, updates, *this);
    resizeContent(QSize(1120, 800));
}

void MainWindow::resizeContent(QSize size) {
    resize(size.width(), size.height() + menuBar()->sizeHint().height());
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!shown_) {
        shown_ = true;
        emit firstShown();
    }
}

} // namespace oskel
