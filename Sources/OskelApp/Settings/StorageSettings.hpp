#pragma once

// The Storage settings page: how much disk the cleaned-sound cache takes against its limit, the limit
// itself, the cache folder, and clearing the Recent list together with the cache.

#include "Cache/CleanedSoundStore.hpp"
#include "Kit/Jobs.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>
#include <functional>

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
// showing reads the real ones right after the first paint. The cache is listed and trimmed by a worker job
// (deleting a few gigabytes can take the kernel a tenth of a second); only the newest job's figures are
// shown, and a job outliving the page touches nothing of it.
class StorageSettings : public QWidget {
    Q_OBJECT

public:
    // How the page's jobs read the cache's figures.
    using UsageReader = std::function<CleanedSoundStore::Usage()>;

    explicit StorageSettings(OskelModel& model, QWidget* parent = nullptr);

    // Reads the stored limit at once (anything but a choice shows 2 GB; nothing is written back), then the
    // cache's usage in a job (none under the workspace capture).
    void refresh();
    // Shows the limit; unless capturing, stores it, then trims the cache to it and reads the usage in a job.
    void setLimit(int gigabytes);

    // cacheUsage unless replaced; called off the GUI thread, so it must hold no page.
    void setUsageReader(UsageReader reader);
    // What the page shows of the disk: the cleaned-sound cache, plus the bytes of the speech model's
    // unpacked copy, which is cached data too but no recording.
    static CleanedSoundStore::Usage cacheUsage();

    CleanedSoundStore::Usage usage() const { return usage_; }
    int limitGB() const { return limitGB_; }
    bool confirmingClear() const { return confirmingClear_; }
    // How often refresh() ran on this page.
    int refreshes() const { return refreshes_; }
    // Whether the figures of the latest refresh or limit change are still being read.
    bool reading() const { return reading_; }

    // "1 recording", else the count and " recordings".
    static QString recordingsText(std::size_t count);
    // What the cache holds: recordingsText, and " and the speech model (81 MB)" while its copy is there.
    static QString filesText(std::size_t recordings, std::int64_t speechModelBytes);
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
    // Runs `trim` (if set) and then the usage reading in a job; its figures are shown unless a newer job
    // started meanwhile.
    void readUsage(std::function<void()> trim);

    OskelModel& model_;
    CleanedSoundStore::Usage usage_;
    int limitGB_ = CleanedSoundCachePolicy::defaultLimitGB;
    bool confirmingClear_ = false;
    int refreshes_ = 0;
    bool shownBefore_ = false;
    bool reading_ = false;
    Generation generation_ = 0;
    UsageReader usageReader_ = cacheUsage;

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
