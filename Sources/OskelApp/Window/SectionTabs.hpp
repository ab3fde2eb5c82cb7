#pragma once

// The page tabs under the window's title: one tab per page and the bar that holds them.

#include "Look/RowTab.hpp"
#include "Look/SharedLook.hpp"
#include "Model/ModelTypes.hpp"

#include <map>

namespace oskel {

class AppearanceButton;
class OskelModel;

// One page tab: its title on a surface-coloured rounded rectangle while it is the current page. The
// keyboard walks the row of them (RowTab).
class PageTab : public RowTab {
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
    AppearanceButton* appearanceButton() const { return appearance_; }
    void refresh();

private:
    OskelModel& model_;
    std::map<WorkspacePage, PageTab*> tabs_;
    AppearanceButton* appearance_ = nullptr;
};

} // namespace oskel
