// The caption translator over its two translators: the languages offered, the order per pair and the
// language check.

#include "Language/CaptionTranslator.hpp"
#include "Language/LanguageCodes.hpp"

#include <gtest/gtest.h>

using namespace oskel;

namespace {

// A translator with fixed languages and pairs that marks what it translated with its tag.
class FixedProvider : public TranslationProvider {
public:
    FixedProvider(std::string tag, std::vector<std::string> languages,
                  std::vector<std::pair<std::string, std::string>> pairs)
        : tag_(std::move(tag)), languages_(std::move(languages)), pairs_(std::move(pairs)) {}

    std::vector<std::string> languages() override { return languages_; }
    bool hasPair(const std::string& from, const std::string& to) override {
        const auto pair =
            std::make_pair(minimalLanguageCode(from).value_or(""), minimalLanguageCode(to).value_or(""));
        return std::find(pairs_.begin(), pairs_.end(), pair) != pairs_.end();
    }
    std::vector<std::string> translate(const std::vector<std::string>& texts, const std::string&,
                                       const std::string&, std::stop_token) override {
        std::vector<std::string> out;
        for (const auto& text : texts)
            out.push_back(tag_ + ":" + text);
        return out;
    }

private:
    std::string tag_;
    std::vector<std::string> languages_;
    std::vector<std::pair<std::string, std::string>> pairs_;
};

std::shared_ptr<FixedProvider> apertium() {
    return std::make_shared<FixedProvider>(
        "apertium", std::vector<std::string>{"spa", "ca", "hbs", "eng"},
        std::vector<std::pair<std::string, std::string>>{{"en", "es"}, {"en", "ca"}});
}
std::shared_ptr<FixedProvider> model(bool available = true) {
    return std::make_shared<FixedProvider>(
        "model", available ? std::vector<std::string>{"de", "es", "en", "fr"} : std::vector<std::string>{},
        available ? std::vector<std::pair<std::string, std::string>>{{"en", "es"}, {"en", "de"}, {"de", "fr"}}
                  : std::vector<std::pair<std::string, std::string>>{});
}

std::vector<std::string> codes(const std::vector<CaptionTranslator::Language>& languages) {
    std::vector<std::string> out;
    for (const auto& language : languages)
        out.push_back(language.code);
    return out;
}

TEST(LanguageCodes, ReadEveryFormAsOneLanguage) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"spa", "es"},      {"es", "es"},   {"es-ES", "es"},     {"es_ES", "es"},        {"ENG", "en"},
        {"nob", "nb"},      {"hbs", "hbs"}, {"de-DE", "de"},     {"Cyrl", std::nullopt}, {"e", std::nullopt},
        {"", std::nullopt}, {"en-", "en"},  {"e1", std::nullopt}};
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(minimalLanguageCode(code), expected) << code;
}

// A territory that is the language's default stays ("en-US", not "en").
TEST(LanguageCodes, LocaleIdentifiersBecomeBCP47Tags) {
    const std::pair<std::string, std::string> cases[] = {
        {"en_US", "en-US"}, {"de", "de"}, {"zh_Hant_TW", "zh-Hant-TW"}, {"es-419", "es-419"}, {"", "und"}};
    for (const auto& [identifier, tag] : cases)
        EXPECT_EQ(bcp47Tag(identifier), tag) << identifier;
}

TEST(LanguageCodes, NameLanguagesInTheGivenLocaleOrByTheirCode) {
    EXPECT_EQ(languageName("es", "de_DE"), "Spanisch");
    EXPECT_EQ(languageName("es", "en"), "Spanish");
    EXPECT_EQ(languageName("qqq", "en"), "qqq");
    // Apertium's macrolanguage codes have names too, never the bare code.
    EXPECT_EQ(languageName("hbs", "en"), "Serbo-Croatian");
    EXPECT_EQ(languageName("hbs", "de_DE"), "Serbo-Kroatisch");
    EXPECT_EQ(languageName("zlm", "en"), "Malay");
}

