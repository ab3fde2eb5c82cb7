/*
 * Checks the mel front end against reference output kept in the source tree's Vendor/soundclass
 * folder, to within 1e-4 for every value, and checks that a second run over the same object gives
 * identical output.
 */
#include "SoundClassifier.hpp"
#include "SoundLabels.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace oskel;
using namespace oskel::soundclass;

namespace {

std::filesystem::path vendor() { return test::sourceDir() / "Vendor" / "soundclass"; }

std::vector<float> melMatrix() {
    // The matrix holds bands times bins floats.
    return readFloats(vendor() / melMatrixFile, MelFrontEnd::bands * MelFrontEnd::bins);
}

} // namespace

TEST(MelFrontEnd, MatchesTheReferenceFrontEndOnTheTestVector) {
    // 31200 samples at the 32 kHz the file name gives is 0.975 s.
    const auto sound = readFloats(vendor() / "testvectors" / "speech_0975s_32k.f32", 31200);
    const auto expected = readFloats(vendor() / "testvectors" / "speech_0975s_mel_1x1x128x98.f32", 128 * 98);
    const auto matrix = melMatrix();
    MelFrontEnd frontEnd(matrix, sound.size());
    ASSERT_EQ(frontEnd.frames(), 98u);
    std::vector<float> mel(128 * 98);
    frontEnd.compute(sound, mel);
    float worst = 0;
    // Largest absolute difference over all 128 by 98 values.
    for (std::size_t i = 0; i < mel.size(); ++i) worst = std::max(worst, std::abs(mel[i] - expected[i]));
    EXPECT_LT(worst, 1e-4f);
    RecordProperty("worstMelError", std::to_string(worst));
    // A second run over the same buffers gives the same values.
    std::vector<float> again(mel.size());
    // Reusing the same front end shows that no state from the first run changes the second.
    frontEnd.compute(sound, again);
    EXPECT_EQ(again, mel);
}
