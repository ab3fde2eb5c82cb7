/*
 * Updater stub: start() only records that it ran; checkForUpdates() does nothing.
 */
#include "Window/UpdateController.hpp"

namespace oskel {

UpdateController::UpdateController(OskelModel& model, QObject* parent) : QObject(parent), model_(model) {}

void UpdateController::start() {
    started_ = true;
}

void UpdateController::checkForUpdates() {}

} // namespace oskel
