#pragma once

// Runs a helper program without a shell: an argument vector, text on its standard input, its standard output
// and error read back within a size bound, and a time guard and a stop that both kill it.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace oskel {

struct ProgramLimits {
    std::chrono::milliseconds guard{120'000}; // killed after this long
    std::size_t outputBytes = 64 << 20;       // standard output beyond this kills it
    std::size_t errorBytes = 64 << 10;        // standard error beyond this is dropped
};

struct ProgramResult {
    int exitStatus = 0; // the exit code, or 128 + the signal
    std::string output;
    std::string error;
};

// Why a program could not be run to its end: it could not start, outlasted its guard, wrote too much, or
// was stopped.
class ProgramError : public std::runtime_error {
public:
    enum class Kind { cannotStart, timedOut, tooMuchOutput, stopped };
    ProgramError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Runs `arguments` (the first names the program; searched in PATH when it has no slash) with `input` on its
// standard input. Returns once it exited; throws ProgramError otherwise, the process killed and reaped.
ProgramResult runProgram(const std::vector<std::string>& arguments, const std::string& input,
                         const ProgramLimits& limits, std::stop_token stop);

// The program `name` in PATH, or nothing found: an empty string.
std::string findInPath(const std::string& name);

} // namespace oskel
