#pragma once

// The Storage settings page: how much disk the cleaned-sound cache takes against its limit, the limit
// itself, the cache folder, and clearing the Recent list together with the cache.

#include "Cache/CleanedSoundStore.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;

namespace oskel {

class OskelModel;
class SettingsRow;

// The cache's fill as a thin rounded bar in the accent, drawn alike in light and dark.
class StorageUsageBar : public QProgressBar {
    Q_OBJECT

public:
    explicit StorageUsageBar(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {200, 6}; }
    QSize minimumSizeHint() const override { return {20, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Made anew each time Storage is shown: its figures start at nothing and a 2 GB limit, and the first
// showing reads the real ones right after the first paint. The cache is read and trimmed on the GUI thread:
// it holds at most 50 files.
class StorageSettings : public QWidget {
    Q_OBJECT

public:
    explicit StorageSettings(OskelModel& model, QWidget* parent = nullptr);

    // Reads the stored limit (anything but a choice shows 2 GB; nothing is written back) and the cache's
    // usage (none under the workspace capture).
    void refresh();
    // Shows the limit; unless capturing, stores it and trims the cache to it at once.
    void setLimit(int gigabytes);

    CleanedSoundStore::Usage usage() const { return usage_; }
    int limitGB() const { return limitGB_; }
    bool confirmingClear() const { return confirmingClear_; }
    // How often refresh() ran on this page.
    int refreshes() const { return refreshes_; }

    // "1 recording", else the count and " recordings".
    static QString recordingsText(std::size_t count);
    // The cache's size " of " the limit's, in the reader's decimal separator.
    static QString usageText(std::int64_t bytes, int limitGB);

    QLabel* usageLabel() const { return usageLine_; }
    QLabel* filesLabel() const { return filesLine_; }
    QProgressBar* bar() const { return bar_; }
    QComboBox* limitPopup() const { return limit_; }
    QPushButton* showInFolderButton() const { return showInFolder_; }
    SettingsRow* recentRow() const { return recentRow_; }
    QPushButton* clearButton() const { return clear_; }
    // The open confirmation of "Clear Recent…", if any.
    QMessageBox* confirmation() const { return confirmation_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void modelChanged(int prop);
    void showFigures();
    void showRecent();
    void askToClear();

    OskelModel& model_;
    CleanedSoundStore::Usage usage_;
    int limitGB_ = CleanedSoundCachePolicy::defaultLimitGB;
    bool confirmingClear_ = false;
    int refreshes_ = 0;
    bool shownBefore_ = false;

    QLabel* usageLine_;
    QLabel* filesLine_;
    StorageUsageBar* bar_;
    QComboBox* limit_;
    QPushButton* showInFolder_;
    SettingsRow* recentRow_;
    QPushButton* clear_;
    QPointer<QMessageBox> confirmation_;
};

} // namespace oskel
