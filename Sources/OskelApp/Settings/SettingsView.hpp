#pragma once

// The Settings page: its heading, the sidebar of categories and the chosen category's page.

#include "Model/ModelTypes.hpp"

#include <QAbstractButton>
#include <QWidget>
#include <vector>

class QVBoxLayout;

namespace oskel {

class OskelModel;
class UpdateController;

// One category of the sidebar: its symbol and title on a rounded row, the whole row clickable; the selected
// row is filled with the surface colour, in the accent, and reports itself checked.
class SettingsSidebarRow : public QAbstractButton {
    Q_OBJECT

public:
    SettingsSidebarRow(SettingsCategory category, QWidget* parent = nullptr);

    SettingsCategory category() const { return category_; }
    QString symbol() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    // A click never flips the row itself: the model's category decides which row is checked.
    void nextCheckState() override {}

private:
    SettingsCategory category_;
};

// The Settings page: heading, sidebar and the selected category's page, built anew whenever the model's
// category changes.
class SettingsWorkspace : public QWidget {
    Q_OBJECT

public:
    // `updates` is kept for the Updates page; none in views built without the application.
    explicit SettingsWorkspace(OskelModel& model, UpdateController* updates = nullptr,
                               QWidget* parent = nullptr);

    const std::vector<SettingsSidebarRow*>& sidebar() const { return rows_; }
    // The selected category's page.
    QWidget* detail() const { return detail_; }
    UpdateController* updates() const { return updates_; }

    // The page of `category`; an empty column for the categories built later.
    static QWidget* makeDetail(SettingsCategory category, OskelModel& model, UpdateController* updates);

private:
    void modelChanged(int prop);
    void showCategory();

    OskelModel& model_;
    UpdateController* updates_;
    std::vector<SettingsSidebarRow*> rows_;
    QVBoxLayout* column_;
    QWidget* detail_ = nullptr;
};

} // namespace oskel
