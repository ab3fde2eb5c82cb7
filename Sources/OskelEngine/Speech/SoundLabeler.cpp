#include "Speech/SoundLabeler.hpp"

#include "Insights/SoundLabels.hpp"
#include "Sound/Resample32k.hpp"
#include "Speech/SteadyBackground.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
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
    Converted(std::span<const float> input, std::size_t length) : input_(input), buffer_(length) {}

    std::span<const float> at(std::ptrdiff_t first) {
        const auto length = static_cast<std::ptrdiff_t>(buffer_.size());
        std::ptrdiff_t kept = 0;
        if (valid_ && first >= first_ && first < first_ + length) {
            kept = first_ + length - first;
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

// Plain arrays, never destroyed: a classification still running on a worker at exit reads them safely.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view label) {
    return std::find(names.begin(), names.end(), label) != names.end();
}

// Sounds that stay: heard best over long stretches, and judged by the steady-background measure too.
bool isSteady(std::string_view label) {
    static constexpr std::array<std::string_view, 23> steady{"white_noise",
                                                             "pink_noise",
                                                             "static",
                                                             "noise",
                                                             "environmental_noise",
                                                             "hum",
                                                             "mains_hum",
                                                             "buzz",
                                                             "mechanical_fan",
                                                             "air_conditioner",
                                                             "hair_dryer",
                                                             "vacuum_cleaner",
                                                             "engine_idling",
                                                             "whir",
                                                             "throbbing",
                                                             "vibration",
                                                             "wind",
                                                             "wind_noise_microphone",
                                                             "rain",
                                                             "rain_on_surface",
                                                             "traffic_noise_roadway_noise",
                                                             "crowd",
                                                             "chatter"};
    return among(steady, label);
}

// The classifier's names for what the steady-background measure finds; where the measure has found a
// steady sound they give way to its one label.
bool sameSteadySound(std::string_view label, std::string_view found) {
    static constexpr std::array<std::string_view, 4> hum{"hum", "mains_hum", "sine_wave", "buzz"};
    static constexpr std::array<std::string_view, 6> noise{
        "white_noise", "pink_noise", "static", "noise", "environmental_noise", "mechanical_fan"};
    return (among(hum, label) && among(hum, found)) || (among(noise, label) && among(noise, found));
}

// Hiss and hum: what the steady-background measure hears too.
bool isMeasured(std::string_view label) {
    return isSteady(label) && (sameSteadySound(label, "mains_hum") || sameSteadySound(label, "white_noise"));
}

// Passing sounds: background sounds that come and go, whose times the labeler places by the sound itself.
bool isPassing(std::string_view label) {
    return SoundLabels::group(label) == SoundLabels::SoundGroup::background && !isSteady(label) &&
           label != "silence";
}

struct Stretch {
    double start = 0, end = 0;
};

constexpr std::size_t levelFrame = 480; // 10 ms
// A frame is part of a sound when it is this far above the recording's quiet level.
constexpr double soundAbove = 10.0;
constexpr double quietestSoundLevel = -70.0;
// Sounds closer than this are one sound (the clicks of a keyboard, the beats of a knock).
constexpr double joiningPause = 0.3;
// Sounds up to this long, away from speech, are judged as a whole.
constexpr double wholeSoundSeconds = 4.0;
// Hiss and hum scores are averaged over this many seconds on each side, other steady sounds' take the
// median over the shorter reach.
constexpr double steadyPoolSeconds = 5.0;
constexpr double steadyMedianSeconds = 1.0;

// The stretches of the recording that stand out from its quiet level, or none when nothing stands out or
// everything does (then there is nothing to place sounds by).
std::vector<Stretch> soundStretches(std::span<const float> samples) {
    const std::size_t frames = samples.size() / levelFrame;
    if (frames == 0) return {};
    std::vector<double> levels(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::size_t i = f * levelFrame; i < (f + 1) * levelFrame; ++i)
            sum += double(samples[i]) * samples[i];
        levels[f] = 10 * std::log10(std::max(sum / levelFrame, 1e-20));
    }
    std::vector<double> sorted = levels;
    const auto low = sorted.begin() + static_cast<std::ptrdiff_t>(frames / 10);
    std::nth_element(sorted.begin(), low, sorted.end());
    const double threshold = std::max(*low + soundAbove, quietestSoundLevel);

    std::vector<Stretch> out;
    constexpr double frameSeconds = double(levelFrame) / inputRate;
    bool quietSomewhere = false;
    for (std::size_t f = 0; f < frames; ++f) {
        if (levels[f] < threshold) {
            quietSomewhere = true;
            continue;
        }
        const double start = static_cast<double>(f) * frameSeconds, end = start + frameSeconds;
        if (!out.empty() && start - out.back().end < joiningPause)
            out.back().end = end;
        else
            out.push_back({start, end});
    }
    if (!quietSomewhere) return {};
    return out;
}

