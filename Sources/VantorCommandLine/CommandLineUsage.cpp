/*
 * Judges the command line before Qt or any engine is loaded. answerUsage is the first call. For
 * clean, transcribe or open it runs parse and refuses "-" when standard input is a terminal. For
 * the window's start it scans the arguments in order, and the first help request, version request
 * or unknown option decides. memoryTunables reuses parse, so a command with a usage error gets no
 * allocator settings. usageText and writeAll turn a UsageError into lines on standard error, and
 * both the front and the rest of the program use them.
 */
#include "CommandLineUsage.hpp"

#include "Kit/AppVersion.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace oskel::CommandLineActions {

namespace {

// Accepts a bare name only: "take.m4a" passes, while "", ".", "..", "a/b" and anything holding a
// NUL fail.
bool plainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Options of the window's start that take the next argument as their value.
bool takesValue(std::string_view option) {
    // The window-start scan skips the word after these options, so "--capture-workspace --help"
    // takes "--help" as the folder and not as a help request.
    return option == "--capture-workspace" || option == "--show-finder-icon";
}

} // namespace

// answerUsage prints this on standard output for -h and --help, and on standard error after an
// unknown option.
const std::string_view programUsage =
    "Usage: vantor [OPTION…] [FILE…]\n"
    "       vantor clean FILE [--style natural|studio|light|current] [--name NAME]\n"
    "       vantor transcribe FILE [--name NAME]\n"
    "       vantor open FILE [--name NAME]\n"
    "\n"
    "Cleans up the sound of voice recordings on this computer. Files given open in Vantor's window, in the\n"
    "one already running when there is one.\n"
    "\n"
    "  clean                        Clean Audio File: write a cleaned copy beside FILE and print its path\n"
    "  transcribe                   Transcribe Recording: print what is said in FILE\n"
    "  open                         Open in Vantor: show FILE on the Enhance page of Vantor's window\n"
    "                               (FILE \"-\" reads standard input, named by --name NAME)\n"
    "  --self-test                  check that the noise-removal engines work on this computer, then exit\n"
    "  --capture-workspace FOLDER   open the window for a workspace capture into FOLDER\n"
    "  --show-finder-icon SKIN      set the application's icon to a skin's icon, then exit\n"
    "  --version                    show the version, then exit\n"
    "  -h, --help                   show this text\n";

// An empty part becomes an en dash: ("", "45") gives "Version – (build 45)".
std::string versionLine(std::string_view version, std::string_view build) {
    const std::string_view none = "\u2013";
    return "Version " + std::string(version.empty() ? none : version) + " (build " +
           std::string(build.empty() ? none : build) + ")";
}

bool handles(std::string_view firstArgument) {
    return firstArgument == "clean" || firstArgument == "transcribe";
}

bool opens(std::string_view firstArgument) {
    return firstArgument == "open";
}

std::variant<Request, UsageError> parse(const std::vector<std::string>& arguments) {
    Request request;
    // Without a command there is no Request to build, so the error keeps the default command,
    // clean.
    if (arguments.empty() || !(handles(arguments.front()) || opens(arguments.front())))
        return UsageError{"no command given"};
    // Only the three commands pass the check above, so anything that is not clean or transcribe
    // here is open.
    request.command = arguments.front() == "clean"        ? Command::clean
                      : arguments.front() == "transcribe" ? Command::transcribe
                                                          : Command::open;
    // The error carries the command, so usageText prints that command's own usage line.
    const auto fail = [&](std::string reason) { return UsageError{std::move(reason), request.command}; };
    bool haveFile = false, haveStyle = false, optionsEnded = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // "--" ends the options: a file named "-take.m4a" can follow it.
        if (a == "--" && !optionsEnded) {
            optionsEnded = true;
            continue;
        }
        // --style counts as an option only for clean; for transcribe or open it falls through to
        // the unknown-option branch.
        const bool style = !optionsEnded && a == "--style" && request.command == Command::clean;
        if (style || (!optionsEnded && a == "--name")) {
            // An option in last place fails. Otherwise the next word is taken as the value even
            // when it starts with "-", so "--name -x" names standard input "-x".
            if (i + 1 >= arguments.size()) return fail(a + " needs a value");
            const std::string& value = arguments[++i];
            if (style) {
                if (haveStyle) return fail("--style given twice");
                // Matches the value against the raw names in RawValues<CleanStyle>: natural,
                // studio, light or current.
                const auto chosen = fromRaw<CleanStyle>(value);
                if (!chosen) return fail("unknown style \"" + value + "\"");
                request.style = *chosen;
                haveStyle = true;
            } else {
                if (request.name) return fail("--name given twice");
                request.name = value;
            }
        } else if (!optionsEnded && a.size() > 1 && a.front() == '-') {
            return fail("unknown option " + a);
        } else {
            // A second file fails, even when it follows "--".
            if (haveFile) return fail("one FILE only; \"" + a + "\" is one too many");
            request.file = a;
            haveFile = true;
        }
    }
    if (!haveFile) return fail("FILE is missing");
    // --name is checked only after the loop, so its position before or after FILE does not matter.
    if (request.name) {
        if (request.file != "-") return fail("--name names standard input and goes only with FILE \"-\"");
        if (!plainFileName(*request.name))
            return fail("--name must be a file name, without \"/\" and not \"\", \".\" or \"..\"");
    }
    return request;
}

