#include "Transcript/UnicodeText.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace oskel;

TEST(UnicodeText, FirstCharactersCutsOnlyBetweenUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    const std::string e = "\xC3\xA9";                              // é: two bytes
    const std::string eAcute = "e\xCC\x81";                        // e and a combining acute: one character
    const std::string euro = "\xE2\x82\xAC";                       // three bytes
    const std::string dog = "\xF0\x9F\x90\x95";                    // four bytes
    const std::string france = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"; // two regional indicators: one flag
    const std::string germany = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // woman, joiner, girl
    const Case cases[] = {
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 9, "abc"},
        {"h" + e + "llo", 2, "h" + e},
        {e + e + e, 4, e + e + e}, // fewer characters than the count, more bytes
        {eAcute + "x", 1, eAcute},
        {family + "a", 1, family},
        {france + germany, 1, france},
        {"a" + euro + dog + "z", 3, "a" + euro + dog},
        {"\r\nx", 1, "\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unicode::firstCharacters(c.text, c.count), c.expected) << c.text << " / " << c.count;
}

TEST(UnicodeText, FirstCharactersOfBrokenUtf8EndAtACharactersEdge) {
    // A cut-off sequence, a lone continuation byte and an invalid byte among whole characters.
    const std::string text = "a\xE2\x82"
                             "b\x80\xC3\xA9\xFF\xE2\x82\xAC";
    const auto all = unicode::characters(text);
    std::string joined;
    for (std::size_t count = 0; count <= all.size(); ++count) {
        const std::string_view cut = unicode::firstCharacters(text, count);
        EXPECT_EQ(cut, joined) << count;
        EXPECT_EQ(unicode::scalars(cut) + unicode::scalars(text.substr(cut.size())), unicode::scalars(text))
            << count;
        if (count < all.size()) joined += all[count];
    }
    EXPECT_EQ(unicode::firstCharacters(text, all.size()), text);
}
