/*
 * Installs a limit over an in-memory preference store and checks the byte limit the cleaned-sound
 * store then reports: the stored gigabyte choice when it is one, otherwise 2 GB. A later store
 * call must reach a thread that is reading the limit at the same time.
 */
#include "CleanedSoundLimit.hpp"
#include "CleanedSoundStore.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace oskel;

TEST(CleanedSoundLimit, TheStoreReadsTheStoredLimitAndEachNewChoiceFromAnyThread) {
    constexpr std::int64_t gigabyte = 1'000'000'000;
    struct Case {
        const char* name;
        std::optional<PrefValue> stored;
        std::int64_t bytes;
    };
    // Only some integers count: 5 is taken, but 3 is not a choice and 2^40 does not fit an int, so
    // both fall back to 2 GB, as an absent value and text do.
    const Case cases[] = {
        {"nothing stored", std::nullopt, 2 * gigabyte},
        {"five", PrefValue(5), 5 * gigabyte},
        {"not a choice", PrefValue(3), 2 * gigabyte},
        {"a text", PrefValue("10"), 2 * gigabyte},
        {"beyond an int", PrefValue(std::int64_t{1} << 40), 2 * gigabyte},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPrefStore defaults;
        if (c.stored) defaults.set(cleanedSoundLimitDefaultsKey, *c.stored);
        CleanedSoundLimit::install(defaults);
        EXPECT_EQ(CleanedSoundStore::maxBytes(), c.bytes);
    }

    // The cleanup worker asks while it saves; the Storage page changes the limit meanwhile.
    MemoryPrefStore defaults;
    CleanedSoundLimit::install(defaults);
    std::atomic<bool> sawTen{false};
    // Polls up to a million times and stops as soon as the new limit shows, so the test ends even
    // if it never does.
    std::thread worker([&] {
        for (int i = 0; i < 1'000'000 && !sawTen; ++i)
            sawTen = CleanedSoundStore::maxBytes() == 10 * gigabyte;
    });
    CleanedSoundLimit::store(defaults, 10);
    worker.join();
    EXPECT_TRUE(sawTen);
    EXPECT_EQ(defaults.get(cleanedSoundLimitDefaultsKey), PrefValue(10));
    // Empties the reader installed above before defaults goes out of scope.
    CleanedSoundStore::setLimitReader({});
}
