// File sizes as text: units, rounding at each unit's edge, and the reader's decimal separator.

#include "Values/ByteCountText.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;

TEST(ByteCountText, FileSizes) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1'000, "1 KB"},
        {1'499, "1 KB"},
        {1'500, "2 KB"},
        {999'499, "999 KB"},
        // Rounds up to 1,000 KB: the next unit.
        {999'500, "1 MB"},
        {999'999, "1 MB"},
        {11'520'000, "11.5 MB"},
        {11'550'000, "11.6 MB"},
        {999'949'999, "999.9 MB"},
        {999'950'000, "1 GB"},
        {1'050'000'000, "1.05 GB"},
        {2'000'000'000, "2 GB"},
        {1'234'567'890, "1.23 GB"},
        {1'235'000'000, "1.24 GB"},
        {3'000'000'000'000, "3 TB"},
        {999'995'000'000'000, "1 PB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
        {-1'500'000, "-1.5 MB"},
        {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ByteCountText::file(c.bytes), c.text) << c.bytes;
}

TEST(ByteCountText, TheReadersDecimalSeparator) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {1'234'567'890, "1,23 GB"}, {11'520'000, "11,5 MB"}, {2'000'000'000, "2 GB"}, {999, "999 bytes"}};
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(ByteCountText::file(bytes, ","), text) << bytes;
    // A separator of more than one byte, as some locales have.
    EXPECT_EQ(ByteCountText::file(1'500'000, "\u066B"), "1\u066B5 MB");
}
