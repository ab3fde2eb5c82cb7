#pragma once

#include "Files/PrefStore.hpp"

namespace oskel {

// The cleaned-sound cache's size limit as the store reads it. The cleanup worker asks while it saves, off
// the GUI thread, so the stored integer is kept in an atomic rather than read from the preferences there.
namespace CleanedSoundLimit {

// The stored limit in gigabytes: 0 when absent or not an integer (the cache policy reads 0 as the default).
int read(const PrefStore& defaults);
// Reads the stored limit and installs the store's reader. At start-up.
void install(const PrefStore& defaults);
// The Storage page's choice: stored under the limit's key and read by the store from now on.
void store(PrefStore& defaults, int gigabytes);
// What the store reads now.
int current();

} // namespace CleanedSoundLimit
} // namespace oskel
