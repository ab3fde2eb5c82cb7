#pragma once

#include "Look/SharedLook.hpp"
#include "Model/ModelTypes.hpp"

#include <QAbstractButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <map>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace oskel {

class OskelModel;

// A page's title over its subtitle; the subtitle wraps onto as many lines as it needs.
class WorkspaceHeading : public QWidget {
    Q_OBJECT

public:
    WorkspaceHeading(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    QString title() const;
    QString subtitle() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    QLabel* title_;
    QLabel* subtitle_;
};

// The error banner: the model's message with a dismiss button on a floating card. Its owner places it.
class ErrorToast : public QWidget {
    Q_OBJECT

public:
    // Room around the card for its shadow.
    static constexpr int shadow = 8;

    explicit ErrorToast(OskelModel& model, QWidget* parent = nullptr);

    QString message() const;
    QToolButton* dismissButton() const { return dismiss_; }
    QLabel* messageLabel() const { return message_; }
    // The card's size for `available` width (shadow included): as wide as the message needs, no wider.
    QSize sizeFor(int available) const;

signals:
    void messageChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    OskelModel& model_;
    QLabel* symbol_;
    QLabel* message_;
    QToolButton* dismiss_;
};

// One page tab: its title on a surface-coloured rounded rectangle while it is the current page.
class PageTab : public QAbstractButton {
    Q_OBJECT

public:
    PageTab(WorkspacePage page, QWidget* parent = nullptr);

    WorkspacePage page() const { return page_; }
    bool isCurrent() const { return current_; }
    void setCurrent(bool current);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    WorkspacePage page_;
    bool current_ = false;
};

// The bar of page tabs under the window's title; dragging an empty part of it moves the window.
class SectionTabs : public WindowDragArea {
    Q_OBJECT

public:
    explicit SectionTabs(OskelModel& model, QWidget* parent = nullptr);

    PageTab* tab(WorkspacePage page) const { return tabs_.at(page); }
    void refresh();

private:
    OskelModel& model_;
    std::map<WorkspacePage, PageTab*> tabs_;
};

// The window's content: the page tabs, a divider, the scrolling page column with the current page, the
// error banner floating over the top, and the file drop.
class RootView : public QWidget {
    Q_OBJECT

public:
    explicit RootView(OskelModel& model, QWidget* parent = nullptr);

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

    // A page's own view: the heading of a page not built yet, with the title and subtitle it will carry.
    static QWidget* makePage(WorkspacePage page, OskelModel& model);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void modelChanged(int prop);
    void rebuildPage();
    void layOutPage();
    void placeToast();

    OskelModel& model_;
    SectionTabs* tabs_;
    QScrollArea* scroll_;
    QWidget* column_;
    QVBoxLayout* columnLayout_;
    QWidget* page_ = nullptr;
    ErrorToast* toast_;
};

} // namespace oskel
