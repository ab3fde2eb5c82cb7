#pragma once

#include "Kit/GuiQueue.hpp"
#include "Values/Cancellation.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace oskel {

// Carries progress from a worker to the GUI thread: only the newest value waits, at most one
// post is queued at a time and deliveries come at most once a display frame (16 ms), so an engine
// reporting every audio frame costs the GUI a few calls a second. The first report arrives at once and
// the last value always arrives. Reports that arrive after `context` is gone are dropped.
// `Value` is what a worker reports: a fraction, or a value of its own that says which step the fraction
// belongs to (a batch row's stage).
template <class Value> class ProgressRelayOf {
public:
    ProgressRelayOf(QObject* context, std::function<void(Value)> onProgress)
        : state_(std::make_shared<State>()) {
        state_->context = context;
        state_->onProgress = std::move(onProgress);
    }

    // Any thread.
    void report(Value value) const { state_->report(std::move(value)); }
    // For a worker's progress callback (with fractions, the engines' `Progress`); keeps the relay's state
    // alive on its own.
    std::function<void(Value)> callback() const {
        return [state = state_](Value value) { state->report(std::move(value)); };
    }

private:
    // At most one delivery per display frame: an idle GUI thread would otherwise wake for every report.
    static constexpr int coolDownMilliseconds = 16;

    static constexpr bool fitsAnAtomic() {
        if constexpr (std::is_trivially_copyable_v<Value>)
            return std::atomic<Value>::is_always_lock_free;
        else
            return false;
    }

    struct State : std::enable_shared_from_this<State> {
        static constexpr bool lockFree = fitsAnAtomic();

        QPointer<QObject> context; // read on the GUI thread only
        std::function<void(Value)> onProgress;
        // The newest value: an atomic where the value fits one, else a copy taken under `latestLock`.
        std::conditional_t<lockFree, std::atomic<Value>, Value> latest{};
        std::mutex latestLock;
        std::atomic<std::uint64_t> version{0};
        // Set from the first report until the cool-down after a delivery ends; while set, reports only
        // store their value.
        std::atomic<bool> busy{false};
        std::uint64_t delivered = 0; // GUI thread only

        void store(Value value) {
            if constexpr (lockFree) {
                latest.store(value);
            } else {
                std::lock_guard lock(latestLock);
                latest = std::move(value);
            }
        }

        Value load() {
            if constexpr (lockFree) {
                return latest.load();
            } else {
                std::lock_guard lock(latestLock);
                return latest;
            }
        }

        void report(Value value) {
            store(std::move(value));
            version.fetch_add(1);
            if (busy.exchange(true)) return; // a pending delivery or the cool-down's end picks it up
            postToGui([self = this->shared_from_this()] { self->deliver(); });
        }

        // GUI thread.
        void deliver() {
            delivered = version.load();
            const Value value = load();
            if (context) onProgress(value);
            QTimer::singleShot(coolDownMilliseconds, QCoreApplication::instance(),
                               [self = this->shared_from_this()] { self->coolDown(); });
        }

        void coolDown() {
            busy.store(false);
            // Reports that came during the cool-down found `busy` set and posted nothing.
            if (version.load() != delivered && !busy.exchange(true)) deliver();
        }
    };

    std::shared_ptr<State> state_;
};

// The engines' fractions 0…1.
using ProgressRelay = ProgressRelayOf<double>;

} // namespace oskel
