#pragma once

#include "Cancellation.hpp"

#include <QObject>

#include <functional>
#include <memory>

namespace oskel {

// Carries progress from a worker to the GUI thread: the newest fraction waits in an atomic and at most
// one post is queued at a time, so an engine reporting every frame costs the GUI one call per event-loop
// turn and the last value always arrives. Reports that arrive after `context` is gone are dropped.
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
