// The allocator settings the program's front restarts a transcription with.

#include "CommandLine/CommandLineActions.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace oskel {
namespace {

// A transcription restarts with the allocator's huge-page and heap settings after the caller's own, any
// other run with huge pages alone; a command's usage error doesn't, and settings already chosen (by the
// caller, or by the restart itself) are never restarted again.
TEST(CommandLineArguments, EveryRunRestartsWithHugePagesAndATranscriptionWithItsHeap) {
    using Args = std::vector<std::string>;
    const std::string ours =
        "glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:glibc.malloc.top_pad=33554432";
    struct Case {
        Args arguments;
        const char* current;
        std::optional<std::string> restart;
    };
    const std::vector<Case> cases = {
        {{"transcribe", "talk.wav"}, nullptr, ours},
        {{"transcribe", "-", "--name", "a.wav"}, "", ours},
        {{"transcribe", "talk.wav"}, "glibc.pthread.rseq=0", "glibc.pthread.rseq=0:" + ours},
        {{"transcribe", "talk.wav"}, "glibc.malloc.hugetlb=0", std::nullopt},
        {{"transcribe", "talk.wav"}, "glibc.malloc.top_pad=0:glibc.pthread.rseq=0", std::nullopt},
        {{"transcribe", "talk.wav"}, ours.c_str(), std::nullopt},
        {{"transcribe"}, nullptr, std::nullopt},
        {{"transcribe", "a.wav", "--style", "light"}, nullptr, std::nullopt},
        {{"clean", "talk.wav"}, nullptr, "glibc.malloc.hugetlb=1"},
        {{"clean", "talk.wav", "--style", "studio"},
         "glibc.pthread.rseq=0",
         "glibc.pthread.rseq=0:glibc.malloc.hugetlb=1"},
        {{"clean", "talk.wav"}, "glibc.malloc.hugetlb=1", std::nullopt},
        {{"clean", "talk.wav"}, "glibc.malloc.mmap_threshold=65536", std::nullopt},
        {{"clean"}, nullptr, std::nullopt},
        {{"open", "talk.wav"}, nullptr, "glibc.malloc.hugetlb=1"},
        {{"open"}, nullptr, std::nullopt},
        {{"talk.wav"}, nullptr, "glibc.malloc.hugetlb=1"},
        {{"talk.wav", "other.m4a"}, "glibc.malloc.top_pad=0", std::nullopt},
        {{"--self-test"}, nullptr, "glibc.malloc.hugetlb=1"},
        {{}, nullptr, "glibc.malloc.hugetlb=1"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments)
            shown += a + " ";
        EXPECT_EQ(CommandLineActions::memoryTunables(c.arguments, c.current), c.restart)
            << shown << "with " << (c.current ? c.current : "(unset)");
    }
}

} // namespace
} // namespace oskel
