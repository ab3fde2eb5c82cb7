#pragma once

// How a worker job ends (its value, Cancelled or the exception it threw) and the words shown for a failure.

#include "Values/Cancellation.hpp"

#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace oskel {

// The words shown for a failure: an EngineError's own sentence, a fixed sentence for every other kind
// (never a raw what(), which may quote a path). Cancelled is never shown, so it has none.
std::string failureMessage(const std::exception_ptr& failure);

// What a worker job ends with: its value, Cancelled, or the exception it threw.
template <typename T> class Expected {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static Expected value(Value v) { return Expected(std::in_place_index<0>, std::move(v)); }
    static Expected cancelled() { return Expected(std::in_place_index<1>, Cancelled{}); }
    static Expected failure(std::exception_ptr e) { return Expected(std::in_place_index<2>, std::move(e)); }

    bool hasValue() const { return state_.index() == 0; }
    bool isCancelled() const { return state_.index() == 1; }
    bool isFailure() const { return state_.index() == 2; }

    // Only when hasValue().
    Value& operator*() { return std::get<0>(state_); }
    const Value& operator*() const { return std::get<0>(state_); }
    Value* operator->() { return &std::get<0>(state_); }

    // Only when isFailure().
    const std::exception_ptr& error() const { return std::get<2>(state_); }
    std::string errorMessage() const { return failureMessage(error()); }

private:
    template <std::size_t I, typename... A>
    explicit Expected(std::in_place_index_t<I> index, A&&... a) : state_(index, std::forward<A>(a)...) {}

    std::variant<Value, Cancelled, std::exception_ptr> state_;
};

// Runs work and keeps every way it can end; nothing escapes.
template <typename Work, typename... A> auto captureResult(Work& work, A&&... a) {
    using T = std::invoke_result_t<Work&, A...>;
    try {
        if constexpr (std::is_void_v<T>) {
            work(std::forward<A>(a)...);
            return Expected<T>::value({});
        } else {
            return Expected<T>::value(work(std::forward<A>(a)...));
        }
    } catch (const Cancelled&) {
        return Expected<T>::cancelled();
    } catch (...) {
        return Expected<T>::failure(std::current_exception());
    }
}

} // namespace oskel
