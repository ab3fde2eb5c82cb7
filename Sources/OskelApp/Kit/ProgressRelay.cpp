#include "Kit/ProgressRelay.hpp"

#include "Kit/GuiQueue.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <atomic>

namespace oskel {

namespace {
// At most one delivery per display frame: an idle GUI thread would otherwise wake for every report.
constexpr int coolDownMilliseconds = 16;
} // namespace

struct ProgressRelay::State : std::enable_shared_from_this<State> {
    QPointer<QObject> context; // read on the GUI thread only
    std::function<void(double)> onProgress;
    std::atomic<double> latest{0};
    std::atomic<std::uint64_t> version{0};
    // Set from the first report until the cool-down after a delivery ends; while set, reports only
    // store their value.
    std::atomic<bool> busy{false};
    std::uint64_t delivered = 0; // GUI thread only

    void report(double fraction) {
        latest.store(fraction);
        version.fetch_add(1);
        if (busy.exchange(true)) return; // a pending delivery or the cool-down's end picks it up
        postToGui([self = shared_from_this()] { self->deliver(); });
    }

    // GUI thread.
    void deliver() {
        delivered = version.load();
        const double value = latest.load();
        if (context) onProgress(value);
        QTimer::singleShot(coolDownMilliseconds, QCoreApplication::instance(),
                           [self = shared_from_this()] { self->coolDown(); });
    }

    void coolDown() {
        busy.store(false);
        // Reports that came during the cool-down found `busy` set and posted nothing.
        if (version.load() != delivered && !busy.exchange(true)) deliver();
    }
};

ProgressRelay::ProgressRelay(QObject* context, std::function<void(double)> onProgress)
    : state_(std::make_shared<State>()) {
    state_->context = context;
    state_->onProgress = std::move(onProgress);
}

void ProgressRelay::report(double fraction) const {
    state_->report(fraction);
}

Progress ProgressRelay::callback() const {
    return [state = state_](double fraction) { state->report(fraction); };
}

} // namespace oskel
