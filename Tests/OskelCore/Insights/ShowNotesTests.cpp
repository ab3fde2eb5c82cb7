/*
 * Checks how ShowNotes renders a title, summary, key points, chapters, quotes and tags as a
 * Markdown document that opens with front matter between --- lines. It also checks how ShowNotes
 * sorts chapters, reduces tags to a plain form and round-trips through JSON. Most tests render
 * through inUTC so the date line does not depend on the machine's zone. They compare either the
 * whole document or, through body, only the part after the front matter. The date test sets TZ
 * itself for each row, and the JSON tests go through encode, decode and fromJson and check the
 * DecodingError kind for each malformed input.
 */
#include "Insights/ShowNotes.hpp"
#include "TestSupport.hpp"
#include "Values/DecodingError.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

using namespace oskel;
using nlohmann::json;

namespace {

// 7 March 2026, 12:00 UTC: the 8th in Kiritimati (UTC+14), still the 7th in Pago Pago (UTC-11).
const Date march7 = Date::fromUnixSeconds(1772884800);

const std::string frontMatterEnd = "---\n\n";

// Two key points, two chapters already in start order and one quote, with tags that contain
// capitals and spaces so that tag normalisation shows in the output: 760 s renders as 12:40 and
// 845 s as 14:05.
ShowNotes walkAndTalk() {
    return ShowNotes("Walk and talk", "We test recording outdoors.",
                     {"Wind is the main problem", "Keep the microphone close"},
                     {{0, "Setting off"}, {760, "At the river"}}, {{845, "Stop when a bus goes by."}},
                     {"City Walks", "audio tips"});
}

// TZ is held at UTC while the document is rendered, so march7 always prints as 2026-03-07. The
// default 59.9 s prints as 0:59, which shows that durations are cut to whole seconds, not rounded.
std::string inUTC(const ShowNotes& notes, std::string_view source = "a.wav", double duration = 59.9) {
    test::ScopedEnv tz("TZ", "UTC");
    return notes.markdown(source, duration, march7);
}

// The document after its front matter.
std::string body(const std::string& document) {
    // The search includes the leading line feed, so the opening --- at offset 0 is not matched and
    // only the closing line is found.
    const auto end = document.find("\n---\n");
    // Skipping 5 characters passes "\n---\n" but keeps the blank line after it, which is why every
    // expected body below starts with a line feed. Without a closing line, the whole text is
    // returned.
    return end == std::string::npos ? document : document.substr(end + 5);
}

} // namespace

// 3725.2 s becomes 1:02:05 (3600 + 2·60 + 5, with the fraction dropped). Tags are lower-cased and
// hyphenated, and starts are written as m:ss. Sections are parted by one blank line, and the
// document does not end with a blank line.
TEST(ShowNotes, WritesTheWorkedExampleByteForByte) {
    const std::string expected = "---\n"
                                 "title: \"Walk and talk\"\n"
                                 "date: 2026-03-07\n"
                                 "duration: \"1:02:05\"\n"
                                 "source: \"Walk 3.m4a\"\n"
                                 "tags:\n"
                                 "  - city-walks\n"
                                 "  - audio-tips\n"
                                 "---\n"
                                 "\n"
                                 "# Walk and talk\n"
                                 "\n"
                                 "We test recording outdoors.\n"
                                 "\n"
                                 "## Key points\n"
                                 "- Wind is the main problem\n"
                                 "- Keep the microphone close\n"
                                 "\n"
                                 "## Chapters\n"
                                 "- 0:00 Setting off\n"
                                 "- 12:40 At the river\n"
                                 "\n"
                                 "## Quotes\n"
                                 "> Stop when a bus goes by. (14:05)\n";
    const std::string document = inUTC(walkAndTalk(), "Walk 3.m4a", 3725.2);
    EXPECT_EQ(document, expected);
    // Each of the 24 expected lines ends in a line feed, the last one included, so the document
    // ends with exactly one.
    EXPECT_EQ(std::count(document.begin(), document.end(), '\n'), 24);
    // Line endings are line feeds only, with no carriage returns.
    EXPECT_EQ(document.find('\r'), std::string::npos);
}

