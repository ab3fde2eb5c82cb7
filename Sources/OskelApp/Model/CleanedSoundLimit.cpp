/*
 * Keeps the cleaned-sound cache limit in a process-wide atomic so the store's reader can read it
 * off the GUI thread without touching preferences. read parses the preference, install seeds the
 * atomic and hands the store a reader, and store writes both the preference and the atomic.
 */
#include "Model/CleanedSoundLimit.hpp"

#include "Cache/CleanedSoundStore.hpp"
#include "Files/AppPreferences.hpp"

#include <atomic>
#include <limits>

namespace oskel::CleanedSoundLimit {

namespace {

// The limit is a lone integer with no other data published alongside it, so relaxed loads and
// stores are enough. It reads 0 until install runs.
std::atomic<int> limit{0};

} // namespace

int read(const PrefStore& defaults) {
    const auto value = defaults.get(cleanedSoundLimitDefaultsKey);
    const auto number = value ? value->integer() : std::nullopt;
    // The cache policy maps anything but its own choices to the default.
    if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(*number);
}

void install(const PrefStore& defaults) {
    limit.store(read(defaults), std::memory_order_relaxed);
    CleanedSoundStore::setLimitReader([] { return limit.load(std::memory_order_relaxed); });
}

void store(PrefStore& defaults, int gigabytes) {
    defaults.set(cleanedSoundLimitDefaultsKey, gigabytes);
    // The installed reader loads this atomic, so the new limit takes effect without calling
    // install again.
    limit.store(gigabytes, std::memory_order_relaxed);
}

int current() {
    return limit.load(std::memory_order_relaxed);
}

} // namespace oskel::CleanedSoundLimit
