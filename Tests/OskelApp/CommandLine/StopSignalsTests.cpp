// The stop signals' catcher: what it stops, and what it leaves to programs started while it lives.

#include "CommandLine/CommandLineActions.hpp"
#include "TestSupport.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace oskel;
using namespace std::chrono_literals;

namespace {

// The signal mask a program started now would hold, from its own status file.
unsigned long long childBlockedMask() {
    // The child runs sed on its own /proc/self/status, so the SigBlk line it prints is the signal
    // mask it inherited across fork and exec while the catcher was alive.
    const auto r = test::runCommand("sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status");
    // SigBlk is printed as a hexadecimal bitmask, hence base 16; std::stoull throws if the command
    // printed nothing parseable.
    return std::stoull(r.output, nullptr, 16);
}

// The kernel mask keeps signal n in bit n-1, so SIGINT (2) is 1 << 1 = 0x2.
constexpr unsigned long long bit(int signal) { return 1ULL << (signal - 1); }

} // namespace

TEST(StopSignals, EachStopsTheRunOnceAndTheProcessLivesOn) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::atomic<int> told{0};
        CommandLineActions::StopSignals stops([&](int caught) { told = caught; });
        ASSERT_EQ(::raise(signal), 0);
        // The callback need not have run when raise returns, so this polls for up to 3000 × 10 ms
        // = 30 s.
        for (int i = 0; i < 3000 && told == 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(told, signal);
        EXPECT_EQ(stops.signal(), signal);
        EXPECT_TRUE(stops.token().stop_requested());
    }
}

TEST(StopSignals, ProgramsStartedMeanwhileGetTheSignalsAsUsualAndTheOldHandlingComesBack) {
    const unsigned long long stopBits = bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP);
    struct sigaction before {};
    // The handler in place before the catcher, which the end of the test expects back.
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    {
        CommandLineActions::StopSignals stops;
        EXPECT_EQ(childBlockedMask() & stopBits, 0U) << "a browser opened from a link would ignore SIGTERM";
        struct sigaction during {};
        ASSERT_EQ(::sigaction(SIGTERM, nullptr, &during), 0);
        EXPECT_NE(during.sa_handler, before.sa_handler);
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // Leaving the scope must not leave the three signals blocked for later children either.
    EXPECT_EQ(childBlockedMask() & stopBits, 0U);
}
