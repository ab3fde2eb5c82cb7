#pragma once

// A self-updating updater for tests: its settings, its checks counted, and the delegate it was started
// with, so a test plays the events of an update cycle.

#include "Kit/Updater.hpp"

namespace oskel::test {

class FakeUpdater final : public Updater {
public:
    // What the updater holds.
    bool canCheck = true;
    bool checksAutomatically = false;
    bool downloadsAutomatically = false;
    std::optional<QDateTime> lastCheck;
    // Whether a written setting takes at once (and is reported), as a real updater's would.
    bool settingsTake = true;

    UpdaterDelegate* delegate = nullptr;
    int starts = 0;
    int userChecks = 0;
    int backgroundChecks = 0;
    std::vector<bool> checkWrites, downloadWrites;

    void start(UpdaterDelegate& d) override {
        ++starts;
        delegate = &d;
    }
    bool canCheckForUpdates() const override { return canCheck; }
    std::optional<QDateTime> lastCheckDate() const override { return lastCheck; }
    bool automaticallyChecks() const override { return checksAutomatically; }
    void setAutomaticallyChecks(bool on) override {
        checkWrites.push_back(on);
        if (settingsTake) report(checksAutomatically, on, &Updater::automaticallyChecksChanged);
    }
    bool automaticallyDownloads() const override { return downloadsAutomatically; }
    void setAutomaticallyDownloads(bool on) override {
        downloadWrites.push_back(on);
        if (settingsTake) report(downloadsAutomatically, on, &Updater::automaticallyDownloadsChanged);
    }
    void checkForUpdates() override { ++userChecks; }
    void checkInBackground() override { ++backgroundChecks; }
    bool selfUpdating() const override { return true; }

    // Changes a value the way the updater itself would, with its signal.
    void report(bool& field, bool value, void (Updater::*signal)()) {
        field = value;
        emit(this->*signal)();
    }
    void reportLastCheck(std::optional<QDateTime> date) {
        lastCheck = std::move(date);
        emit lastCheckDateChanged();
    }
    void reportCanCheck(bool on) {
        canCheck = on;
        emit canCheckForUpdatesChanged();
    }
};

} // namespace oskel::test
