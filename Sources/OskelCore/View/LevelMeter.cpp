#include "View/LevelMeter.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace oskel {

float LevelMeter::decibels(float amplitude) {
    if (!(amplitude > 0) || !std::isfinite(amplitude)) return floorDB;
    return std::min(std::max(20.0f * std::log10(amplitude), floorDB), 0.0f);
}

double LevelMeter::height(float db) {
    // NaN reads as the floor.
    const double depth = std::isnan(db) ? 1.0 : std::min(std::max(static_cast<double>(db) / -60.0, 0.0), 1.0);
    return 1.0 - std::pow(depth, 0.75);
}

void LevelMeter::update(float peak, double elapsed) {
    // The hold age adds this narrowed value, so 0.1 s ticks count slightly more than 0.1 s.
    const double seconds = std::isfinite(elapsed) && elapsed >= 0 ? std::min(elapsed, double{FLT_MAX}) : 0.0;
    const auto dt = static_cast<float>(seconds);
    const float db = decibels(peak);
    levelDB = db >= levelDB ? db : std::max(db, levelDB - releaseDBPerSecond * dt);
    if (db >= holdDB) {
        holdDB = db;
        holdAge = 0;
    } else {
        holdAge += dt;
        if (holdAge > holdSeconds) holdDB = std::max(levelDB, holdDB - holdFallDBPerSecond * dt);
    }
}

} // namespace oskel
