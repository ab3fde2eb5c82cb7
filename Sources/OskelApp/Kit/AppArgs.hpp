#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace oskel {

// The command line, by exact whole-argument matches.
struct AppArgs {
    bool selfTest = false;                 // "--self-test" anywhere
    std::optional<std::string> finderIcon; // the value after "--show-finder-icon", when one follows
    bool capture = false;                  // "--capture-workspace" anywhere
    std::optional<std::filesystem::path> captureFolder; // the value after it, when one follows
    std::vector<std::filesystem::path> files;           // everything else that is not an option
    bool enhance = false; // not parsed: `vantor open` shows the Enhance page before the files open

    // `arguments` without the program's own name.
    static AppArgs parse(const std::vector<std::string>& arguments);

    // The process's arguments (without the program name), as the entry point recorded them.
    static void setProcessArguments(std::vector<std::string> arguments);
    static std::vector<std::string> processArguments();
    static AppArgs current() { return parse(processArguments()); }

    // Whether the workspace capture runs. Every preference writer asks anew each time it runs.
    static bool capturing();

    bool operator==(const AppArgs&) const = default;
};

} // namespace oskel
