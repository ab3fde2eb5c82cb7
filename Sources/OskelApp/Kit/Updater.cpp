#include "Kit/Updater.hpp"

namespace oskel {

std::unique_ptr<Updater> Updater::forThisInstall() {
    // No feed, signing key or release process exists for a self-updating copy yet.
    return std::make_unique<PackageManagedUpdater>();
}

} // namespace oskel
