#pragma once

namespace oskel {

// The command that sets the application's icon from the command line ("--show-finder-icon SKIN").
namespace FinderIcon {
// Returns at once while the desktop icons of the skins are not installed.
void runTestCommandIfAsked();
} // namespace FinderIcon

} // namespace oskel