// Context lets the classifier name a sound in the windows beside it too. A passing sound's label stays only
// in windows that hold some of a sound, and takes up only that part of them; a short sound away from speech
// gets the score its windows agree on (the second best), so its first and last windows are not left unsure.
void placePassingSounds(std::vector<SoundWindow>& windows, std::span<const float> samples, double duration) {
    const auto stretches = soundStretches(samples);
    if (stretches.empty()) return;
    auto overlapping = [&](const SoundWindow& w, const Stretch& s) {
        return w.start < s.end && w.end > s.start;
    };

    for (const auto& stretch : stretches) {
        if (stretch.end - stretch.start > wholeSoundSeconds) continue;
        std::vector<SoundWindow*> heard;
        bool speech = false;
        // The windows come in time order, their ends too: from the first ending after the stretch starts
        // to the last starting before it ends.
        auto w = std::partition_point(windows.begin(), windows.end(),
                                      [&](const SoundWindow& x) { return x.end <= stretch.start; });
        for (; w != windows.end() && w->start < stretch.end; ++w)
            if (overlapping(*w, stretch)) {
                heard.push_back(&*w);
                for (const auto& [label, confidence] : w->labels)
                    speech |=
                        confidence >= 0.5 && SoundLabels::group(label) == SoundLabels::SoundGroup::voice;
            }
        if (speech || heard.empty()) continue;
        std::map<std::string, std::vector<double>> scores;
        for (const auto* w : heard)
            for (const auto& [label, confidence] : w->labels)
                if (isPassing(label)) scores[label].push_back(confidence);
        for (auto& [label, values] : scores) {
            values.resize(heard.size(), 0.0);
            std::sort(values.begin(), values.end(), std::greater<>());
            const double agreed = values.size() > 1 ? values[1] : values[0];
            if (agreed < SoundWindowGrid::minimumConfidence) continue;
            for (auto* w : heard) {
                double& confidence = w->labels[label];
                confidence = std::max(confidence, agreed);
            }
        }
    }

    for (auto& w : windows) {
        const double end = std::min(w.end, duration);
        const Stretch* first = nullptr;
        const Stretch* last = nullptr;
        for (auto s = std::partition_point(stretches.begin(), stretches.end(),
                                           [&](const Stretch& x) { return x.end <= w.start; });
             s != stretches.end() && s->start < end; ++s) {
            if (!first) first = &*s;
            last = &*s;
        }
        for (auto it = w.labels.begin(); it != w.labels.end();) {
            if (!isPassing(it->first)) {
                ++it;
                continue;
            }
            if (!first) {
                it = w.labels.erase(it);
                continue;
            }
            const double from = std::max(w.start, first->start), to = std::min(end, last->end);
            if (from > w.start || to < w.end) w.extents[it->first] = {from, to};
            ++it;
        }
    }
}

