#pragma once

// The commands `vantor clean`, `vantor transcribe` and `vantor open` as the program runs them once the usage
// checks are past: the runs themselves, the file handed to the window, and the stop on a signal.

#include "CommandLineUsage.hpp"
#include "Engines/CleanupJob.hpp"
#include "Engines/ShortcutCleaner.hpp"
#include "Files/PrefStore.hpp"
#include "Sound/SoundSettings.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace oskel {

// "Natural", "Studio", "Light touch", "My current settings".
std::string_view title(CleanStyle style);

// `vantor clean FILE` and `vantor transcribe FILE`: one file, one answer on standard output, one line on
// standard error when it fails, no window, display or session bus. `vantor open FILE` hands its file to the
// window; only its preparation lives here.
namespace CommandLineActions {

inline constexpr std::string_view cleanTitle = "Clean Audio File";
inline constexpr std::string_view transcribeTitle = "Transcribe Recording";
inline constexpr std::string_view openTitle = "Open in Vantor";
inline constexpr std::string_view noDisplayText = "Vantor can't open its window: no display was found.";
inline constexpr std::string_view styleTitle = "Cleanup style";
// What standard input is called when --name does not say.
inline constexpr std::string_view standardInputName = "Recording.m4a";
// Under the temporary folder, this user's own folder ("VantorShortcutFiles-<uid>", 0700, checked to be ours;
// when another user holds the name, the cache folder's "ShortcutFiles"), holding one private folder per run
// that reads standard input, each with a record of its copy's name (and, until the copy is kept for the
// window, the run's process) beside it. When the next run makes its own, the copies of runs whose process has
// ended, and those kept for the window an hour and more ago, are swept by their recorded names; a folder
// holding anything else stays.
inline constexpr std::string_view standardInputFolder = "VantorShortcutFiles";
std::filesystem::path standardInputFolderIn(const std::filesystem::path& temporary);

// The settings a style cleans with; `current` decodes the stored settings (absent or undecodable: Natural).
SoundSettings settingsFor(CleanStyle style, const PrefStore& preferences);

// The words a script reads for a failure (never empty, one line).
std::string failureLine(const std::exception_ptr& failure);
// The same for a run on `file`, named as the user gave it (empty: standard input without --name): a file that
// couldn't be opened is told by its name and the reason, "vantor: “nosuch.wav” couldn't be opened: no such
// file.".
std::string failureLine(const std::exception_ptr& failure, std::string_view file);

// The free space a copy of standard input leaves on a disk of `total` bytes, for the cleaned file and all
// else: a twentieth of the disk, at least 256 MB (a quarter of a disk smaller than 1 GB) and at most 4 GB.
std::int64_t diskMargin(std::int64_t total);
// Whether a copy may write its next SoundCheck::roomStep bytes with `free` bytes left and the margin kept.
bool copyMayGoOn(std::int64_t free, std::int64_t total);

// What a run needs from its process; tests replace parts of it.
struct Context {
    int input = 0, output = 1, error = 2;
    std::stop_token stop;
    std::function<int()> stopSignal;               // the signal that asked for the stop (0: none known)
    std::function<bool(int fd)> isTerminal;        // empty: isatty
    std::filesystem::path preferencesFile;         // empty: Paths::preferencesFile()
    std::filesystem::path temporaryFolder;         // empty: Paths::temporary()
    std::optional<std::filesystem::path> modelURL; // unset: ModelLocator in the installed bundle
    std::optional<CleanupJob::EngineAvailability> engines; // unset: what this computer has
    ShortcutCleaner::Options cleaner;
    std::function<std::string()> localeName; // empty: the system's ("en_GB")
    // Whether `vantor open` can show its file: a display, or a window already running. Empty: asks both.
    std::function<bool()> windowReachable;
};

// Runs a parsed request; the process's exit status: 0, 1 (failed, one line on standard error), 2 (usage),
// 128 + the signal that stopped it. A cleaned file whose name cannot be written out is removed again.
int perform(const Request& request, Context& context);

// The file `vantor open` hands over: FILE made absolute, or a kept copy of standard input (`copied`).
struct OpenTarget {
    std::filesystem::path file;
    bool copied = false;
};

// Before any window: FILE checked as `clean` checks it (one of a kind the window refuses by name is left to
// the window), or a copy of standard input for "-", made to stay for the window to open, once it is known
// that a display or a running window can show it. The target, or the status the process ends with (2:
// standard input is a terminal, 1: no window can show it, or the file or copy failed, 128 + signal).
std::variant<OpenTarget, int> openTarget(const Request& request, Context& context);
// The same for the process's arguments (the command first), usage errors included.
std::variant<OpenTarget, int> openTarget(const std::vector<std::string>& arguments);
// Removes a copy no window took, with its run folder.
void discard(const OpenTarget& target);

// `vantor open` without a running window: the window starts as a process of its own (a session of its own,
// standard input and output on /dev/null), given `target`'s file, and this returns once it holds it: 0, or,
// when it ended before, its status (its own line on standard error), a copy of standard input discarded.
int startWindow(const OpenTarget& target, const char* program = "/proc/self/exe");
// In the window started so: the channel to tell the starting run, taken from the environment (and removed
// from it, so nothing the window starts inherits it); none in any other start.
std::optional<int> handOverChannel();
// Tells the starting run the window holds its file; from then on the window writes nothing to the standard
// error it shared with it, so a reader of that run's output sees its end.
void handedOver(int channel);

// Whether Qt can show a window here: a display server is named, or QT_QPA_PLATFORM names a platform that
// needs none (offscreen, a frame buffer, VNC).
bool displayAvailable();
// Whether a window of this user listens on the instance socket.
bool windowAnswers();

// Stops a run on SIGINT, SIGTERM or SIGHUP: catches them (programs started meanwhile still get them as
// usual), and one thread of its own requests the stop, then calls `onSignal` (when given) with the signal, on
// that thread. One at a time; the signals' earlier handling is restored when it goes.
class StopSignals {
public:
    explicit StopSignals(std::function<void(int signal)> onSignal = {});
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    int signal() const { return signal_.load(); }

private:
    std::stop_source source_;
    std::atomic<int> signal_{0};
    std::function<void(int)> onSignal_;
    int signals_ = -1, caught_ = -1, wake_ = -1;
    struct sigaction previous_[3]{};
    std::thread waiter_;
};

// The whole command as the program's entry point runs it (argv[1] is the command).
int main(int argc, char** argv);

} // namespace CommandLineActions
} // namespace oskel
