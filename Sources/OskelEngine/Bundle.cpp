/*
 * The main bundle is the installed resources folder that Paths finds, if any.
 */
#include "Bundle.hpp"

#include "Paths.hpp"

namespace oskel {

Bundle Bundle::main() {
    return {Paths::installedResources()};
}

} // namespace oskel
