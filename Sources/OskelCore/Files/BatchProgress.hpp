#pragma once

#include <string>

namespace oskel {

// Progress of one batch item by stage, its row label, and the fraction of the whole batch.
namespace BatchProgress {

struct Stage {
    enum class Kind { cleaning, shaping, exporting };

    Kind kind = Kind::cleaning;
    double progress = 0; // 0…1 for cleaning and exporting; always 0 for shaping

    static Stage cleaning(double progress) { return {Kind::cleaning, progress}; }
    static Stage shaping() { return {Kind::shaping, 0}; }
    static Stage exporting(double progress) { return {Kind::exporting, progress}; }

    // Shaping carries no progress, so any two shaping stages are equal.
    bool operator==(const Stage& other) const {
        return kind == other.kind && (kind == Kind::shaping || progress == other.progress);
    }
};

// Cleaning fills 0…0.8 of an item, shaping stands at 0.85, exporting fills 0.85…1.
double fraction(const Stage& stage);
// Whole percent, 0…100; a hair above the value so 0.29 reads 29.
int percent(double fraction);
// "Cleaning… 40%", "Exporting… 85%".
std::string label(const Stage& stage);
// The batch's fraction, 0…1; 0 without files.
double overall(int finishedFiles, double currentFile, int totalFiles);

} // namespace BatchProgress
} // namespace oskel
