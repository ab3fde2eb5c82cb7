#pragma once

// Small helpers shared by every test program.

#include <filesystem>
#include <string>

namespace oskel::test {

// The source tree's root (Vendor/, Resources/).
std::filesystem::path sourceDir();

// A fresh folder under the temporary directory, removed with everything in it at the end of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct CommandResult {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string output; // standard output
};

// Runs a shell command line; standard error goes to the test's own.
CommandResult runCommand(const std::string& commandLine);

// Whether a program is on the PATH (test-only tools such as ffmpeg, sox, espeak-ng).
bool haveProgram(const std::string& name);

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value); // nullptr unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

} // namespace oskel::test
