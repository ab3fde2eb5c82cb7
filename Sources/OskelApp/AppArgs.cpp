#include "AppArgs.hpp"

#include <mutex>
#include <string_view>

namespace oskel {

namespace {

std::mutex argumentsMutex;
std::vector<std::string> recorded;

} // namespace

AppArgs AppArgs::parse(const std::vector<std::string>& arguments) {
    AppArgs args;
    std::vector<bool> consumed(arguments.size(), false);
    // A flag counts wherever it stands; its value is the argument after its first appearance.
    auto flag = [&](std::string_view name, std::optional<std::string>* value) {
        bool found = false;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (arguments[i] != name) continue;
            consumed[i] = true;
            if (!found && value && i + 1 < arguments.size()) {
                *value = arguments[i + 1];
                consumed[i + 1] = true;
            }
            found = true;
        }
        return found;
    };
    args.selfTest = flag("--self-test", nullptr);
    flag("--show-finder-icon", &args.finderIcon);
    std::optional<std::string> folder;
    args.capture = flag("--capture-workspace", &folder);
    if (folder) args.captureFolder = *folder;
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
    return recorded;
}

bool AppArgs::capturing() {
    return current().capture;
}

} // namespace oskel
