#include "Insights/SoundEvents.hpp"
#include "Insights/SoundLabels.hpp"
#include "Speech/SoundLabeler.hpp"
#include "TestSupport.hpp"
#include "Values/Cancellation.hpp"

#include <cmath>
#include <functional>
#include <stop_token>
#include <gtest/gtest.h>

using namespace oskel;

namespace {

// Reports what it was given: the time (in seconds, read off a ramp recording) of its first and last
// sample, and fixed probabilities for three labels.
class RecordingClassifier : public soundclass::Classifier {
public:
    explicit RecordingClassifier(std::size_t inputSamples) : input_(inputSamples) {}
    const std::vector<std::string>& labels() const override { return labels_; }
    std::size_t inputSamples() const override { return input_; }
    void classify(std::span<const float> sound, std::span<float> probabilities) override {
        if (sound.size() != input_ || probabilities.size() != labels_.size()) throw std::logic_error("sizes");
        if (failAt && calls.size() == *failAt) throw SoundClassifierError("network failed");
        calls.push_back({sound.front(), sound.back()});
        probabilities[0] = 0.2f;    // exactly at the threshold: kept
        probabilities[1] = 0.1999f; // just under: dropped
        probabilities[2] = static_cast<float>(calls.size()) / 100.0f + 0.5f;
    }

    std::vector<std::pair<float, float>> calls;
    std::optional<std::size_t> failAt;

private:
    std::size_t input_;
    std::vector<std::string> labels_{"speech", "hum", "music"};
};

// A recording whose sample values are their own time in seconds; after conversion to 32 kHz the values
// still read as times, which shows where each window's sound came from.
std::vector<float> ramp(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(i) / 48000.0f;
    return out;
}

// Hears a door whenever anything louder than a quiet room is in its input: with the sound around each
// window, the worst case of a classifier naming a sound in the windows beside it.
class DoorEverywhereClassifier : public soundclass::Classifier {
public:
    const std::vector<std::string>& labels() const override { return labels_; }
    std::size_t inputSamples() const override { return soundclass::AudioSetClassifier::labelingSamples; }
    void classify(std::span<const float> sound, std::span<float> probabilities) override {
        bool heard = false;
        for (float x : sound)
            heard |= std::abs(x) > 0.05f;
        probabilities[0] = heard ? 0.9f : 0.0f;
    }

private:
    std::vector<std::string> labels_{"door"};
};

// Gives each window, in the order the labeler asks, the scores a function of its number gives.
class ScriptedClassifier : public soundclass::Classifier {
public:
    using Script = std::function<std::vector<float>(std::size_t window)>;
    ScriptedClassifier(std::vector<std::string> labels, Script script)
        : labels_(std::move(labels)), script_(std::move(script)) {}
    const std::vector<std::string>& labels() const override { return labels_; }
    std::size_t inputSamples() const override { return soundclass::AudioSetClassifier::labelingSamples; }
    void classify(std::span<const float>, std::span<float> probabilities) override {
        const auto scores = script_(calls_++);
        std::copy(scores.begin(), scores.end(), probabilities.begin());
    }

private:
    std::vector<std::string> labels_;
    Script script_;
    std::size_t calls_ = 0;
};

} // namespace

// The classifier's scores for steady sounds flicker about the events' level: hiss and hum are averaged over
// ten seconds, other steady sounds only steadied over two, so an appliance on for a few seconds stays.
TEST(SoundLabeler, SteadySoundsAreSteadied) {
    ScriptedClassifier classifier({"static", "vacuum_cleaner", "dog_bark"}, [](std::size_t k) {
        return std::vector<float>{k % 6 < 3 ? 0.7f : 0.4f, // sure in three windows of six
                                  (k >= 8 && k <= 13) || k == 20 ? 0.9f : 0.0f, // 3.9 to 7.3 s, and a flicker
                                  0.0f};
    });
    const auto windows = SoundLabeler::windows(std::vector<float>(12 * 48000, 0.0f), classifier);
    ASSERT_EQ(windows.size(), 24u);
    const SoundEvents events(windows, 12);
    const std::vector<SoundEvent> expected{{"static", 0, 12}, {"vacuum_cleaner", 3.9, 7.3125}};
    ASSERT_EQ(events.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events.events[i].label, expected[i].label);
        EXPECT_NEAR(events.events[i].start, expected[i].start, 1e-9) << expected[i].label;
        EXPECT_NEAR(events.events[i].end, expected[i].end, 1e-9) << expected[i].label;
    }
}

