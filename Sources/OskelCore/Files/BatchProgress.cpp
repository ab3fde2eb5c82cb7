/*
 * Turns a batch item's stage into a fraction of that item, turns that fraction into a whole
 * percent and a row label, and combines the finished files with the current item's fraction into
 * the whole batch's fraction.
 */
#include "Files/BatchProgress.hpp"

#include <algorithm>
#include <cmath>

namespace oskel::BatchProgress {

namespace {

// Negative and NaN give 0.
double clamp(double p) {
    return p >= 0 ? std::min(p, 1.0) : 0.0;
}

} // namespace

double fraction(const Stage& stage) {
    switch (stage.kind) {
    case Stage::Kind::cleaning:
        return 0.8 * clamp(stage.progress);
    case Stage::Kind::shaping:
        return 0.85;
    case Stage::Kind::exporting:
        return 0.85 + 0.15 * clamp(stage.progress);
    }
    return 0;
}

int percent(double fraction) {
    // In doubles, 0.29 × 100 is 28.999999999999996, so the 1e-6 nudge lets floor give 29.
    return static_cast<int>(std::floor(clamp(fraction) * 100 + 0.000001));
}

std::string label(const Stage& stage) {
    const auto word = stage.kind == Stage::Kind::exporting ? "Exporting\u2026 " : "Cleaning\u2026 ";
    return word + std::to_string(percent(fraction(stage))) + "%";
}

double overall(int finishedFiles, double currentFile, int totalFiles) {
    if (totalFiles <= 0) return 0;
    // For example, 2 finished files plus a current 0.5 out of 4 files gives 0.625. The clamp caps
    // the result when finishedFiles reaches totalFiles.
    const double value = (static_cast<double>(finishedFiles) + clamp(currentFile)) / totalFiles;
    return std::clamp(value, 0.0, 1.0);
}

} // namespace oskel::BatchProgress
