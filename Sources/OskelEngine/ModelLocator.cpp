#include "ModelLocator.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace oskel::ModelLocator {

namespace fs = std::filesystem;

std::vector<fs::path> candidates(const Bundle& bundle, const char* environmentPath,
                                 const std::optional<fs::path>& sourceRoot) {
    std::vector<fs::path> out;
    if (bundle.resourcesFolder) out.push_back(*bundle.resourcesFolder / fileName);
    // Taken as it stands: no tilde expansion; relative to the current directory.
    if (environmentPath && *environmentPath) out.emplace_back(environmentPath);
    if (sourceRoot) out.push_back(*sourceRoot / "Vendor" / fileName);
    return out;
}

std::optional<fs::path> firstExisting(const std::vector<fs::path>& list) {
    for (const auto& candidate : list) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> modelURL(const Bundle& bundle) {
    std::optional<fs::path> sourceRoot;
#ifdef OSKEL_SOURCE_ROOT
    // OSKEL_NO_DEVELOPMENT_MODEL=1 hides the source tree's copy, so a build can be run as if installed
    // without a model (the self-test's own tests need that).
    const char* noDevelopmentModel = std::getenv("OSKEL_NO_DEVELOPMENT_MODEL");
    if (!noDevelopmentModel || std::string_view(noDevelopmentModel) != "1")
        sourceRoot = fs::path(OSKEL_SOURCE_ROOT);
#endif
    return firstExisting(candidates(bundle, std::getenv("OSKEL_MODEL_PATH"), sourceRoot));
}

} // namespace oskel::ModelLocator