// Sounds made with sox over a quiet room's hiss: each is listed once, starting and ending within a quarter
// of a second of the sound, however early and late the classifier hears it.
TEST(SoundLabeler, EventsStartAndEndWithTheSound) {
    if (!test::haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    struct Row {
        const char* what;
        std::string effects;
        double seconds, start, end;
    };
    const Row rows[] = {
        {"a 1 kHz tone", "synth 2 sine 1000 vol 0.3 pad 6 4", 12, 6.0, 8.0},
        {"eight clicks", "synth 0.004 whitenoise fade 0 0.004 0.003 pad 0 0.246 repeat 7 vol 0.8 pad 4 4", 10,
         4.0, 5.754},
        {"a door slam", "synth 0.5 brownnoise lowpass 800 norm -3 fade q 0.003 0.5 0.45 pad 5 4.5", 10, 5.0,
         5.5},
        {"a tone from the start", "synth 1.5 sine 440 vol 0.3 pad 0 6", 7.5, 0.0, 1.5},
        {"a tone to the end", "synth 1.5 sine 440 vol 0.3 pad 6", 7.5, 6.0, 7.5},
    };
    test::TempDir dir;
    auto sox = [&](const std::string& effects) {
        const auto file = dir / "sound.wav";
        const auto made =
            test::runCommand("sox -R -n -r 48000 -c 1 -b 32 -e float '" + file.string() + "' " + effects);
        return made.status == 0 ? test::readWithSox(file) : std::vector<float>{};
    };
    const auto room = sox("synth 12 pinknoise vol 0.001");
    ASSERT_EQ(room.size(), 12u * 48000);
    for (const auto& row : rows) {
        auto samples = sox(row.effects);
        ASSERT_NEAR(static_cast<double>(samples.size()) / 48000, row.seconds, 0.01) << row.what;
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] += room[i];
        DoorEverywhereClassifier classifier;
        const SoundEvents events(SoundLabeler::windows(samples, classifier), row.seconds);
        ASSERT_EQ(events.events.size(), 1u) << row.what;
        EXPECT_NEAR(events.events[0].start, row.start, 0.25) << row.what;
        EXPECT_NEAR(events.events[0].end, row.end, 0.25) << row.what;
    }
}

TEST(SoundLabeler, WindowsFollowTheGridAndKeepLabelsFromTwentyPercent) {
    RecordingClassifier classifier(31200);
    const auto samples = ramp(3.0);
    const auto windows = SoundLabeler::windows(samples, classifier);
    ASSERT_EQ(windows.size(), 6u); // 0 … 2.4375 s, the last ending past 3 s
    for (std::size_t k = 0; k < windows.size(); ++k) {
        EXPECT_DOUBLE_EQ(windows[k].start, 0.4875 * static_cast<double>(k));
        EXPECT_DOUBLE_EQ(windows[k].end, windows[k].start + 0.975); // its own length, not the next start
        EXPECT_EQ(windows[k].labels.size(), 2u);
        EXPECT_DOUBLE_EQ(windows[k].labels.at("speech"), double(0.2f));
        EXPECT_FALSE(windows[k].labels.count("hum"));
        EXPECT_NEAR(windows[k].labels.at("music"), 0.5 + 0.01 * static_cast<double>(k + 1), 1e-6);
    }
    // Each window heard its own stretch of sound; the last, running past the end, the recording's last 0.975
    // s.
    ASSERT_EQ(classifier.calls.size(), 6u);
    for (std::size_t k = 1; k + 1 < 6; ++k) {
        EXPECT_NEAR(classifier.calls[k].first, 0.4875 * static_cast<double>(k), 1e-4) << k;
        EXPECT_NEAR(classifier.calls[k].second, 0.4875 * static_cast<double>(k) + 0.975 - 1.0 / 32000, 1e-4)
            << k;
    }
    EXPECT_NEAR(classifier.calls[5].first, 3.0 - 0.975, 1e-4);
}

TEST(SoundLabeler, ContextIsCentredOnTheWindowAndKeptInsideTheRecording) {
    RecordingClassifier classifier(31200 + 2 * 32000); // a second each side
    const auto windows = SoundLabeler::windows(ramp(10.0), classifier);
    ASSERT_EQ(windows.size(), 20u);
    EXPECT_NEAR(classifier.calls[0].first, 0.0, 1e-4);                     // pulled in at the start
    EXPECT_NEAR(classifier.calls[4].first, 4 * 0.4875 - 1.0, 1e-4);        // centred
    EXPECT_NEAR(classifier.calls[19].first, 10.0 - 95200.0 / 32000, 1e-4); // pulled in at the end
}

TEST(SoundLabeler, ShortAndEmptyRecordings) {
    RecordingClassifier classifier(31200);
    EXPECT_TRUE(SoundLabeler::windows({}, classifier).empty());
    EXPECT_TRUE(classifier.calls.empty());

    // Shorter than a window: one window, the sound followed by silence.
    const auto windows = SoundLabeler::windows(ramp(0.5), classifier);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].start, 0.0);
    EXPECT_EQ(windows[0].end, 0.975);
    EXPECT_EQ(classifier.calls[0].second, 0.0f);
}

// A stop (a quit, another recording opened) ends the analysis before the next window.
TEST(SoundLabeler, AStopEndsTheAnalysisBeforeTheNextWindow) {
    std::stop_source stop;
    std::size_t heard = 0;
    ScriptedClassifier classifier({"static"}, [&](std::size_t k) {
        heard = k + 1;
        if (k == 2) stop.request_stop();
        return std::vector<float>{0.0f};
    });
    EXPECT_THROW(SoundLabeler::windows(std::vector<float>(12 * 48000, 0.0f), classifier, stop.get_token()),
                 Cancelled);
    EXPECT_EQ(heard, 3u);
}

TEST(SoundLabeler, AFailingClassifierReturnsNoWindows) {
    RecordingClassifier classifier(31200);
    classifier.failAt = 3;
    EXPECT_THROW(SoundLabeler::windows(ramp(5.0), classifier), SoundClassifierError);

    RecordingClassifier tooShort(1000);
    EXPECT_THROW(SoundLabeler::windows(ramp(1.0), tooShort), SoundClassifierError);
}
