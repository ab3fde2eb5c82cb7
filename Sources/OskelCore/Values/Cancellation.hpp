#pragma once

#include <exception>
#include <functional>
#include <stop_token>

namespace oskel {

// Progress as a fraction 0...1; may be empty. Called from whatever thread does the work.
using Progress = std::function<void(double)>;

inline void report(const Progress& progress, double fraction) {
    if (progress) progress(fraction);
}

// Cooperative cancellation. Never shown to the user: callers end silently.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "Cancelled"; }
};

inline void checkCancelled(const std::stop_token& token) {
    if (token.stop_requested()) throw Cancelled{};
}

} // namespace oskel
