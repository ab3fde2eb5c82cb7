#include "ProgressRelay.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <atomic>

namespace oskel {

struct ProgressRelay::State {
    QPointer<QObject> context; // read on the GUI thread only
    std::function<void(double)> onProgress;
    std::atomic<double> latest{0};
    std::atomic<bool> posted{false};

    static void report(const std::shared_ptr<State>& state, double fraction) {
        state->latest.store(fraction);
        if (state->posted.exchange(true)) return; // the queued post will read this value
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [state] {
                // Cleared before reading, so a report racing with this call queues a new post.
                state->posted.store(false);
                const double value = state->latest.load();
                if (state->context) state->onProgress(value);
            },
            Qt::QueuedConnection);
    }
};

ProgressRelay::ProgressRelay(QObject* context, std::function<void(double)> onProgress)
    : state_(std::make_shared<State>()) {
    state_->context = context;
    state_->onProgress = std::move(onProgress);
}

void ProgressRelay::report(double fraction) const { State::report(state_, fraction); }

Progress ProgressRelay::callback() const {
    return [state = state_](double fraction) { State::report(state, fraction); };
}

} // namespace oskel
