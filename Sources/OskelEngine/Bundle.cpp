#include "Bundle.hpp"

#include <cstdlib>
#include <system_error>

namespace oskel {

Bundle Bundle::main() {
    if (const char* env = std::getenv("VANTOR_RESOURCES"); env && *env) return {std::filesystem::path(env)};
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return {exe.parent_path().parent_path() / "share" / "vantor"};
}

} // namespace oskel