TEST(ShowNotes, FrontMatterEscapesAndFallsBack) {
    struct Row {
        const char* name;
        ShowNotes notes;
        double duration;
        std::string document;
    };
    // In the title line, a backslash or double quote gets a backslash and a line feed becomes a
    // space. The heading doubles the backslash but leaves the quote alone. Tags that reduce to
    // nothing, such as punctuation only or the emoji, are dropped, and with none left the list is
    // written as tags: []. AI and ai both stay as ai. A NaN duration prints as 0:00 and 3600 as
    // 1:00:00.
    const std::vector<Row> rows{
        {"nothing but a title", ShowNotes("T", "", {}, {}, {}, {}), 59.9,
         "---\ntitle: \"T\"\ndate: 2026-03-07\nduration: \"0:59\"\nsource: \"a.wav\"\ntags: []\n---\n\n# "
         "T\n"},
        {"backslash, quote and line feed in the title (escaped, on one line, in the heading too)",
         ShowNotes("a\\b\"c\nd", "", {}, {}, {}, {}), 0,
         "---\ntitle: \"a\\\\b\\\"c d\"\ndate: 2026-03-07\nduration: \"0:00\"\nsource: \"a.wav\"\ntags: "
         "[]\n---\n\n"
         "# a\\\\b\"c d\n"},
        {"an empty title", ShowNotes("", "", {}, {}, {}, {}), 3600,
         "---\ntitle: \"\"\ndate: 2026-03-07\nduration: \"1:00:00\"\nsource: \"a.wav\"\ntags: []\n---\n\n# "
         "\n"},
        {"tags that vanish are left out", ShowNotes("T", "", {}, {}, {}, {"!!!", "--", "R&D", "\U0001F389"}),
         59.9,
         "---\ntitle: \"T\"\ndate: 2026-03-07\nduration: \"0:59\"\nsource: \"a.wav\"\ntags:\n  - "
         "r-d\n---\n\n# T\n"},
        {"tags that all vanish", ShowNotes("T", "", {}, {}, {}, {"!!!", "--"}), 59.9,
         "---\ntitle: \"T\"\ndate: 2026-03-07\nduration: \"0:59\"\nsource: \"a.wav\"\ntags: []\n---\n\n# "
         "T\n"},
        {"duplicates stay", ShowNotes("T", "", {}, {}, {}, {"AI", "ai"}), 59.9,
         "---\ntitle: \"T\"\ndate: 2026-03-07\nduration: \"0:59\"\nsource: \"a.wav\"\ntags:\n  - ai\n  - "
         "ai\n---\n\n"
         "# T\n"},
        {"a duration that is not a number", ShowNotes("T", "", {}, {}, {}, {}),
         std::numeric_limits<double>::quiet_NaN(),
         "---\ntitle: \"T\"\ndate: 2026-03-07\nduration: \"0:00\"\nsource: \"a.wav\"\ntags: []\n---\n\n# "
         "T\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(inUTC(row.notes, "a.wav", row.duration), row.document);
    }
    // The source name is quoted the same way.
    EXPECT_NE(inUTC(ShowNotes("T", "", {}, {}, {}, {}), "My \"best\"\\take.wav")
                  .find("source: \"My \\\"best\\\"\\\\take.wav\"\n"),
              std::string::npos);
}

// Each of the 16 masks switches the summary, key points, chapters and quotes on or off with one
// bit each. An absent section leaves neither a heading nor a blank line, and the title heading is
// written every time.
TEST(ShowNotes, SectionsKeepTheirOrderWhateverIsEmpty) {
    const std::string summary = "Line one line two *as is*\n\n";
    const std::string points = "## Key points\n- first\n- second\n\n";
    const std::string chapters = "## Chapters\n- 0:00 A\n- 1:00 B\n- 1:00 C\n\n";
    const std::string quotes = "## Quotes\n> one (0:05)\n\n> two (1:01:01)\n\n";
    for (int mask = 0; mask < 16; ++mask) {
        SCOPED_TRACE(mask);
        // The summary's line feed becomes a space and its asterisks are not escaped. Chapters
        // given as 60, 0, 60 come out as A, B, C, so equal starts keep their given order. The
        // quote at 5.9 s shows as 0:05 and the one at 3661 s as 1:01:01, and the two quotes are
        // parted by a blank line.
        const ShowNotes notes("T", mask & 1 ? "Line one\nline two *as is*" : "",
                              mask & 2 ? std::vector<std::string>{"first", "second"}
                                       : std::vector<std::string>{},
                              mask & 4 ? std::vector<ShowNotes::Chapter>{{60, "B"}, {0, "A"}, {60, "C"}}
                                       : std::vector<ShowNotes::Chapter>{},
                              mask & 8 ? std::vector<ShowNotes::Quote>{{5.9, "one"}, {3661, "two"}}
                                       : std::vector<ShowNotes::Quote>{},
                              {});
        // The leading line feed is the blank line that body leaves after the closing ---.
        std::string expected = "\n# T\n\n";
        if (mask & 1) expected += summary;
        if (mask & 2) expected += points;
        if (mask & 4) expected += chapters;
        if (mask & 8) expected += quotes;
        expected.pop_back(); // the last empty line is only a line feed
        EXPECT_EQ(body(inUTC(notes)), expected);
    }
}

// Everything in the notes came from a language model, which a transcript can steer. In the document no
// text becomes markup, a link, a character reference or a heading, nor turns the text around on screen;
// the words read the same once the Markdown is shown.
TEST(ShowNotes, ModelTextNeverBecomesMarkupLinksOrHeadings) {
    struct Row {
        const char* what;
        std::string text, written;
    };
    // Angle brackets, square brackets and ampersands get a backslash, and an existing backslash is
    // doubled. Parentheses are left as they are. Every kind of line break becomes a space, so CR
    // LF gives two spaces. Bidirectional controls and direction marks are removed, not replaced.
    const std::vector<Row> rows{
        {"script", "<script>alert(1)</script>", "\\<script\\>alert(1)\\</script\\>"},
        {"bold", "<b>big</b> news", "\\<b\\>big\\</b\\> news"},
        {"link to a file", "see [x](file:///etc/passwd)", "see \\[x\\](file:///etc/passwd)"},
        {"autolink and reference", "<file:///x> &#8238; &amp;", "\\<file:///x\\> \\&#8238; \\&amp;"},
        {"bare carriage return", "intro\r# Pwned", "intro # Pwned"},
        {"other line breaks", "a\r\nb\u2028c\u2029d\u0085e", "a  b c d e"},
        {"bidirectional controls", "good\u202Eevil\u202C \u2066x\u2069\u200F", "goodevil x"},
        {"backslash before markup", "\\<i>", "\\\\\\<i\\>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The same text goes into the title, summary, key point, chapter and quote, so one row
        // checks all five, and each must come out in the same escaped form.
        const ShowNotes notes(row.text, row.text, {row.text}, {{0, row.text}}, {{5, row.text}}, {});
        const std::string document = inUTC(notes);
        EXPECT_EQ(body(document), "\n# " + row.written + "\n\n" + row.written + "\n\n## Key points\n- " +
                                      row.written + "\n\n## Chapters\n- 0:00 " + row.written +
                                      "\n\n## Quotes\n> " + row.written + " (0:05)\n");
        // The front matter holds the text on one line and without controls, in its own quoting.
        const auto title = document.substr(0, document.find('\n', document.find("title: ")));
        // title runs up to the end of the title line, so these two checks cover only the
        // front-matter form of the text.
        EXPECT_EQ(title.find('\r'), std::string::npos);
        EXPECT_EQ(title.find("\u202E"), std::string::npos);
        // No carriage return appears anywhere in the document, front matter included.
        EXPECT_EQ(std::count(document.begin(), document.end(), '\r'), 0);
    }
}

TEST(ShowNotes, ChaptersAreSortedStablyByStart) {
    // The negative start sorts first and 59.999 sorts before 60, where B and C keep their given
    // order.
    const ShowNotes notes("T", "", {}, {{60, "B"}, {0, "A"}, {60, "C"}, {-1, "before"}, {59.999, "D"}}, {},
                          {});
    const std::vector<ShowNotes::Chapter> sorted{
        {-1, "before"}, {0, "A"}, {59.999, "D"}, {60, "B"}, {60, "C"}};
    EXPECT_EQ(notes.chapters, sorted);
    // Enough chapters that an unstable sort would reorder equal starts.
    std::vector<ShowNotes::Chapter> many;
    // (k·7) mod 3 equals k mod 3, so the 100 chapters spread as 34, 33 and 33 over starts 0, 1 and
    // 2. Each title holds its input index.
    for (int k = 0; k < 100; ++k)
        many.push_back({static_cast<double>((k * 7) % 3), std::to_string(k)});
    const ShowNotes long_("T", "", {}, many, {}, {});
    for (std::size_t k = 1; k < long_.chapters.size(); ++k) {
        const auto &a = long_.chapters[k - 1], &b = long_.chapters[k];
        // Neighbours either rise strictly in start or share a start with rising input indices; the
        // assertion stops at the first k that fails.
        ASSERT_TRUE(a.start < b.start || (a.start == b.start && std::stoi(a.title) < std::stoi(b.title)))
            << k;
    }
    // Quotes, key points and tags keep the order given.
    const ShowNotes given("T", "", {"b", "a"}, {}, {{9, "late"}, {1, "early"}}, {"z", "a"});
    EXPECT_EQ(given.keyPoints, (std::vector<std::string>{"b", "a"}));
    // The quote at 9 s stays first even though another quote starts at 1 s.
    EXPECT_EQ(given.quotes.front().text, "late");
    EXPECT_EQ(given.tags, (std::vector<std::string>{"z", "a"}));
    // A start that is not a number goes last instead of breaking the sort.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both NaN starts go after every number and keep their input order, x then y.
    const ShowNotes odd("T", "", {}, {{5, "b"}, {nan, "x"}, {1, "a"}, {nan, "y"}}, {}, {});
    ASSERT_EQ(odd.chapters.size(), 4u);
    EXPECT_EQ(odd.chapters[0].title, "a");
    EXPECT_EQ(odd.chapters[1].title, "b");
    EXPECT_EQ(odd.chapters[2].title, "x");
    EXPECT_EQ(odd.chapters[3].title, "y");
}

// ShowNotes::tag lower-cases and keeps letters, digits and combined characters in any script. Each
// run of other characters, underscores and bytes that are not UTF-8 included, becomes a single
// hyphen. Hyphens at either end are dropped, leaving an empty string when nothing remains. The
// "a\xFF" "b" literal is split so that b is not read as part of the hex escape.
TEST(ShowNotes, TagFormInEveryScript) {
    struct Row {
        const char* tag;
        const char* form;
    };
    for (const auto row : {
             Row{"Remote Work", "remote-work"},
             Row{"AI & Ethics!", "ai-ethics"},
             Row{"R&D", "r-d"},
             Row{"2026 plans", "2026-plans"},
             Row{"--", ""},
             Row{"", ""},
             Row{"  snake_case__and--more  ", "snake-case-and-more"},
             Row{"\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440",
                 "\u043F\u0440\u0438\u0432\u0435\u0442-\u043C\u0438\u0440"},
             Row{"\u6771\u4EAC 2026", "\u6771\u4EAC-2026"},
             Row{"\U0001F389\U0001F389", ""},
             Row{"\U0001F469\u200D\U0001F4BB coding", "coding"},
             // Root-locale rules: İ becomes i with a combining dot above, not the Turkish dotless pair.
             Row{"\u0130stanbul", "i\u0307stanbul"},
             // Full case mapping: a final sigma, and the capital sharp s.
             Row{"\u039F\u03A3\u039F\u03A3", "\u03BF\u03C3\u03BF\u03C2"},
             Row{"STRA\u1E9EE", "stra\u00DFe"},
             // A letter with a combining mark is one character and stays whole.
             Row{"Cafe\u0301 Talk", "cafe\u0301-talk"},
             Row{"\u00BD cup", "\u00BD-cup"},
             Row{"\u0645\u0631\u062D\u0628\u0627 \u0628\u0643",
                 "\u0645\u0631\u062D\u0628\u0627-\u0628\u0643"},
             Row{"a\xFF"
                 "b",
                 "a-b"},
             // A combining mark at the very start has nothing to sit on: a character of its own, not a
             // letter.
             Row{"\u0301tag", "tag"},
         }) {
        SCOPED_TRACE(row.tag);
        EXPECT_EQ(ShowNotes::tag(row.tag), row.form);
    }
    // Lower-casing may lengthen a text a lot: each İ becomes two scalars.
    std::string capitals, lowered;
    // Each İ is 2 bytes in UTF-8, while i followed by the combining dot is 3, so 200 input bytes
    // become 300. The trailing X still becomes -x after the lengthened text.
    for (int k = 0; k < 100; ++k) {
        capitals += "\u0130";
        lowered += "i\u0307";
    }
    EXPECT_EQ(ShowNotes::tag(capitals + " X"), lowered + "-x");
}

// The date line is the calendar day of the instant in the zone that TZ names. Date{0} prints as
// 2001-01-01, so a raw Date counts from 2001, while half a second before the Unix epoch is still
// 1969-12-31 in UTC. NaN and 1e300 both print as 2026-01-01.
TEST(ShowNotes, DateIsTheCalendarDayInTheProcessTimeZone) {
    const ShowNotes notes("T", "", {}, {}, {}, {});
    struct Row {
        const char* zone;
        Date date;
        const char* line;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& row :
         {Row{"Pacific/Kiritimati", march7, "date: 2026-03-08\n"},
          Row{"Pacific/Pago_Pago", march7, "date: 2026-03-07\n"}, Row{"UTC", Date{0}, "date: 2001-01-01\n"},
          Row{"UTC", Date::fromUnixSeconds(-0.5), "date: 1969-12-31\n"},
          Row{"UTC", Date{nan}, "date: 2026-01-01\n"}, Row{"UTC", Date{1e300}, "date: 2026-01-01\n"}}) {
        SCOPED_TRACE(row.zone);
        // Each row sets its own zone, and the same instant march7 lands on different days
        // depending on the zone.
        test::ScopedEnv tz("TZ", row.zone);
        EXPECT_NE(notes.markdown("a.wav", 1, row.date).find(row.line), std::string::npos);
    }
}

TEST(ShowNotes, JsonRoundTripKeepsEveryFieldInOrder) {
    const ShowNotes notes = walkAndTalk();
    // Keys appear in a fixed order with no whitespace, and whole-number starts print without a
    // decimal point.
    EXPECT_EQ(notes.encode(),
              "{\"title\":\"Walk and talk\",\"summary\":\"We test recording outdoors.\","
              "\"keyPoints\":[\"Wind is the main problem\",\"Keep the microphone close\"],"
              "\"chapters\":[{\"start\":0,\"title\":\"Setting off\"},{\"start\":760,\"title\":"
              "\"At the river\"}],\"quotes\":[{\"start\":845,\"text\":\"Stop when a bus goes by.\"}],"
              "\"tags\":[\"City Walks\",\"audio tips\"]}");
    // Decoding the encoded text gives notes equal to the original.
    EXPECT_EQ(ShowNotes::decode(notes.encode()), notes);

    // Reading sorts the chapters, as the initialiser does.
    const auto read = ShowNotes::decode(R"({"title":"T","summary":"","keyPoints":[],"chapters":[
        {"start":60.5,"title":"B"},{"start":0,"title":"A"}],"quotes":[],"tags":[]})");
    EXPECT_EQ(read.chapters, (std::vector<ShowNotes::Chapter>{{0, "A"}, {60.5, "B"}}));

    // NUL, line feeds and replacement characters survive; bytes that are not UTF-8 (such as a lone
    // surrogate's) are written as replacement characters.
    const ShowNotes odd(std::string("a\0b\nc", 5), "\xEF\xBF\xBD", {"\xED\xA0\x80"}, {{1.25, "x\ny"}}, {},
                        {std::string(1, '\0')});
    // The title of odd is built with an explicit length of 5 so that its embedded NUL is kept. The
    // tag is a single NUL character.
    const auto back = ShowNotes::decode(odd.encode());
    EXPECT_EQ(back.title, odd.title);
    EXPECT_EQ(back.summary, "\xEF\xBF\xBD");
    EXPECT_EQ(back.chapters, odd.chapters);
    EXPECT_EQ(back.tags, odd.tags);
    ASSERT_EQ(back.keyPoints.size(), 1u);
    EXPECT_NE(back.keyPoints[0].find("\xEF\xBF\xBD"), std::string::npos);
    // None of the bytes that are not UTF-8 remain in the key point after the round trip.
    EXPECT_EQ(back.keyPoints[0].find('\xED'), std::string::npos);
    // In the front matter, the title keeps its NUL while its line feed becomes a space.
    EXPECT_NE(inUTC(odd).find("title: \"" + std::string("a\0b c", 5) + "\"\n"), std::string::npos);

    // 100,000 tags.
    std::vector<std::string> many;
    // Each tag gets its own index, so all 100,000 tags stay distinct after normalisation.
    for (int k = 0; k < 100'000; ++k)
        many.push_back("Tag " + std::to_string(k));
    const ShowNotes large("T", "", {}, {}, {}, many);
    EXPECT_EQ(ShowNotes::decode(large.encode()), large);
    const std::string document = inUTC(large);
    // Besides one line per tag there are nine lines: the opening ---, title, date, duration,
    // source, tags:, the closing ---, the blank line and the heading.
    EXPECT_EQ(std::count(document.begin(), document.end(), '\n'), 100'000 + 9);
    EXPECT_NE(document.find("\n  - tag-99999\n"), std::string::npos);
}

// fromJson must throw DecodingError with keyNotFound for a key missing at the top level or in the
// first chapter or quote. It must throw typeMismatch for any value of the wrong JSON type, null
// included, and for a document that is not an object.
TEST(ShowNotes, JsonReadingRequiresEveryKeyWithItsType) {
    const json good = json::parse(walkAndTalk().encode());
    using Kind = DecodingError::Kind;
    struct Row {
        const char* name;
        json document;
        Kind kind;
    };
    std::vector<Row> rows;
    // Each top-level key is removed in turn from an otherwise valid document.
    for (const char* key : {"title", "summary", "keyPoints", "chapters", "quotes", "tags"}) {
        json missing = good;
        missing.erase(key);
        rows.push_back({key, missing, Kind::keyNotFound});
    }
    // The value at a JSON pointer is replaced; for example, /chapters/1/start is the start of the
    // second chapter.
    const auto changed = [&](const char* pointer, json value) {
        json out = good;
        out[json::json_pointer(pointer)] = std::move(value);
        return out;
    };
    // A key is removed from the first element of the named list.
    const auto without = [&](const char* list, const char* key) {
        json out = good;
        out[list][0].erase(key);
        return out;
    };
    rows.insert(rows.end(),
                {
                    {"chapter without start", without("chapters", "start"), Kind::keyNotFound},
                    {"chapter without title", without("chapters", "title"), Kind::keyNotFound},
                    {"quote without start", without("quotes", "start"), Kind::keyNotFound},
                    {"quote without text", without("quotes", "text"), Kind::keyNotFound},
                    {"title a number", changed("/title", 1), Kind::typeMismatch},
                    {"summary null", changed("/summary", nullptr), Kind::typeMismatch},
                    {"key points a string", changed("/keyPoints", "a"), Kind::typeMismatch},
                    {"a key point a number", changed("/keyPoints/1", 2), Kind::typeMismatch},
                    {"chapters an object", changed("/chapters", json::object()), Kind::typeMismatch},
                    {"a chapter a string", changed("/chapters/0", "x"), Kind::typeMismatch},
                    {"a chapter start a string", changed("/chapters/1/start", "760"), Kind::typeMismatch},
                    {"a chapter title a number", changed("/chapters/1/title", 7), Kind::typeMismatch},
                    {"quotes a string", changed("/quotes", "q"), Kind::typeMismatch},
                    {"a quote start a boolean", changed("/quotes/0/start", true), Kind::typeMismatch},
                    {"a quote text an array", changed("/quotes/0/text", json::array()), Kind::typeMismatch},
                    {"tags an object", changed("/tags", json::object()), Kind::typeMismatch},
                    {"a tag a boolean", changed("/tags/0", false), Kind::typeMismatch},
                    {"not an object", json::array(), Kind::typeMismatch},
                });
    // A document that is read without throwing counts as a failure, and a thrown error must carry
    // the row's kind.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            ShowNotes::fromJson(row.document);
            ADD_FAILURE() << "read without error";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), row.kind);
        }
    }
    // Text that does not parse reaches the caller of decode as the same DecodingError type.
    EXPECT_THROW(ShowNotes::decode("{\"title\":"), DecodingError);
    // A lone surrogate written as an escape is not valid JSON text.
    EXPECT_THROW(ShowNotes::decode(R"({"title":"\ud800"})"), DecodingError);
}
