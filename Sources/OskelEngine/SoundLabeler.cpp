/*
 * Splits a 48 kHz recording into overlapping windows, scores each one with a classifier, and keeps
 * only the labels whose confidence reaches the grid's minimum. windows asks the classifier how
 * many 32 kHz samples it takes and centres that many on each window. It gets each stretch through
 * Converted, which keeps the part that overlaps the previous stretch so that only new samples are
 * resampled. Stretches are asked for in increasing order, which is what makes the reuse pay off.
 */
#include "SoundLabeler.hpp"

#include "Resample32k.hpp"
#include "SoundLabels.hpp"

#include <algorithm>
#include <cstring>

namespace oskel::SoundLabeler {

namespace {

constexpr std::size_t inputRate = 48000;
constexpr std::ptrdiff_t windowSamples = 31200; // 0.975 s at 32 kHz
constexpr std::ptrdiff_t hopSamples = 15600;    // 0.4875 s at 32 kHz

// The 32 kHz sound of a stretch of the recording, keeping what the previous stretch already converted
// (consecutive windows overlap).
class Converted {
public:
    // The buffer is sized once to the classifier's input length; input_ only refers to the
    // caller's samples, which must outlive this.
    Converted(std::span<const float> input, std::size_t length) : input_(input), buffer_(length) {}

    // Moves the overlap with the previous stretch to the front and renders only the rest. Example:
    // length 63200, previous first 0, new first 15600 gives kept 47600, so rendering starts at
    // position 63200 into buffer offset 47600. The returned span is overwritten by the next call.
    std::span<const float> at(std::ptrdiff_t first) {
        const auto length = static_cast<std::ptrdiff_t>(buffer_.size());
        std::ptrdiff_t kept = 0;
        // A stretch that starts before the previous one, or past its end, keeps nothing and is
        // rendered whole.
        if (valid_ && first >= first_ && first < first_ + length) {
            kept = first_ + length - first;
            // memmove rather than memcpy because source and destination overlap.
            std::memmove(buffer_.data(), buffer_.data() + (first - first_),
                         static_cast<std::size_t>(kept) * sizeof(float));
        }
        Resample32k::render(input_, first + kept,
                            std::span<float>(buffer_).subspan(static_cast<std::size_t>(kept)));
        first_ = first;
        valid_ = true;
        return buffer_;
    }

private:
    std::span<const float> input_;
    std::vector<float> buffer_;
    std::ptrdiff_t first_ = 0;
    bool valid_ = false;
};

} // namespace

std::vector<SoundWindow> windows(std::span<const float> samples, soundclass::Classifier& classifier) {
    const std::size_t count = SoundWindowGrid::count(samples.size(), inputRate);
    std::vector<SoundWindow> out;
    if (count == 0) return out;
    const auto& labels = classifier.labels();
    const auto inputLength = static_cast<std::ptrdiff_t>(classifier.inputSamples());
    // A shorter input would make the context negative and cut windows short.
    if (inputLength < windowSamples) throw SoundClassifierError("The classifier takes less than a window");
    const auto total = static_cast<std::ptrdiff_t>(Resample32k::outputLength(samples.size()));
    // Half of the input beyond the window goes on each side. With 63200 input samples this is
    // (63200 − 31200) / 2 = 16000, or 0.5 s.
    const std::ptrdiff_t context = (inputLength - windowSamples) / 2;

    Converted converted(samples, static_cast<std::size_t>(inputLength));
    std::vector<float> probabilities(labels.size());
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(k) * hopSamples;
        // Centred on the window; pulled back inside the recording so that no sound is wasted on silence.
        const std::ptrdiff_t first =
            std::max<std::ptrdiff_t>(0, std::min(start - context, total - inputLength));
        // probabilities is reused for every window; only confident values are copied out below.
        classifier.classify(converted.at(first), probabilities);
        SoundWindow window;
        window.start = static_cast<double>(k) * SoundWindowGrid::hopSeconds;
        window.end = window.start + SoundWindowGrid::windowSeconds;
        for (std::size_t c = 0; c < labels.size(); ++c) {
            const double confidence = probabilities[c];
            if (confidence >= SoundWindowGrid::minimumConfidence) window.labels[labels[c]] = confidence;
        }
        out.push_back(std::move(window));
    }
    return out;
}

} // namespace oskel::SoundLabeler
