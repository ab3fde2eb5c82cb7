#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>

// The generated speech every sound test relies on: real length, real level, 48 kHz.
TEST(TestSupport, SynthesizesSpeechAt48kHz) {
    if (!oskel::test::haveProgram("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
    auto speech = oskel::test::synthesizeSpeech("It's a test of the speech maker.");
    ASSERT_GT(speech.size(), 48000u);
    ASSERT_LT(speech.size(), 48000u * 5);
    double energy = 0;
    for (float s : speech) energy += double(s) * s;
    EXPECT_GT(std::sqrt(energy / speech.size()), 0.01);
}
