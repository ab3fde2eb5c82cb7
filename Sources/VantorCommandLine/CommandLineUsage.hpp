#pragma once

// The command line's own rules, with no Qt or engines loaded: the commands' parsing, usage errors and the
// help text.

#include "Values/RawValue.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace oskel {

// The cleanup styles a script may ask for.
enum class CleanStyle { natural, studio, light, current };

template <> struct RawValues<CleanStyle> {
    static constexpr std::array<std::pair<CleanStyle, std::string_view>, 4> cases{{
        {CleanStyle::natural, "natural"},
        {CleanStyle::studio, "studio"},
        {CleanStyle::light, "light"},
        {CleanStyle::current, "current"},
    }};
};

// The command line as far as it can be judged without Qt, FFmpeg or the engines: the program's front answers
// usage errors and the help text from here alone, and the rest of the program uses the same rules.
namespace CommandLineActions {

enum class Command { clean, transcribe, open };

struct Request {
    Command command = Command::clean;
    std::string file; // "-" is standard input
    CleanStyle style = CleanStyle::current;
    std::optional<std::string> name; // standard input's file name
    bool operator==(const Request&) const = default;
};

struct UsageError {
    std::string reason;
    Command command = Command::clean;
    bool operator==(const UsageError&) const = default;
};

// Why "-" cannot be read from a terminal.
inline constexpr std::string_view terminalInputReason =
    "standard input is a terminal; send the recording through a pipe";

// `vantor --help`.
extern const std::string_view programUsage;

// "Version 1.2 (build 45)", "–" standing in for an empty part: what About shows and `vantor --version`
// prints.
std::string versionLine(std::string_view version, std::string_view build);

// Whether the first argument names a command run here, without a window.
bool handles(std::string_view firstArgument);
// Whether the first argument is `open`, which takes the window's path.
bool opens(std::string_view firstArgument);

// The arguments after the program name, the command first.
std::variant<Request, UsageError> parse(const std::vector<std::string>& arguments);

// "vantor: REASON" and the command's usage line, each ending in a line feed.
std::string usageText(const UsageError& error);

// Writes everything or gives errno, through short writes and interruptions.
int writeAll(int fd, std::string_view text);

// The arguments after the program name as far as they alone decide: a usage error (its lines on standard
// error, status 2), the help text or the version line (standard output, 0). Nothing when the program has work
// to do. A
// "--self-test" anywhere always has work.
std::optional<int> answerUsage(const std::vector<std::string>& arguments);

// The C library's allocator settings (GLIBC_TUNABLES) the front restarts with. Every run gets transparent
// huge pages for its large arrays, faulted in 2 MB at a time, not 4 kB (the larger part of a short run, and
// in the window what held up the GUI thread while workers filled fresh arrays). A transcription also gets
// a heap grown 32 MB at a time, so the model's weights and the decoder's buffers come from it. `current`
// is the environment's value (null when unset), kept ahead of these. Nothing for a command's usage error,
// or when `current` already sets any of them (the caller's choice, or this restart's own run).
std::optional<std::string> memoryTunables(const std::vector<std::string>& arguments, const char* current);

} // namespace CommandLineActions
} // namespace oskel
