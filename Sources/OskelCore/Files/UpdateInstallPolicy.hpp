#pragma once

// When a downloaded update may install: never while the user is working.

#include <chrono>

namespace oskel {

namespace UpdateInstallPolicy {
// How often a waiting installation asks again whether the user is busy.
inline constexpr std::chrono::duration<double> retryInterval{15.0};
inline bool canInstallNow(bool isBusy) {
    return !isBusy;
}
} // namespace UpdateInstallPolicy

} // namespace oskel
