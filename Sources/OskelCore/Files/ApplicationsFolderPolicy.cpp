/*
 * Decides whether to offer moving the application into an Applications folder. shouldOffer
 * combines the translocation flag with isInside checks against the Downloads and destination
 * folders. isInside compares paths only after resolved has normalised them. downloadsFolder
 * filters the desktop's candidate before it reaches shouldOffer, and destinationFolder chooses
 * between the system and user folders.
 */
#include "Files/ApplicationsFolderPolicy.hpp"

#include <system_error>

namespace oskel::ApplicationsFolderPolicy {

namespace fs = std::filesystem;

namespace {

// Absolute, with "." and ".." gone and the symbolic links of its existing part resolved; a trailing
// separator adds no component.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical resolves links only in the part that exists. Errors land in ec instead of
    // throwing, and on failure the absolute path is normalised lexically instead.
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) out = fs::absolute(path, ec).lexically_normal();
    out = out.lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

} // namespace

bool shouldOffer(const fs::path& app, bool isTranslocated, const std::optional<fs::path>& downloads,
                 const std::optional<fs::path>& destination) {
    // Translocation decides the answer before any path is examined.
    if (isTranslocated) return true;
    if (!downloads) return false;
    if (destination && isInside(app, *destination)) return false;
    return isInside(app, *downloads);
}

bool isInside(const fs::path& item, const fs::path& folder) {
    if (item.empty() || folder.empty()) return false;
    const fs::path a = resolved(item), f = resolved(folder);
    auto i = a.begin();
    std::size_t count = 0;
    // Walks the folder's components in step with the item's. The item running out first, or any
    // component differing, means the item is not inside. A folder with no components never
    // contains anything.
    for (auto j = f.begin(); j != f.end(); ++j, ++i, ++count)
        if (i == a.end() || *i != *j) return false;
    return count > 0;
}

fs::path destinationFolder(const fs::path& systemApplications, const fs::path& userApplications,
                           bool systemIsWritable) {
    return systemIsWritable ? systemApplications : userApplications;
}

std::optional<fs::path> downloadsFolder(const std::optional<fs::path>& candidate, const fs::path& home) {
    if (!candidate || candidate->empty()) return std::nullopt;
    std::error_code ec;
    // A filesystem error, such as a missing candidate, counts as not a directory.
    if (!fs::is_directory(*candidate, ec)) return std::nullopt;
    if (resolved(*candidate) == resolved(home)) return std::nullopt;
    return *candidate;
}

} // namespace oskel::ApplicationsFolderPolicy
