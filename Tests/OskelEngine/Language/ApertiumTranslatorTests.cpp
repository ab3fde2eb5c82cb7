// Apertium as the caption translator: the real program with Debian's pairs, and stand-in scripts for its
// faults.

#include "Language/ApertiumTranslator.hpp"
#include "TestSupport.hpp"
#include "Values/Cancellation.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace oskel;

namespace {

bool hasRealPair(const std::string& mode) {
    if (findInPath("apertium").empty()) return false;
    ApertiumTranslator apertium("apertium");
    for (const auto& installed : apertium.modes())
        if (installed.name == mode) return true;
    return false;
}

#define REQUIRE_PAIR(mode)                                                                                   \
    if (!hasRealPair(mode))                                                                                  \
    GTEST_SKIP() << "the Debian package with Apertium's " mode " pair is not installed"

TEST(ApertiumTranslator, TranslatesEnglishToSpanishKeepingEachTextAtItsIndex) {
    REQUIRE_PAIR("eng-spa");
    ApertiumTranslator apertium("apertium");
    EXPECT_TRUE(apertium.hasPair("en-US", "es"));
    EXPECT_TRUE(apertium.hasPair("eng", "spa"));
    const std::vector<std::string> texts{
        "The dog is red.",
        "Hello my friend,\nwelcome home.",
        "<b>The cat</b> & the dog said \"yes\" and \u201cno\u201d \U0001F600",
        "I like the flurbish house.",
        "",
    };
    const auto translated = apertium.translate(texts, "en", "es", {});
    ASSERT_EQ(translated.size(), texts.size());
    EXPECT_EQ(translated[0], "El perro es rojo.");
    EXPECT_NE(translated[1].find('\n'), std::string::npos) << translated[1];
    EXPECT_NE(translated[1].find("amigo"), std::string::npos) << translated[1];
    EXPECT_NE(translated[2].find("<b>"), std::string::npos) << translated[2];
    EXPECT_NE(translated[2].find("</b>"), std::string::npos) << translated[2];
    EXPECT_NE(translated[2].find(" & "), std::string::npos) << translated[2];
    EXPECT_NE(translated[2].find('"'), std::string::npos) << translated[2];
    EXPECT_NE(translated[2].find("\u201c"), std::string::npos) << translated[2];
    EXPECT_NE(translated[2].find("\U0001F600"), std::string::npos) << translated[2];
    EXPECT_NE(translated[2].find("gato"), std::string::npos) << translated[2];
    EXPECT_EQ(translated[2].find("&amp;"), std::string::npos) << translated[2];
    EXPECT_NE(translated[3].find("flurbish"), std::string::npos) << translated[3];
    EXPECT_EQ(translated[3].find('*'), std::string::npos) << translated[3];
    EXPECT_EQ(translated[4], "");
}

TEST(ApertiumTranslator, TranslatesAnotherPairTheOtherWayRound) {
    REQUIRE_PAIR("spa-eng");
    ApertiumTranslator apertium("apertium");
    const auto translated = apertium.translate({"El perro es rojo.", "Hola amigo"}, "es-ES", "en", {});
    ASSERT_EQ(translated.size(), 2u);
    EXPECT_EQ(translated[0], "The dog is red.");
    EXPECT_NE(translated[1].find("Hello"), std::string::npos) << translated[1];
}

TEST(ApertiumModes, CountOnlyPairsOfPlainLanguageCodes) {
    const std::string listing =
        "  eng-spa\n  spa-eng_US\nen-gl\neng-cat_valencia\nen-eo-bytecode\nCyrl-Latn\n"
        "hbs-eng\njunk\n\n-\nspa-\n\xff\xfe-en\neng-eng\n  eu-en  \n";
    const std::vector<ApertiumMode> expected{
        {"eng-spa", "en", "es"}, {"en-gl", "en", "gl"}, {"hbs-eng", "hbs", "en"}, {"eu-en", "eu", "en"}};
    EXPECT_EQ(parseApertiumModes(listing), expected);
}

// A stand-in for apertium: `-l` lists modes, a translation prints `answer` (or does what `body` says).
class FakeApertium : public ::testing::Test {
protected:
    std::string script(const std::string& translation, const std::string& listing = "eng-spa\nspa-eng_US\n") {
        const auto path = dir_ / ("apertium-" + std::to_string(count_++));
        std::ofstream file(path);
        file << "#!/bin/sh\nif [ \"$1\" = -l ]; then\ncat <<'LIST'\n"
             << listing << "LIST\nexit 0\nfi\n"
             << translation << "\n";
        file.close();
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }
    static std::string answer(const std::string& output) {
        return "cat >/dev/null\ncat <<'OUT'\n" + output + "\nOUT";
    }

