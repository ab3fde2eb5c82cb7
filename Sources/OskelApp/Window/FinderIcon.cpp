/*
 * Defines the icon command as an empty body, so a call to it returns at once.
 */
#include "Window/FinderIcon.hpp"

namespace oskel {

void FinderIcon::runTestCommandIfAsked() {}

} // namespace oskel