std::string usageText(const UsageError& error) {
    std::string text = "vantor: " + error.reason + "\n";
    switch (error.command) {
    case Command::clean:
        text += "Usage: vantor clean FILE [--style natural|studio|light|current] (FILE \"-\": standard "
                "input, named by --name NAME)\n";
        break;
    case Command::transcribe:
        text += "Usage: vantor transcribe FILE (FILE \"-\": standard input, named by --name NAME)\n";
        break;
    case Command::open:
        text += "Usage: vantor open FILE (FILE \"-\": standard input, named by --name NAME)\n";
        break;
    }
    return text;
}

// Retries on EINTR and continues after a short write from where it stopped. Gives 0 once every
// byte is written, or the errno of the first other failure.
int writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::optional<int> answerUsage(const std::vector<std::string>& arguments) {
    // The self-test runs whatever else the line holds.
    if (std::find(arguments.begin(), arguments.end(), "--self-test") != arguments.end()) return std::nullopt;
    if (!arguments.empty() && (handles(arguments.front()) || opens(arguments.front()))) {
        // A script's reader that went away makes a failed write, not a silent death, from the first line on.
        if (handles(arguments.front())) std::signal(SIGPIPE, SIG_IGN);
        const auto parsed = parse(arguments);
        if (const auto* usage = std::get_if<UsageError>(&parsed)) {
            writeAll(2, usageText(*usage));
            return 2;
        }
        const Request& request = std::get<Request>(parsed);
        // Reading "-" from a terminal is refused with status 2 and the command's usage line.
        if (request.file == "-" && ::isatty(0) == 1) {
            writeAll(2, usageText({std::string(terminalInputReason), request.command}));
            return 2;
        }
        // A command that parses has work to do; the front goes on to load the program.
        return std::nullopt;
    }
    // The window's start: the first of a help request and an unknown option decides.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(programUsage.data(), stdout);
            return 0;
        }
        if (argument == "--version") {
            writeAll(1, versionLine(AppVersion::version, AppVersion::build) + "\n");
            return 0;
        }
        if (takesValue(argument)) {
            ++i;
            continue;
        }
        // Words without a leading dash are files and pass. A lone "-" starts with "-", so on the
        // window's start it counts as an unknown option.
        if (argument.starts_with("-")) {
            std::fprintf(stderr, "vantor: unknown option %s\n%s", argument.c_str(), programUsage.data());
            return 2;
        }
    }
    return std::nullopt;
}

std::optional<std::string> memoryTunables(const std::vector<std::string>& arguments, const char* current) {
    // A command must parse; anything else opens the window.
    const bool command = !arguments.empty() && (handles(arguments.front()) || opens(arguments.front()));
    // Arguments that are not a command get a placeholder error, so request stays null, and null
    // here means the window's settings.
    const auto parsed = command ? parse(arguments) : std::variant<Request, UsageError>{UsageError{}};
    const auto* request = std::get_if<Request>(&parsed);
    // A command that does not parse gets no restart; answerUsage has already reported it.
    if (command && !request) return std::nullopt;
    const std::string_view given = current ? current : "";
    static constexpr std::array<std::string_view, 3> names = {
        "glibc.malloc.hugetlb", "glibc.malloc.mmap_threshold", "glibc.malloc.top_pad"};
    // Any of the three names anywhere in the current value gives nothing. This keeps the caller's
    // own choice, and it also means the restarted run, which already holds them, does not restart
    // again.
    for (const auto name : names)
        if (given.find(name) != std::string_view::npos) return std::nullopt;
    // An existing value is kept in front, joined with ":": "A=1" becomes
    // "A=1:glibc.malloc.hugetlb=1".
    std::string value = given.empty() ? "" : std::string(given) + ":";
    // Huge pages fault in a large array a few times instead of once per 4 KB page; in the window, workers'
    // page faults would also hold up the GUI thread.
    value += "glibc.malloc.hugetlb=1";
    // 32 MB is the largest threshold the allocator takes; below it every weight comes from the heap. The
    // window and a cleaning keep the default: the heap would hold their hour-long arrays after they are
    // freed.
    if (request && request->command == Command::transcribe)
        value += ":glibc.malloc.mmap_threshold=33554432:glibc.malloc.top_pad=33554432";
    // For transcribe the value ends with both settings at 33554432, which is 32 × 1024 × 1024.
    return value;
}

} // namespace oskel::CommandLineActions
