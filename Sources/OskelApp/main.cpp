/*
 * Prints the usage text to stdout and exits 0 when there are no arguments or every one is --help
 * or -h. Otherwise the first other argument is named on stderr, followed by the usage, with exit
 * status 2.
 */
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* usage = "Vantor cleans up the sound of voice recordings on this computer.\n"
                              "\n"
                              "Usage: vantor [--help]\n"
                              "\n"
                              "The application window and the engine self-test are not built yet.\n";

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") != 0 && std::strcmp(argv[i], "-h") != 0) {
            std::fprintf(stderr, "vantor: unknown option %s\n\n%s", argv[i], usage);
            return 2;
        }
    }
    std::fputs(usage, stdout);
    return 0;
}