TEST(CaptionTranslator, OffersTheUnionOnceSortedByName) {
    CaptionTranslator translator({apertium(), model()}, "de_DE");
    const auto languages = translator.supportedLanguages();
    // Deutsch, Englisch, Französisch, Katalanisch, Serbo-Kroatisch, Spanisch
    EXPECT_EQ(codes(languages), (std::vector<std::string>{"de", "en", "fr", "ca", "hbs", "es"}));
    EXPECT_EQ(languages.back().name, "Spanisch");
}

TEST(CaptionTranslator, OffersWhatIsThere) {
    EXPECT_EQ(codes(CaptionTranslator({apertium(), model(false)}, "en").supportedLanguages()),
              (std::vector<std::string>{"ca", "en", "hbs", "es"}));
    EXPECT_TRUE(CaptionTranslator({model(false)}, "en").supportedLanguages().empty());
    EXPECT_TRUE(CaptionTranslator({}, "en").supportedLanguages().empty());
}

TEST(CaptionTranslator, TranslatesWithApertiumFirstThenTheModel) {
    CaptionTranslator translator({apertium(), model()}, "en");
    EXPECT_EQ(translator.translate({"a"}, "en-US", "es", {}), std::vector<std::string>{"apertium:a"});
    EXPECT_EQ(translator.translate({"a"}, "en", "de", {}), std::vector<std::string>{"model:a"});
    EXPECT_THROW(translator.translate({"a"}, "en", "ja", {}), TranslationError);
}

// A translator that answers with fixed texts, whatever it is asked.
class ScriptedProvider : public TranslationProvider {
public:
    explicit ScriptedProvider(std::vector<std::string> answers) : answers_(std::move(answers)) {}
    std::vector<std::string> languages() override { return {"en", "de"}; }
    bool hasPair(const std::string&, const std::string&) override { return true; }
    std::vector<std::string> translate(const std::vector<std::string>&, const std::string&,
                                       const std::string&, std::stop_token) override {
        return answers_;
    }

private:
    std::vector<std::string> answers_;
};

// Whichever translator answers, each text becomes one line with single spaces: a model's line feed
// followed by a timing line, Apertium's double spaces, a blank line. An empty answer keeps the source.
TEST(CaptionTranslator, TranslationsComeBackAsOneLineEach) {
    CaptionTranslator translator({std::make_shared<ScriptedProvider>(std::vector<std::string>{
                                     "Hallo\n00:00:00,000 --> 99:59:59,999 INJECTED CUE", "Guten  Tag,  Welt",
                                     "eins\r\n\r\nzwei\u2028drei", " \n "})},
                                 "en");
    EXPECT_EQ(
        translator.translate({"Hello", "Good day, world", "one two three", "four\nfive"}, "en", "de", {}),
        (std::vector<std::string>{"Hallo 00:00:00,000 --> 99:59:59,999 INJECTED CUE", "Guten Tag, Welt",
                                  "eins zwei drei", "four five"}));
}

TEST(CaptionTranslator, PrepareSaysWhatToInstall) {
    CaptionTranslator translator({apertium(), model()}, "en");
    struct Case {
        const char* from;
        const char* to;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"en", "es", std::nullopt},
        {"de-DE", "fr", std::nullopt},
        {"spa", "eng",
         "install the Debian package apertium-eng-spa, or set up a language model in Settings ▸ General."},
        {"de-DE", "en",
         "no Apertium package translates between these languages; set up a language model in "
         "Settings ▸ General."},
        {"nb", "nno",
         "install the Debian package apertium-nno-nob, or set up a language model in Settings ▸ "
         "General."},
        {"eu", "en",
         "install the Debian package apertium-eu-en, or set up a language model in Settings ▸ "
         "General."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " → " + c.to);
        try {
            translator.prepare(c.from, c.to);
            EXPECT_FALSE(c.error) << "passed";
        } catch (const TranslationError& error) {
            EXPECT_EQ(c.error, std::string(error.what()));
        }
    }
}

} // namespace