// Steady sounds: the classifier's scores averaged over long stretches (a hiss is not there one second and
// gone the next), then the steady-background measure's findings, which replace the classifier's own names
// for the same sound.
void placeSteadySounds(std::vector<SoundWindow>& windows, std::span<const float> samples, double duration) {
    std::map<std::string, std::vector<double>> scores;
    for (std::size_t k = 0; k < windows.size(); ++k)
        for (const auto& [label, confidence] : windows[k].labels)
            if (isSteady(label)) {
                auto& values = scores[label];
                values.resize(windows.size(), 0.0);
                values[k] = confidence;
            }
    // The windows come in time order: those within reach of window k run from `first` to before `last`.
    // Hiss and hum are averaged over the long reach; other steady sounds (an appliance, rain) may stop after
    // a few seconds and take the median of the short reach, which only steadies them.
    for (const auto& [label, values] : scores) {
        const bool measured = isMeasured(label);
        const double reach = measured ? steadyPoolSeconds : steadyMedianSeconds;
        std::vector<double> sums(values.size() + 1, 0.0), near;
        for (std::size_t j = 0; j < values.size(); ++j)
            sums[j + 1] = sums[j] + values[j];
        std::size_t first = 0, last = 0;
        for (std::size_t k = 0; k < windows.size(); ++k) {
            while (windows[first].start < windows[k].start - reach)
                ++first;
            while (last < windows.size() && windows[last].start <= windows[k].start + reach)
                ++last;
            double pooled = (sums[last] - sums[first]) / static_cast<double>(last - first);
            if (!measured) {
                near.assign(values.begin() + static_cast<std::ptrdiff_t>(first),
                            values.begin() + static_cast<std::ptrdiff_t>(last));
                const auto middle = near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2);
                std::nth_element(near.begin(), middle, near.end());
                pooled = *middle;
            }
            if (pooled >= SoundWindowGrid::minimumConfidence)
                windows[k].labels[label] = pooled;
            else
                windows[k].labels.erase(label);
        }
    }

    for (const auto& found : SteadyBackground::find(samples))
        for (auto& w : windows) {
            const double middle = (w.start + std::min(w.end, duration)) / 2;
            if (middle < found.start || middle >= found.end) continue;
            std::erase_if(w.labels,
                          [&](const auto& entry) { return sameSteadySound(entry.first, found.label); });
            w.labels[found.label] = found.confidence;
        }

    // The last window runs past the end of the recording; steady sounds end with it.
    for (auto& w : windows)
        if (w.end > duration)
            for (const auto& [label, confidence] : w.labels)
                if (isSteady(label) && !w.extents.contains(label))
                    w.extents[label] = {w.start, std::max(w.start, duration)};
}

} // namespace

std::vector<SoundWindow> windows(std::span<const float> samples, soundclass::Classifier& classifier,
                                 const std::stop_token& stop) {
    const std::size_t count = SoundWindowGrid::count(samples.size(), inputRate);
    std::vector<SoundWindow> out;
    if (count == 0) return out;
    const auto& labels = classifier.labels();
    const auto inputLength = static_cast<std::ptrdiff_t>(classifier.inputSamples());
    if (inputLength < windowSamples) throw SoundClassifierError("The classifier takes less than a window");
    const auto total = static_cast<std::ptrdiff_t>(Resample32k::outputLength(samples.size()));
    const std::ptrdiff_t context = (inputLength - windowSamples) / 2;

    Converted converted(samples, static_cast<std::size_t>(inputLength));
    std::vector<float> probabilities(labels.size());
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        checkCancelled(stop);
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(k) * hopSamples;
        // Centred on the window; pulled back inside the recording so that no sound is wasted on silence.
        const std::ptrdiff_t first =
            std::max<std::ptrdiff_t>(0, std::min(start - context, total - inputLength));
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
    const double duration = static_cast<double>(samples.size()) / inputRate;
    placePassingSounds(out, samples, duration);
    placeSteadySounds(out, samples, duration);
    return out;
}

} // namespace oskel::SoundLabeler
