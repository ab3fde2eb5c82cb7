#include "Language/ModelTimeout.hpp"

#include <condition_variable>
#include <mutex>

namespace oskel {

namespace {

class SteadyModelClock final : public ModelClock {
public:
    bool waitFor(std::chrono::nanoseconds limit, std::stop_token stop) override {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // Nothing notifies: the wait ends when the limit passes or the stop is requested.
        woken.wait_for(lock, stop, limit, [] { return false; });
        return !stop.stop_requested();
    }
};

} // namespace

ModelClock& ModelClock::steady() {
    static SteadyModelClock clock;
    return clock;
}

} // namespace oskel
