#pragma once

// The window's content: the page tabs, the current page in its scrolling column, the error banner over them
// and the file drop.

#include "Look/WorkspaceHeading.hpp"
#include "Model/ModelTypes.hpp"
#include "Window/ErrorToast.hpp"
#include "Window/SectionTabs.hpp"

#include <QSizeF>
#include <QWidget>
#include <algorithm>

class QScrollArea;
class QScrollBar;
class QVBoxLayout;

namespace oskel {

class OskelModel;
class UpdateController;

// The window's content: the page tabs, a divider, the scrolling page column with the current page, the
// error banner floating over the top, and the file drop.
class RootView : public QWidget {
    Q_OBJECT

public:
    // `updates` goes to the Settings page.
    RootView(OskelModel& model, UpdateController& updates, QWidget* parent = nullptr);

    // The content sizes the Enhance page is built for in a root view of `size`.
    struct EnhanceSizes {
        double contentWidth;
        double soundHeight;
    };
    static EnhanceSizes enhanceSizes(QSizeF size);
    static int columnMinimumHeight(int height) { return std::max(height - 60, 0); }

    // The current page's view, built anew on every page change.
    QWidget* page() const { return page_; }
    QWidget* pageColumn() const { return column_; }
    QScrollArea* scrollArea() const { return scroll_; }
    SectionTabs* tabs() const { return tabs_; }
    ErrorToast* toast() const { return toast_; }

    // A page's own view on the model: the Enhance page with its insights panel, the Settings page with
    // `updates` behind its Updates category (empty without one), every other page on the model alone.
    static QWidget* makePage(WorkspacePage page, OskelModel& model, UpdateController* updates = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void modelChanged(int prop);
    // Keeps the column as tall as the view at the present scroll position needs while the page swaps
    // some of its content for shorter content, until the user scrolls up, resizes the window or another
    // page shows.
    void holdScrollPosition();
    void scrolled(int value);
    void rebuildPage();
    void layOutPage();
    void placeToast();
    void placeScrollBar();

    OskelModel& model_;
    UpdateController& updates_;
    SectionTabs* tabs_;
    QScrollArea* scroll_;
    // Drawn over the page's right edge, so that a page taller than the window keeps its width.
    QScrollBar* overlayBar_;
    QWidget* column_;
    QVBoxLayout* columnLayout_;
    QWidget* page_ = nullptr;
    ErrorToast* toast_;
    int heldHeight_ = 0;
};

} // namespace oskel
