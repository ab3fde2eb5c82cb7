#pragma once

// The limit of a wait for real work, for every test program.

#include <chrono>

namespace oskel::test {

// How long a test waits for real work: a model run, a transcription, a clean, an export, a program it
// started. Only a hang guard: such work takes minutes under the sanitizers on two busy cores, and a limit
// it can reach fails a right result by the clock. Below CTest's 900 s, so the failure names what hung.
inline constexpr std::chrono::milliseconds workWait{600'000};

// How long a test waits for a window it started to quit. The program bounds its own wait for its work (four
// seconds, then it ends without it); beyond that this is only a hang guard for two busy cores under the
// sanitizers.
inline constexpr std::chrono::milliseconds quitBound{60'000};

} // namespace oskel::test
