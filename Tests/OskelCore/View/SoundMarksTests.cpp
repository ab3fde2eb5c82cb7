#include "View/SoundMarks.hpp"

#include <gtest/gtest.h>

using namespace oskel;

TEST(SoundMarks, ColourFollowsTheSumOfCodePoints) {
    struct Case {
        const char* label;
        std::size_t index;
    };
    const Case cases[] = {
        {"", 0},                 // orange
        {"ab", 3},               // 97 + 98 = 195: teal
        {"a", 1},                // 97: pink
        {"dog_bark", 1},         // 809: pink
        {"\xC3\xA9", 1},         // é is U+00E9 (233), not its two bytes (364 would give 4)
        {"\xE2\x82\xAC", 4},     // € U+20AC (8364)
        {"\xF0\x9F\x90\x95", 5}, // 🐕 U+1F415 (128021)
        {"\xFF", 5},             // a broken byte counts as U+FFFD (65533)
        {"\xC3", 5},             // so does a cut-off sequence
        {"\xE2\x82"
         "a",
         6}, // a cut-off sequence is one U+FFFD however many of its bytes came (65630)
    };
    for (const auto& c : cases) EXPECT_EQ(SoundMarks::index(c.label), c.index) << c.label;
    // Every place of the palette is reachable, and a label always gets the same colour.
    EXPECT_EQ(SoundMarks::color("ab", false), RGB::hex(0x30B0C7));
    EXPECT_EQ(SoundMarks::color("", true), RGB::hex(0xFF9F0A));
    EXPECT_EQ(SoundMarks::color("dog_bark", false), SoundMarks::color("dog_bark", false));
    for (bool dark : {false, true})
        for (std::size_t i = 0; i < 8; ++i)
            EXPECT_EQ(SoundMarks::color(std::string(1, static_cast<char>('h' + i)), dark),
                      SoundMarks::palette(dark)[(104 + i) % 8]);
}
