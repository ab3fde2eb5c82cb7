#include "CommandLineUsage.hpp"
#include "VantorApp.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

// Links only the C and C++ runtimes: a usage error or the help text is answered before Qt, FFmpeg and the
// engines are loaded (their symbol binding alone costs tens of milliseconds). Anything else loads the rest of
// the program into this same process, so its PID, signals and exit status are the program's own.
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (const auto status = oskel::CommandLineActions::answerUsage(arguments)) return *status;
    // The allocator reads its settings at start only: the front starts again with them, before anything is
    // loaded. Where it can't, the run goes on as it is.
    if (const auto tunables =
            oskel::CommandLineActions::memoryTunables(arguments, std::getenv("GLIBC_TUNABLES"))) {
        const char* before = std::getenv("GLIBC_TUNABLES");
        const std::string kept = before ? before : "";
        if (::setenv("GLIBC_TUNABLES", tunables->c_str(), 1) == 0) {
            ::execv("/proc/self/exe", argv);
            if (before)
                ::setenv("GLIBC_TUNABLES", kept.c_str(), 1);
            else
                ::unsetenv("GLIBC_TUNABLES");
        }
    }

    // Found through the run path: beside the program in the build folder, in lib/vantor once installed.
    void* program = ::dlopen(VANTOR_APP_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    const auto entry = program ? reinterpret_cast<decltype(&vantor_app_main)>(::dlsym(program, vantorAppEntry))
                               : nullptr;
    if (!entry) {
        const char* why = ::dlerror();
        std::string line = std::string("vantor: can't load the program: ") + (why ? why : vantorAppEntry);
        for (char& c : line)
            if (c == '\n') c = ' ';
        oskel::CommandLineActions::writeAll(2, line + "\n");
        return 1;
    }
    return entry(argc, argv);
}
