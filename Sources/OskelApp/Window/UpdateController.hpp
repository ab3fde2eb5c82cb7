#pragma once

#include <QObject>

namespace oskel {

class OskelModel;

// The application's updater. Nothing is checked or contacted yet: it can never check, and start() and
// a check request do nothing.
class UpdateController final : public QObject {
    Q_OBJECT

public:
    explicit UpdateController(OskelModel& model, QObject* parent = nullptr);

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    bool started() const { return started_; }

    void start();
    // The "Check for Updates…" command: nothing before start(), and nothing while no updater exists.
    void checkForUpdates();

signals:
    void changed();

private:
    OskelModel& model_;
    bool canCheckForUpdates_ = false;
    bool started_ = false;
};

} // namespace oskel
