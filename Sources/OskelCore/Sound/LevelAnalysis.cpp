/*
 * Cuts a recording into 20 ms frames, turns each frame's mean power into dB, takes the
 * 10th-percentile level as the background floor, and counts frames at least 15 dB above it (never
 * under -60 dB) as speech. analyze and analyzeFrames share one measure routine; analyzeFrames also
 * records each frame's level and speech flag. meanPower re-measures chosen frames cut the same
 * way, and sumOfSquares gives every frame's power.
 */
#include "Sound/LevelAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace oskel {

namespace {

double levelDB(double power) {
    // The 1e-12 keeps power 0 finite: an all-zero frame measures -120 dB, below digitalSilenceDB.
    return 10 * std::log10(power + 1e-12);
}

} // namespace

double LevelAnalysis::sumOfSquares(std::span<const float> samples) {
    const float* x = samples.data();
    // whole is n rounded down to a multiple of 8: n = 21 gives whole = 16, and the last 5 samples
    // are added one by one below.
    const std::size_t n = samples.size(), whole = n - n % 8;
    double partial[8] = {};
    for (std::size_t i = 0; i < whole; i += 8)
        for (std::size_t k = 0; k < 8; ++k)
            partial[k] += static_cast<double>(x[i + k]) * x[i + k];
    // The partial sums are combined pairwise in a fixed order, so the result depends only on the
    // samples.
    double sum = ((partial[0] + partial[4]) + (partial[1] + partial[5])) +
                 ((partial[2] + partial[6]) + (partial[3] + partial[7]));
    for (std::size_t i = whole; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

namespace {

std::size_t frameLengthAt(int sampleRate) {
    // 48,000 Hz gives 960-sample frames; rates under 50 fall back to one-sample frames.
    return sampleRate >= 50 ? static_cast<std::size_t>(sampleRate / 50) : 1;
}

// analyze, and with `frames` also the frames it counts as speech.
SpeechLevels measure(std::span<const float> samples, int sampleRate, LevelAnalysis::SpeechFrames* frames) {
    const std::size_t frameLength = frameLengthAt(sampleRate);
    // A trailing partial frame is never measured: 2,000 samples at 48 kHz give 2 frames, and the
    // last 80 samples are left out.
    const std::size_t frameCount = samples.size() / frameLength;

    std::vector<double> powers;
    std::vector<double> levels;
    std::vector<std::size_t> counted; // the frame number of each measured level, kept only for `frames`
    powers.reserve(frameCount);
    levels.reserve(frameCount);
    if (frames) {
        // Every frame starts as non-speech with a NaN level, and a frame skipped for NaN keeps
        // both.
        frames->speech.assign(frameCount, false);
        frames->frameDB.assign(frameCount, std::numeric_limits<float>::quiet_NaN());
        counted.reserve(frameCount);
    }
    for (std::size_t frame = 0; frame < frameCount; ++frame) {
        const double power = LevelAnalysis::sumOfSquares(samples.subspan(frame * frameLength, frameLength)) /
                             static_cast<double>(frameLength);
        // A corrupt frame says nothing about the recording's levels (and would break the ordering below).
        if (std::isnan(power)) continue;
        powers.push_back(power);
        levels.push_back(levelDB(power));
        if (frames) {
            // powers, levels and counted stay parallel, with gaps where NaN frames were skipped,
            // so counted maps each index back to its frame number for the speech flags.
            counted.push_back(frame);
            frames->frameDB[frame] = static_cast<float>(levels.back());
        }
    }
    // No whole frame, or every frame held a NaN.
    if (levels.empty()) return SpeechLevels::unknown();

    std::vector<double> sorted;
    sorted.reserve(levels.size());
    for (double level : levels)
        if (level > LevelAnalysis::digitalSilenceDB) sorted.push_back(level);
    // Too few sounding frames to trust: let the silent ones count too.
    if (sorted.size() <= 24) sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // The floor is the level at index floor(0.1 n), capped at n - 1: with 50 levels it is the
    // sixth quietest, with 5 the quietest.
    const double floorEstimate =
        sorted[std::min(n - 1, static_cast<std::size_t>(0.1 * static_cast<double>(n)))];

    // A floor of -55 dB gives a gate of -40 dB; a floor of -80 dB gives -65, raised to -60.
    const double gate = std::max(floorEstimate + 15, -60.0);
    double speechPower = 0;
    std::size_t speechFrames = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] >= gate) {
            speechPower += powers[i];
            ++speechFrames;
            if (frames) frames->speech[counted[i]] = true;
        }
    }
    // This happens when every level sits within 15 dB of the floor, such as a steady tone; the
    // floor is then only held at -90 from below, not capped at -20.
    if (speechFrames == 0) return {-40, static_cast<float>(std::max(floorEstimate, -90.0))};

    const double meanSpeechPower = speechPower / static_cast<double>(speechFrames);
    // frames->power keeps its default 0 when the return above is taken.
    if (frames) frames->power = meanSpeechPower;
    const double speech = std::clamp(levelDB(meanSpeechPower), -60.0, 0.0);
    // The floor is reported between -90 and -20 dB: any estimate at or above -20 becomes -20.
    const double floor = floorEstimate < -20 ? std::max(floorEstimate, -90.0) : -20.0;
    return {static_cast<float>(speech), static_cast<float>(floor)};
}

} // namespace

SpeechLevels LevelAnalysis::analyze(std::span<const float> samples, int sampleRate) {
    return measure(samples, sampleRate, nullptr);
}

LevelAnalysis::SpeechFrames LevelAnalysis::analyzeFrames(std::span<const float> samples, int sampleRate) {
    SpeechFrames frames;
    // measure fills speech, frameDB and power; its return value completes the result.
    frames.levels = measure(samples, sampleRate, &frames);
    return frames;
}

double LevelAnalysis::meanPower(std::span<const float> samples, int sampleRate,
                                const std::vector<bool>& frames) {
    const std::size_t frameLength = frameLengthAt(sampleRate);
    // Flags past the sound's whole frames are ignored, and frames past the end of the flags are
    // never chosen.
    const std::size_t count = std::min(frames.size(), samples.size() / frameLength);
    double sum = 0;
    std::size_t chosen = 0;
    for (std::size_t frame = 0; frame < count; ++frame) {
        if (!frames[frame]) continue;
        // NaN frames are not skipped here, so a chosen frame holding a NaN makes the result NaN.
        sum += sumOfSquares(samples.subspan(frame * frameLength, frameLength)) /
               static_cast<double>(frameLength);
        ++chosen;
    }
    // The mean of each chosen frame's mean power, so every frame weighs the same.
    return chosen > 0 ? sum / static_cast<double>(chosen) : 0;
}

} // namespace oskel
