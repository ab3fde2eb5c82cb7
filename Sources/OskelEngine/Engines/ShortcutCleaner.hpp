#pragma once

// The work of `vantor clean`: one file cleaned and written beside it, without the window.

#include "Engines/CleanupJob.hpp"
#include "Sound/SoundSettings.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <sys/types.h>

namespace oskel {

// Cleans one file outside the window, for scripts: the cleanup job (reusing the cleaned-sound cache unless
// told not to), the shaping chain and the output, one after another on the calling thread, so separate runs
// scale with cores.
// Runs in many processes at once share only the cache, which needs no lock: its files are written under
// unique temporary names and renamed into place, and read whole, so two runs cleaning the same file with
// the same engine both run the engine and the later of their identical files stays.
namespace ShortcutCleaner {

// How bytes reach a file descriptor (::write's contract); replaceable for tests.
using WriteFunction = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

struct Options {
    CleanupJob::EngineRun engineRun;       // empty: the real engines
    WriteFunction write;                   // empty: ::write
    std::filesystem::path temporaryFolder; // empty: Paths::temporary()
    // Off for a private copy that is deleted after the run (standard input): an entry keyed on its path
    // could never be found again and would only push real entries out of the cache.
    bool usesCache = true;
    // The memory free for the run; empty: what the system reports (RoadBudget::availableBytes).
    std::function<std::optional<std::int64_t>()> availableMemory = {};
};

// Files of a run writing into a folder that were left there by a run that was killed ("." + the output's name
// + "." + a UUID + ".tmp", or the container's extension for a video) are removed by the next run writing
// there, once they are this old: a live run renames its file within moments of the last write.
inline constexpr std::chrono::hours leftoverAge{1};

// Removes such leftovers in `folder`: regular files of this user whose names match exactly.
void sweepLeftovers(const std::filesystem::path& folder);

// The engine a run uses in place of the one asked for, by engineThatRuns(): `apple` where it cannot be made
// becomes `pro`, and `pro` without an installed model becomes `clean`.
CleanupEngine engineFor(CleanupEngine wanted, const CleanupJob::EngineAvailability& availability);

// Writes the cleaned copy of `source` beside it (in the temporary folder when its folder cannot be
// written): "NAME (Vantor).wav", 24-bit 48 kHz mono, or for a video the same picture with the cleaned sound
// in its own container. Never replaces a file: a taken name, even one taken while this runs, gives the next
// numbered name. A recording whose road cannot fit in the free memory, or whose WAV would pass the format's
// size, is refused before anything heavy is done (EngineError::tooLongForMemory, or the WAV writer's
// couldNotExport). Returns the file written. Throws the loader's and the engines' EngineError, SaveError for
// the output, or Cancelled; a stop or failure leaves no output and no temporary file (a cleaned sound
// already cached stays cached).
std::filesystem::path clean(const std::filesystem::path& source, const std::filesystem::path& modelURL,
                            const SoundSettings& settings, std::stop_token stop = {},
                            const Options& options = {});

} // namespace ShortcutCleaner
} // namespace oskel
