#include "CommandLineUsage.hpp"
#include "VantorApp.hpp"

#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef VANTOR_LEAK_CHECK_DEFAULTS
// The sanitizer build's leak check at exit. GCC 12's runtime takes a thread's dynamic TLS block (the program
// is loaded with dlopen, so Qt's and ours are such blocks) for an old glibc's whenever the block starts 16
// bytes into a page, reads a bogus range before it and dies ("Tracer caught signal 11"): one quit in eight.
// Without its __tls_get_addr interception it leaves those blocks alone. Options given at run time still win.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
#endif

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

    // A stop signal waits while the program loads (tens of milliseconds, more in a sanitizer build): the
    // window then takes one sent meanwhile as it takes any other, and every other run lets it act as soon as
    // it starts (vantor_app_main lets it through).
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, signal);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);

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
