#include "SoundLabeler.hpp"
#include "SoundLabels.hpp"

#include <functional>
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

} // namespace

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

TEST(SoundLabeler, AFailingClassifierReturnsNoWindows) {
    RecordingClassifier classifier(31200);
    classifier.failAt = 3;
    EXPECT_THROW(SoundLabeler::windows(ramp(5.0), classifier), SoundClassifierError);

    RecordingClassifier tooShort(1000);
    EXPECT_THROW(SoundLabeler::windows(ramp(1.0), tooShort), SoundClassifierError);
}
