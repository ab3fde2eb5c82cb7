#include "CommandLineUsage.hpp"
#include "VantorApp.hpp"

#include <dlfcn.h>
#include <string>
#include <vector>

// Links only the C and C++ runtimes: a usage error or the help text is answered before Qt, FFmpeg and the
// engines are loaded (their symbol binding alone costs tens of milliseconds). Anything else loads the rest of
// the program into this same process, so its PID, signals and exit status are the program's own.
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (const auto status = oskel::CommandLineActions::answerUsage(arguments)) return *status;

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
