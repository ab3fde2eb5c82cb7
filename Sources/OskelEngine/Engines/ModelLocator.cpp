/*
 * Lists where the model archive may be and returns the first path that exists, trying the bundle's
 * resources, then $OSKEL_MODEL_PATH, then the development resources.
 */
#include "Engines/ModelLocator.hpp"

#include "Cache/Paths.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace oskel::ModelLocator {

namespace fs = std::filesystem;

std::vector<fs::path> candidates(const Bundle& bundle, const char* environmentPath,
                                 const std::optional<fs::path>& developmentFolder) {
    std::vector<fs::path> out;
    // Only the file name is appended; an environment value is taken as the whole path.
    if (bundle.resourcesFolder) out.push_back(*bundle.resourcesFolder / fileName);
    // Taken as it stands: no tilde expansion; relative to the current directory.
    if (environmentPath && *environmentPath) out.emplace_back(environmentPath);
    if (developmentFolder) out.push_back(*developmentFolder / fileName);
    return out;
}

std::optional<fs::path> firstExisting(const std::vector<fs::path>& list) {
    for (const auto& candidate : list) {
        std::error_code ec;
        // An error while checking counts as not there, and the search moves on.
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> modelURL(const Bundle& bundle) {
    return firstExisting(candidates(bundle, std::getenv("OSKEL_MODEL_PATH"), Paths::developmentResources()));
}

} // namespace oskel::ModelLocator
