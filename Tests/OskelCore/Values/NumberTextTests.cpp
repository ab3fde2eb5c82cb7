// Numbers in the texts people and scripts read: the shortest form that reads back the same value.

#include "Values/NumberText.hpp"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <string>

using namespace oskel;

// Each case checks the exact text, and for finite values that strtod reads it back to the
// identical double. Whole numbers keep a trailing ".0", very small or large values take an
// exponent, and NaN and infinities are compared as text only.
TEST(NumberText, ShortestReadsBackTheSameValueWithAPoint) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {704, "704.0"},      {612.5, "612.5"},
        {760, "760.0"},      {0.0, "0.0"},
        {-4.25, "-4.25"},    {0.1 + 0.2, "0.30000000000000004"},
        {704.6, "704.6"},    {1e-5, "1e-05"},
        {1e20, "1e+20"},     {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-HUGE_VAL, "-inf"},
    };
    for (const auto& c : cases) {
        const std::string text = NumberText::shortest(c.value);
        EXPECT_EQ(text, c.text) << c.value;
        // NaN never equals itself and infinities have no digits to read back, so only finite
        // values get the round-trip check.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
        }
    }
}
