/*
 * Checks that CleanedSoundStore takes its size limit from the preference installed through
 * CleanedSoundLimit. A missing value reads as 2 GB, and stored integers 5 and 10 read as that many
 * gigabytes. The values 3 and 2^40, and the text "10", fall back to 2 GB. The test then stores 10
 * while another thread polls maxBytes, so the installed reader must see the new choice without
 * being installed again.
 */
#include "Cache/CleanedSoundStore.hpp"
#include "Model/CleanedSoundLimit.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace oskel;

TEST(CleanedSoundLimit, TheStoreReadsTheStoredLimitAndEachNewChoiceFromAnyThread) {
    constexpr std::int64_t gigabyte = 1'000'000'000;
    {
        MemoryPrefStore nothing;
        CleanedSoundLimit::install(nothing);
        EXPECT_EQ(CleanedSoundStore::maxBytes(), 2 * gigabyte);
    }
    // Integers as stored; anything but a choice reads as the default.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {5, 5 * gigabyte}, {10, 10 * gigabyte}, {3, 2 * gigabyte}, {std::int64_t{1} << 40, 2 * gigabyte}};
    for (const auto& [stored, bytes] : cases) {
        MemoryPrefStore defaults;
        defaults.set(cleanedSoundLimitDefaultsKey, stored);
        CleanedSoundLimit::install(defaults);
        EXPECT_EQ(CleanedSoundStore::maxBytes(), bytes) << stored;
    }
    {
        MemoryPrefStore text;
        // The digits stored as a string are not an integer choice, so they read as the default.
        text.set(cleanedSoundLimitDefaultsKey, std::string("10"));
        CleanedSoundLimit::install(text);
        EXPECT_EQ(CleanedSoundStore::maxBytes(), 2 * gigabyte);
    }

    // The cleanup worker asks while it saves; the Storage page changes the limit meanwhile.
    MemoryPrefStore defaults;
    CleanedSoundLimit::install(defaults);
    std::atomic<bool> sawTen{false};
    std::thread worker([&] {
        for (int i = 0; i < 1'000'000 && !sawTen; ++i)
            sawTen = CleanedSoundStore::maxBytes() == 10 * gigabyte;
    });
    // store writes the preference; the worker stops at its first 10 GB read or after a million
    // reads.
    CleanedSoundLimit::store(defaults, 10);
    worker.join();
    EXPECT_TRUE(sawTen);
    EXPECT_EQ(defaults.get(cleanedSoundLimitDefaultsKey), PrefValue(10));
    // An empty reader is set before the local `defaults` store goes out of scope.
    CleanedSoundStore::setLimitReader({});
}
