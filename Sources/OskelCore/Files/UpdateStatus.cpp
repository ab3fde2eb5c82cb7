/*
 * Turns each update Kind into the Updates page's fixed English wording, using the stored version
 * for the kinds that carry one.
 */
#include "Files/UpdateStatus.hpp"

namespace oskel {

// Only idle uses `currentVersion`; available("2.1") gives 'Vantor 2.1 is available' whatever is
// passed.
std::string UpdateStatus::headline(std::string_view currentVersion) const {
    switch (kind_) {
    case Kind::idle:
        return "Vantor " + std::string(currentVersion);
    case Kind::checking:
        return "Checking for updates…";
    case Kind::available:
        return "Vantor " + version_ + " is available";
    case Kind::downloading:
        return "Downloading Vantor " + version_ + "…";
    case Kind::readyToInstall:
        return "Vantor " + version_ + " is ready to install";
    case Kind::upToDate:
        return "Vantor is up to date";
    case Kind::failed:
        return "Couldn't check for updates";
    }
    // Reached only for a value outside the listed kinds.
    return {};
}

// Idle, checking and up to date have no detail line and return nothing.
std::optional<std::string> UpdateStatus::detail() const {
    switch (kind_) {
    case Kind::available:
        return "Click Check for Updates… to install it.";
    case Kind::downloading:
        return "It will install when you're not cleaning, exporting, or playing a recording.";
    case Kind::readyToInstall:
        return "Vantor installs it and reopens when you're not cleaning, exporting, or playing a recording.";
    case Kind::failed:
        return "Check your internet connection. Vantor will try again later.";
    case Kind::idle:
    case Kind::checking:
    case Kind::upToDate:
        break;
    }
    return std::nullopt;
}

} // namespace oskel