    oskel::test::TempDir dir_;
    int count_ = 0;
    const std::vector<std::string> texts_{"zero", "one", "two", "three", "four"};
};

TEST_F(FakeApertium, MatchesAnswersByIdAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"out of order",
         "<p id=\"4\">D</p>\n<p id=\"0\">Z</p>\n<p id=\"2\">T</p>\n<p id=\"1\">O</p>\n<p id=\"3\">H</p>",
         {"Z", "O", "T", "H", "D"}},
        {"a missing id",
         "<p id=\"0\">Z</p>\n<p>lost</p>\n<p id=\"2\">T</p>",
         {"Z", "one", "T", "three", "four"}},
        {"id 7 for five texts",
         "<p id=\"7\">S</p>\n<p id=\"1\">O</p>",
         {"zero", "O", "two", "three", "four"}},
        {"ids that are not numbers",
         "<p id=\"x\">X</p>\n<p id=\"-1\">M</p>\n<p id=\"1.0\">F</p>\n<p id=\" 2\">S</p>\n<p "
         "id=\"99999999999999999999999\">B</p>\n<p id=\"3\">H</p>",
         {"zero", "one", "two", "H", "four"}},
        {"garbage", "\x01\xff<p id=\"0\">unclosed\n<<<>>>&&&;", texts_},
        {"entities",
         "<p id=\"0\">&lt;b&gt; &amp;amp; &#233;&#x1F600; &bogus; &</p>",
         {"<b> &amp; \u00e9\U0001F600 &bogus; &", "one", "two", "three", "four"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApertiumTranslator apertium(script(answer(c.output)));
        EXPECT_EQ(apertium.translate(texts_, "en", "es", {}), c.expected);
    }
}

TEST_F(FakeApertium, SendsEachTextEscapedUnderItsIndex) {
    const auto seen = dir_ / "seen";
    ApertiumTranslator apertium(
        script("echo \"$@\" > '" + seen.string() + ".args'\ncat > '" + seen.string() + "'\necho ok"));
    apertium.translate({"a < b & \"c\"", "two\nlines"}, "en", "es", {});
    std::ifstream input(seen), arguments(seen.string() + ".args");
    const std::string sent((std::istreambuf_iterator<char>(input)), {});
    std::string args;
    std::getline(arguments, args);
    EXPECT_EQ(sent, "<p id=\"0\">a &lt; b &amp; &quot;c&quot;</p>\n<p id=\"1\">two\nlines</p>\n");
    EXPECT_EQ(args, "-u -f html eng-spa");
}

TEST_F(FakeApertium, AFailingProgramFailsWithTheFirstLineOfItsErrors) {
    ApertiumTranslator apertium(
        script("cat >/dev/null\necho 'Error: broken pair' >&2\necho more >&2\nexit 1"));
    try {
        apertium.translate(texts_, "en", "es", {});
        FAIL() << "no error";
    } catch (const TranslationError& error) {
        EXPECT_STREQ(error.what(), "Error: broken pair");
    }
}

TEST_F(FakeApertium, OffersOnlyTheTargetsOfPlainModes) {
    ApertiumTranslator apertium(
        script("exit 0", "junk line\neng-spa\nspa-eng_US\neng-cat\nen-eo-x\ncat-eng\n"));
    EXPECT_EQ(apertium.languages(), (std::vector<std::string>{"es", "ca", "en"}));
    EXPECT_TRUE(apertium.hasPair("en", "ca"));
    EXPECT_FALSE(apertium.hasPair("es", "en")); // only a variety mode
    EXPECT_THROW(apertium.translate(texts_, "es", "en", {}), TranslationError);
}

TEST_F(FakeApertium, AHangingProcessIsKilledAtTheGuard) {
    ProgramLimits limits;
    limits.guard = std::chrono::milliseconds(300);
    ApertiumTranslator apertium(script("sleep 1000 & wait"), limits);
    EXPECT_THROW(apertium.translate(texts_, "en", "es", {}), TranslationError);
}

TEST_F(FakeApertium, AStopKillsTheProcess) {
    ApertiumTranslator apertium(script("cat >/dev/null\nsleep 1000 & wait"));
    std::stop_source stop;
    std::jthread quit([&] { stop.request_stop(); });
    EXPECT_THROW(apertium.translate(texts_, "en", "es", stop.get_token()), Cancelled);
}

TEST(ApertiumTranslator, AMissingProgramOffersNothing) {
    ApertiumTranslator apertium("/nonexistent/apertium");
    EXPECT_TRUE(apertium.languages().empty());
    EXPECT_FALSE(apertium.hasPair("en", "es"));
    EXPECT_THROW(apertium.translate({"a"}, "en", "es", {}), TranslationError);
    ApertiumTranslator notInPath("vantor-no-such-apertium");
    EXPECT_TRUE(notInPath.languages().empty());
}

} // namespace
