#include "CommandLineActions.hpp"
#include "SelfTest.hpp"

#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

constexpr const char* usage = "Vantor cleans up the sound of voice recordings on this computer.\n"
                              "\n"
                              "Usage: vantor [--self-test | --help]\n"
                              "\n"
                              "  --self-test  check that the noise-removal engines work on this computer\n"
                              "  --help       show this text\n"
                              "\n"
                              "The application window is not built yet.\n";

bool hasArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else: the self-test needs no window and ends the process.
    if (hasArgument(argc, argv, "--self-test")) {
        const int status = oskel::SelfTest::run();
        std::cout.flush();
        return status;
    }
    // Commands for scripts: no window, display or session bus.
    if (argc > 1 && oskel::CommandLineActions::handles(argv[1]))
        return oskel::CommandLineActions::main(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") != 0 && std::strcmp(argv[i], "-h") != 0) {
            std::fprintf(stderr, "vantor: unknown option %s\n\n%s", argv[i], usage);
            return 2;
        }
    }
    std::fputs(usage, stdout);
    return 0;
}
