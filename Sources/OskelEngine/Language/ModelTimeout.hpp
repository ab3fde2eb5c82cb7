#pragma once

// One language-model request against a time limit: the request runs on the calling thread while a timer
// thread waits out the limit; whichever ends first decides the outcome, and the other's is dropped.

#include <atomic>
#include <chrono>
#include <exception>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace oskel {

// The limit passed before the request ended. No message of its own: every caller says what it means.
struct ModelTimeout : std::exception {
    const char* what() const noexcept override { return "ModelTimeout"; }
};

// The clock the time limit is measured on; tests put one of their own in its place.
class ModelClock {
public:
    virtual ~ModelClock() = default;
    // True once `limit` has passed; false as soon as `stop` is requested.
    virtual bool waitFor(std::chrono::nanoseconds limit, std::stop_token stop) = 0;
    // The steady clock.
    static ModelClock& steady();
};

// Runs operation(token) on the calling thread. The token is requested when the limit passes or when `quit`
// is (the application quitting); the caller's own stop is deliberately not passed, so cancelling the caller
// neither cancels the request nor ends the wait. Gives the operation's value or rethrows its error when it
// ends first, and throws ModelTimeout when the limit passes first, even if a value arrives later.
// The operation must end soon after its token is requested. No retry, no log.
template <typename Operation>
std::invoke_result_t<Operation, std::stop_token> withModelTimeout(std::chrono::nanoseconds limit,
                                                                  Operation&& operation, std::stop_token quit,
                                                                  ModelClock& clock = ModelClock::steady()) {
    enum Decision : int { undecided, operationFirst, limitFirst };
    std::atomic<int> decision{undecided};
    std::stop_source request;
    std::stop_callback onQuit(quit, [&request] { request.request_stop(); });
    std::jthread timer([&](std::stop_token timerStop) {
        if (!clock.waitFor(limit, timerStop)) return;
        int expected = undecided;
        if (decision.compare_exchange_strong(expected, limitFirst)) request.request_stop();
    });
    // True when the operation ended before the limit passed.
    auto operationWon = [&] {
        int expected = undecided;
        const bool won = decision.compare_exchange_strong(expected, operationFirst);
        timer.request_stop();
        timer.join();
        return won;
    };

    std::exception_ptr error;
    if constexpr (std::is_void_v<std::invoke_result_t<Operation, std::stop_token>>) {
        try {
            std::forward<Operation>(operation)(request.get_token());
        } catch (...) {
            error = std::current_exception();
        }
        if (!operationWon()) throw ModelTimeout{};
        if (error) std::rethrow_exception(error);
    } else {
        try {
            auto value = std::forward<Operation>(operation)(request.get_token());
            if (!operationWon()) throw ModelTimeout{};
            return value;
        } catch (const ModelTimeout&) {
            if (decision.load() == limitFirst) throw;
            error = std::current_exception(); // the operation's own ModelTimeout
        } catch (...) {
            error = std::current_exception();
        }
        if (!operationWon()) throw ModelTimeout{};
        std::rethrow_exception(error);
    }
}

} // namespace oskel
