#pragma once

#include <span>
#include <stop_token>
#include <vector>

namespace oskel {

// Turns down a room's late reflections in mono 48 kHz sound: per frequency, each short-time spectrum value is
// predicted from the same frequency's values three to seven frames earlier (weighted prediction error, two
// reweighting passes); what the prediction explains is lowered, never below 0.4 of the value. Works in blocks
// of 4 s with 0.5 s of context on each side, cross-faded where blocks meet.
namespace RoomReducer {

inline constexpr int transformLength = 960; // 20 ms
inline constexpr int hop = 480;
inline constexpr int bins = 481;
inline constexpr std::size_t block = 192'000;  // 4 s
inline constexpr std::size_t context = 24'000; // 0.5 s on each side
inline constexpr std::size_t shortestInput = 4'800;

// Same length as the input. amount 0...1 blends from the input to the fully processed sound; an amount not
// above 0 or an input shorter than 0.1 s comes back unchanged. Checks for cancellation before each block and
// every 24 frequency bins (throws Cancelled); throws EngineError::couldNotStart when no transform can be
// made.
std::vector<float> reduce(std::span<const float> samples, float amount, std::stop_token stop = {});

namespace detail {
// One segment fully processed, same length (at least 2,881 samples for a prediction to run).
std::vector<float> window(std::span<const float> segment, std::stop_token stop = {});
// The analysis and synthesis window: w[n]^2 + w[n + 480]^2 = 1.
const std::vector<float>& analysisWindow();
// Whether the AVX2/FMA statistics are available; tests switch to the plain ones to check them on machines
// that have AVX2 (not thread-safe: set before runs).
bool haveAvx2Fma();
void useAvx2(bool enabled);
// Whether the AVX-512 copy (used while AVX2 is on) is available; tests switch it off the same way.
bool haveAvx512();
void useAvx512(bool enabled);
} // namespace detail

} // namespace RoomReducer

} // namespace oskel
