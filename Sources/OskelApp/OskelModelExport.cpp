/*
 * Gives the model's four export actions bodies that do nothing.
 */
#include "OskelModel.hpp"

namespace oskel {

void OskelModel::exportResult() {}

void OskelModel::exportAudioOnly() {}

void OskelModel::revealExportedFile() {}

void OskelModel::chooseExportFolder() {}

} // namespace oskel
