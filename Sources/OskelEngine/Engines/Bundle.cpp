/*
 * Builds the main bundle from the installed resources folder that Paths reports.
 */
#include "Engines/Bundle.hpp"

#include "Cache/Paths.hpp"

namespace oskel {

Bundle Bundle::main() {
    return {Paths::installedResources()};
}

} // namespace oskel
