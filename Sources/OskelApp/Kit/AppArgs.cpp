/*
 * Parses the command line into AppArgs by exact whole-argument matches, and keeps one copy of the
 * raw process arguments for the whole process behind a mutex. setProcessArguments records them,
 * and current() and capturing() parse the recorded list again on every call, so each answer
 * follows the last recording.
 */
#include "Kit/AppArgs.hpp"

#include <mutex>
#include <string_view>

namespace oskel {

namespace {

// Guards recorded, which setProcessArguments writes and processArguments reads.
std::mutex argumentsMutex;
std::vector<std::string> recorded;

} // namespace

AppArgs AppArgs::parse(const std::vector<std::string>& arguments) {
    AppArgs args;
    std::vector<bool> consumed(arguments.size(), false);
    // A flag counts wherever it stands; its value is the argument after its first appearance.
    auto flag = [&](std::string_view name, bool takesValue) -> std::pair<bool, std::optional<std::size_t>> {
        bool found = false;
        std::optional<std::size_t> value;
        // Every appearance is marked consumed, so a repeated flag never lands in files; only the
        // first takes a value, so ["--capture-workspace", "out", "--capture-workspace", "a.wav"]
        // gives captureFolder "out" and files ["a.wav"].
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (arguments[i] != name) continue;
            consumed[i] = true;
            // A flag in last place takes no value, and its optional stays empty.
            if (!found && takesValue && i + 1 < arguments.size()) {
                value = i + 1;
                consumed[i + 1] = true;
            }
            found = true;
        }
        return {found, value};
    };
    args.selfTest = flag("--self-test", false).first;
    if (auto [found, value] = flag("--show-finder-icon", true); value) args.finderIcon = arguments[*value];
    auto [capture, folder] = flag("--capture-workspace", true);
    args.capture = capture;
    if (folder) args.captureFolder = arguments[*folder];
    // Everything else that is not an option (Qt's own "-platform …" included) names a file.
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (!consumed[i] && !arguments[i].starts_with("-")) args.files.emplace_back(arguments[i]);
    return args;
}

void AppArgs::setProcessArguments(std::vector<std::string> arguments) {
    std::lock_guard lock(argumentsMutex);
    recorded = std::move(arguments);
}

std::vector<std::string> AppArgs::processArguments() {
    std::lock_guard lock(argumentsMutex);
    // Returns a copy taken under the lock.
    return recorded;
}

bool AppArgs::capturing() {
    // Parses the recorded arguments again on each call.
    return current().capture;
}

} // namespace oskel
