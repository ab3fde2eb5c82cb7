/*
 * Checks the sound classifier's mel front end and network against reference vectors in the source
 * tree's vendor folder, first separately and then together through classify. It also checks that a
 * folder with missing or unreadable files makes construction throw SoundClassifierError.
 */
#include "Insights/SoundLabels.hpp"
#include "Speech/SoundClassifier.hpp"
#include "TestSupport.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::soundclass;

namespace {

std::filesystem::path vendor() {
    return test::sourceDir() / "Vendor" / "soundclass";
}

// The mel matrix is read as exactly bands × bins floats, the size MelFrontEnd is built with.
std::vector<float> melMatrix() {
    return readFloats(vendor() / melMatrixFile, MelFrontEnd::bands * MelFrontEnd::bins);
}

} // namespace

TEST(MelFrontEnd, MatchesTheReferenceFrontEndOnTheTestVector) {
    const auto sound = readFloats(vendor() / "testvectors" / "speech_0975s_32k.f32", 31200);
    const auto expected = readFloats(vendor() / "testvectors" / "speech_0975s_mel_1x1x128x98.f32", 128 * 98);
    const auto matrix = melMatrix();
    MelFrontEnd frontEnd(matrix, sound.size());
    // 31200 samples, 0.975 s at 32 kHz, give 98 frames, matching the reference tensor's shape of
    // 1×1×128×98.
    ASSERT_EQ(frontEnd.frames(), 98u);
    std::vector<float> mel(128 * 98);
    frontEnd.compute(sound, mel);
    float worst = 0;
    for (std::size_t i = 0; i < mel.size(); ++i)
        worst = std::max(worst, std::abs(mel[i] - expected[i]));
    EXPECT_LT(worst, 1e-4f);
    RecordProperty("worstMelError", std::to_string(worst));
    // A second run over the same buffers gives the same values.
    std::vector<float> again(mel.size());
    // Running compute again into a fresh buffer must give identical values, so no state from the
    // first call may change the result.
    frontEnd.compute(sound, again);
    EXPECT_EQ(again, mel);
}

TEST(AudioSetClassifier, MatchesTheReferenceModelOnTheTestVector) {
    const auto sound = readFloats(vendor() / "testvectors" / "speech_0975s_32k.f32", 31200);
    const auto mel = readFloats(vendor() / "testvectors" / "speech_0975s_mel_1x1x128x98.f32", 128 * 98);
    const auto expected = readFloats(vendor() / "testvectors" / "speech_0975s_probs_527.f32", 527);
    AudioSetClassifier classifier(vendor());
    ASSERT_EQ(classifier.labels().size(), 527u);
    ASSERT_EQ(classifier.inputSamples(), 31200u);

    auto worst = [&](const std::vector<float>& p) {
        float w = 0;
        for (std::size_t i = 0; i < p.size(); ++i)
            w = std::max(w, std::abs(p[i] - expected[i]));
        return w;
    };
    std::vector<float> fromMel(527), fromSound(527);
    // Feeding the reference mel straight to the network tests it apart from the front end;
    // classify then tests both stages together.
    classifier.classifyMel(mel, fromMel);
    EXPECT_LT(worst(fromMel), 1e-4f);
    classifier.classify(sound, fromSound);
    EXPECT_LT(worst(fromSound), 1e-4f);
    RecordProperty("worstProbabilityError", std::to_string(std::max(worst(fromMel), worst(fromSound))));

    const auto top = std::max_element(fromSound.begin(), fromSound.end()) - fromSound.begin();
    EXPECT_EQ(classifier.labels()[static_cast<std::size_t>(top)], "speech"); // AudioSet's "Speech"
    // Index 0 is the label checked as top at 424, and its probability must be near 0.780.
    EXPECT_NEAR(fromSound[0], 0.780f, 0.001f);
}

TEST(AudioSetClassifier, MissingOrBrokenFilesAreReported) {
    test::TempDir dir;
    EXPECT_THROW(AudioSetClassifier(dir.path()), SoundClassifierError);
    for (auto name : {classListFile, melMatrixFile})
        std::filesystem::copy_file(vendor() / name, dir / std::string(name));
    // From here every folder still holds an unusable model file, so each construction must throw,
    // whatever else is in place.
    std::ofstream(dir / std::string(modelFile)) << "not a network";
    EXPECT_THROW(AudioSetClassifier(dir.path()), SoundClassifierError);
    std::ofstream(dir / std::string(melMatrixFile)) << "short";
    EXPECT_THROW(AudioSetClassifier(dir.path()), SoundClassifierError);
}
