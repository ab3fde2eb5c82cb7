#pragma once

#include "Values/Cancellation.hpp"

#include <QObject>
#include <functional>
#include <memory>

namespace oskel {

// Carries progress from a worker to the GUI thread: the newest fraction waits in an atomic, at most one
// post is queued at a time and deliveries come at most once a display frame (16 ms), so an engine
// reporting every audio frame costs the GUI a few calls a second. The first report arrives at once and
// the last value always arrives. Reports that arrive after `context` is gone are dropped.
class ProgressRelay {
public:
    ProgressRelay(QObject* context, std::function<void(double)> onProgress);

    // Any thread.
    void report(double fraction) const;
    // For the engines' progress callback; keeps the relay's state alive on its own.
    Progress callback() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace oskel
