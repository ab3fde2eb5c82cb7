/*
 * Tests the sound-settings value type and the saved-session records built on it: preset identity
 * and naming, clamping of percents, the enumerations' raw values and titles, and both JSON forms.
 * Settings decoding works field by field. A missing, null or wrong-kind field falls back to its
 * default, but input that is not a JSON object or not valid JSON is refused. Saved sessions
 * instead require every key with its type, and a list of them is taken whole or not at all. The
 * helper with copies a settings value, applies a change to the copy and returns it, so each row
 * starts from a named preset.
 */
#include "Sound/SoundSettings.hpp"
#include "Values/DecodingError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace oskel;

namespace {

// Takes s by value so the preset passed in stays untouched; change must accept a SoundSettings
// reference.
SoundSettings with(SoundSettings s, auto change) {
    change(s);
    return s;
}

} // namespace

// presetName reports a preset only on exact equality with it, so even tiny changes read as Custom.
TEST(SoundSettings, DefaultIsNaturalAndPresetsAreNamedExactly) {
    EXPECT_EQ(SoundSettings(), SoundSettings::natural);
    EXPECT_EQ(SoundSettings().presetName(), "Natural");
    EXPECT_EQ(SoundSettings::studio.presetName(), "Studio");
    EXPECT_EQ(SoundSettings::light.presetName(), "Light touch");
    EXPECT_EQ(SoundSettings::studio.engine, CleanupEngine::pro);
    EXPECT_EQ(SoundSettings::studio.echo, 35);

    EXPECT_EQ(with(SoundSettings::studio, [](auto& s) { s.output = OutputLoudness::podcast; }).presetName(), "Custom");
    // 65.0001 differs from natural's noise of 65 by a ten-thousandth, which is enough to leave the
    // preset.
    EXPECT_EQ(with(SoundSettings::natural, [](auto& s) { s.noise = 65.0001; }).presetName(), "Custom");
    EXPECT_EQ(with(SoundSettings::natural, [](auto& s) { s.pauses = 1; }).presetName(), "Custom");

    EXPECT_EQ(SoundSettings::preset("Light touch"), SoundSettings::light);
    // Custom is a style name but not a preset, so looking it up yields an empty result; wrong
    // case, a leading space and an empty string do too.
    for (auto name : {"natural", "Custom", " Natural", ""}) EXPECT_FALSE(SoundSettings::preset(name)) << name;
    EXPECT_EQ(SoundSettings::styleNames.back(), "Custom");
}

// Each row gives a percent, its 0...1 float amount and what sanitize leaves. Above 100 clamps to
// 100 and below 0 to 0, while NaN and both infinities become 0; 37.5 gives 0.375 and stays 37.5.
TEST(SoundSettings, AmountAndSanitizeClampPercents) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row { double percent; float amount; double sanitized; };
    for (auto row : {Row{250, 1, 100}, Row{-3, 0, 0}, Row{nan, 0, 0}, Row{inf, 0, 0}, Row{-inf, 0, 0},
                     Row{37.5, 0.375f, 37.5}, Row{100, 1, 100}, Row{0, 0, 0}}) {
        EXPECT_EQ(SoundSettings::amount(row.percent), row.amount) << row.percent;
        SoundSettings s;
        // The same percent goes into all seven percent fields so one sanitize call checks every
        // one of them.
        s.noise = s.echo = s.clarity = s.level = s.sibilance = s.warmth = s.pauses = row.percent;
        s.sanitize();
        for (double v : {s.noise, s.echo, s.clarity, s.level, s.sibilance, s.warmth, s.pauses})
            EXPECT_EQ(v, row.sanitized) << row.percent;
    }
}

// The apple engine's raw value is apple, though its title names another suppressor. No engine has
// the raw value studio, yet decoding reads it as pro further down. Only original has no loudness
// target, and broadcast targets -23.
TEST(SoundSettings, EnumerationsKeepTheirRawValuesTitlesAndTargets) {
    EXPECT_EQ(allCases<CleanupEngine>(), (std::array{CleanupEngine::clean, CleanupEngine::pro, CleanupEngine::apple}));
    EXPECT_EQ(title(CleanupEngine::apple), "WebRTC Noise Suppression");
    EXPECT_EQ(rawValue(CleanupEngine::apple), "apple");
    EXPECT_EQ(fromRaw<CleanupEngine>("studio"), std::nullopt);
    EXPECT_EQ(allCases<OutputLoudness>().size(), 5u);
    EXPECT_EQ(title(OutputLoudness::podcast), "Podcast \u00B7 \u221216 LUFS");
    EXPECT_EQ(target(OutputLoudness::original), std::nullopt);
    EXPECT_EQ(target(OutputLoudness::broadcast), -23.0);
    EXPECT_EQ(fromRaw<OutputLoudness>("mono"), OutputLoudness::mono);
}

// The expected text fixes the key order and the compact form; integral doubles are written without
// a decimal point.
TEST(SoundSettingsJson, WritesAllKeysInDeclarationOrderAndReadsBack) {
    EXPECT_EQ(SoundSettings().encode(),
              R"({"noise":65,"echo":0,"clarity":25,"level":35,"sibilance":20,"warmth":10,)"
              R"("removeRumble":true,"output":"original","engine":"clean","pauses":0})");
    // odd changes a field of every kind from the studio preset, including a non-integral percent,
    // so the round trip checks exact double text.
    auto odd = with(SoundSettings::studio, [](auto& s) {
        s.noise = 12.345;
        s.output = OutputLoudness::social;
        s.engine = CleanupEngine::apple;
        s.removeRumble = false;
    });
    EXPECT_EQ(SoundSettings::decode(odd.encode()), odd);
    EXPECT_EQ(SoundSettings::decode(SoundSettings().encode()), SoundSettings::natural);
}

// Non-finite percents are never written as null: the encoded text must read back equal to the
// sanitized settings, so encode writes what sanitize would make of each value.
TEST(SoundSettingsJson, NonFinitePercentsAreWrittenAsSanitizeMakesThem) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<SoundSettings> rows{
        with(SoundSettings(), [&](auto& s) { s.noise = nan; }),
        with(SoundSettings::studio,
             [&](auto& s) {
                 s.echo = inf;
                 s.clarity = -inf;
                 s.pauses = nan;
             }),
        with(SoundSettings::light,
             [&](auto& s) {
                 s.level = s.sibilance = s.warmth = inf;
                 s.noise = 150; // finite values keep their own clamping on reading
             }),
    };
    for (const auto& settings : rows) {
        const std::string text = settings.encode();
        // A null would read back as the field's default rather than its sanitized value, so the
        // text must contain none.
        EXPECT_EQ(text.find("null"), std::string::npos) << text;
        SoundSettings sanitized = settings;
        sanitized.sanitize();
        EXPECT_EQ(SoundSettings::decode(text), sanitized) << text;
        // Re-encoding the decoded value compares the texts as well as the values.
        EXPECT_EQ(SoundSettings::decode(text).encode(), sanitized.encode());
    }
}

// Missing keys, nulls and unknown keys leave the defaults, and finite out-of-range percents clamp,
// even 1e308 and an integer too long for 64 bits. The names max and studio read as pro, while an
// unknown engine name keeps the default.
TEST(SoundSettingsJson, ReadsMissingNullAndOutOfRangeLeniently) {
    struct Row { const char* json; SoundSettings expected; };
    const Row rows[] = {
        {"{}", SoundSettings::natural},
        {R"({"noise": 150, "echo": -5})", with(SoundSettings(), [](auto& s) { s.noise = 100; s.echo = 0; })},
        {R"({"noise": -1e308, "pauses": 1e308})", with(SoundSettings(), [](auto& s) { s.noise = 0; s.pauses = 100; })},
        {R"({"clarity": 99999999999999999999999})", with(SoundSettings(), [](auto& s) { s.clarity = 100; })},
        {R"({"engine": "max"})", with(SoundSettings(), [](auto& s) { s.engine = CleanupEngine::pro; })},
        {R"({"engine": "studio"})", with(SoundSettings(), [](auto& s) { s.engine = CleanupEngine::pro; })},
        {R"({"engine": "apple"})", with(SoundSettings(), [](auto& s) { s.engine = CleanupEngine::apple; })},
        {R"({"engine": "warp-drive"})", SoundSettings::natural},
        {R"({"output": "podcast"})", with(SoundSettings(), [](auto& s) { s.output = OutputLoudness::podcast; })},
        {R"({"removeRumble": null})", SoundSettings::natural},
        {R"({"removeRumble": false})", with(SoundSettings(), [](auto& s) { s.removeRumble = false; })},
        {R"({"noise": null, "unknownKey": [1, 2]})", SoundSettings::natural},
    };
    for (const auto& row : rows) EXPECT_EQ(SoundSettings::decode(row.json), row.expected) << row.json;
}

// One stored field of the wrong kind costs only that field: the user's other choices stand.
TEST(SoundSettingsJson, AWrongFieldKeepsItsDefaultAndEveryOtherField) {
    struct Row {
        const char* json;
        SoundSettings expected;
    };
    // chosen holds the two valid fields the first seven rows carry; each row spoils one field
    // between them with a value of the wrong JSON kind.
    const SoundSettings chosen = with(SoundSettings(), [](auto& s) {
        s.noise = 80;
        s.warmth = 5;
    });
    // In the last row noise given as a string keeps its default, while output and removeRumble
    // still apply.
    const Row rows[] = {
        {R"({"noise": 80, "level": "loud", "warmth": 5})", chosen},
        {R"({"noise": 80, "level": [35], "warmth": 5})", chosen},
        {R"({"noise": 80, "output": "loud", "warmth": 5})", chosen},
        {R"({"noise": 80, "output": 3, "warmth": 5})", chosen},
        {R"({"noise": 80, "removeRumble": 1, "warmth": 5})", chosen},
        {R"({"noise": 80, "engine": 1, "warmth": 5})", chosen},
        {R"({"noise": 80, "echo": true, "warmth": 5})", chosen},
        {R"({"noise": "65", "output": "podcast", "removeRumble": false})",
         with(SoundSettings(),
              [](auto& s) {
                  s.output = OutputLoudness::podcast;
                  s.removeRumble = false;
              })},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SoundSettings::decode(row.json), row.expected) << row.json;
}

// Top-level arrays and strings are type mismatches. NaN is no JSON token, so that text is invalid,
// while 1e400 is valid JSON that overflows a double and counts as corrupted data. Truncated text,
// empty text and bytes that are not UTF-8 are invalid JSON.
TEST(SoundSettingsJson, RefusesWhatIsNoObjectAndMalformedText) {
    struct Row { const char* json; DecodingError::Kind kind; };
    const Row rows[] = {
        {R"([1, 2, 3])", DecodingError::Kind::typeMismatch},
        {R"("settings")", DecodingError::Kind::typeMismatch},
        {R"({"noise": NaN})", DecodingError::Kind::invalidJSON},
        {R"({"noise": 1e400})", DecodingError::Kind::dataCorrupted},
        {R"({"noise": -1e400})", DecodingError::Kind::dataCorrupted},
        {R"({"noise": 65)", DecodingError::Kind::invalidJSON},
        {"", DecodingError::Kind::invalidJSON},
        {"\xff\xfe{}", DecodingError::Kind::invalidJSON},
    };
    for (const auto& row : rows) {
        try {
            SoundSettings::decode(row.json);
            // Reached only if decode returned, which no row allows.
            ADD_FAILURE() << "read " << row.json;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), row.kind) << row.json;
            // Every error also carries a non-empty message.
            EXPECT_NE(std::string(e.what()), "");
        }
    }
}

// 5000 levels of nesting must be read without crashing. Inside the noise field the nesting is just
// a wrong-kind field, while at the top level it is an array, so decode throws.
TEST(SoundSettingsJson, SurvivesDeeplyNestedInput) {
    std::string deep = R"({"noise": )" + std::string(5000, '[') + std::string(5000, ']') + "}";
    EXPECT_EQ(SoundSettings::decode(deep), SoundSettings::natural); // a field of the wrong kind
    EXPECT_THROW(SoundSettings::decode(std::string(5000, '[') + std::string(5000, ']')), DecodingError);
}

TEST(SavedSessionJson, RoundTripsEveryField) {
    // The bookmark bytes 0, 1, 2, 250 and 255 are written as base64, and the name keeps its
    // non-ASCII character.
    SavedSession session = SavedSession::make({0, 1, 2, 250, 255}, "Episode 12 \u00E9.m4a", SoundSettings::light);
    // A fractional modified time checks that the date round-trips exactly.
    session.modified = Date{786000123.456789};
    auto text = session.encode();
    // rfind at position 0 checks that the text begins with the id key.
    EXPECT_EQ(text.rfind(R"({"id":")", 0), 0u) << text;
    EXPECT_NE(text.find(R"("bookmark":"AAEC+v8=")"), std::string::npos) << text;
    EXPECT_EQ(SavedSession::decode(text), session);

    // make with an empty bookmark and default settings gives a fresh id and stamps modified with
    // the current time, within five seconds.
    auto fresh = SavedSession::make({}, "a.wav", {});
    EXPECT_NE(fresh.id, session.id);
    EXPECT_NEAR(fresh.modified.unixSeconds(), Date::now().unixSeconds(), 5);
    EXPECT_EQ(SavedSession::decode(fresh.encode()), fresh);
}

// A session needs all five keys with the right types. The bad rows each drop modified or settings,
// give an id that is no UUID, truncated base64 or base64 with an illegal character, a number as
// name, a string as modified, or a null settings.
TEST(SavedSessionJson, RequiresEveryKeyWithItsType) {
    const std::string settings = R"("settings":{})";
    const std::string good = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bookmark":"AQID","name":"a.wav","modified":1.5,)" + settings + "}";
    auto read = SavedSession::decode(good);
    EXPECT_EQ(read.bookmark, (std::vector<std::uint8_t>{1, 2, 3}));
    // modified is read straight from the number as seconds since the reference date.
    EXPECT_EQ(read.modified.secondsSinceReferenceDate, 1.5);
    EXPECT_EQ(read.id.string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // A lower-case id reads as the same id, and an empty bookmark, an empty name and a modified of
    // 0 are accepted.
    EXPECT_EQ(SavedSession::decode(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","bookmark":"","name":"","modified":0,"settings":{}})").id, read.id);

    const char* bad[] = {
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bookmark":"AQID","name":"a.wav","settings":{}})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bookmark":"AQID","name":"a.wav","modified":1.5})",
        R"({"id":"not-a-uuid","bookmark":"AQID","name":"a.wav","modified":1.5,"settings":{}})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bookmark":"AQI","name":"a.wav","modified":1.5,"settings":{}})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bookmark":"A*ID","name":"a.wav","modified":1.5,"settings":{}})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bookmark":"AQID","name":7,"modified":1.5,"settings":{}})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bookmark":"AQID","name":"a.wav","modified":"today","settings":{}})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bookmark":"AQID","name":"a.wav","modified":1.5,"settings":null})",
    };
    for (const char* json : bad) EXPECT_THROW(SavedSession::decode(json), DecodingError) << json;
}

// decodeList rejects anything but an array and fails on any bad element rather than keeping the
// good ones.
TEST(SavedSessionJson, ListRoundTripsInOrderAndIsTakenWholeOrNotAtAll) {
    std::vector<SavedSession> list{SavedSession::make({1}, "b.wav", SoundSettings::studio),
                                   SavedSession::make({2}, "a.wav", SoundSettings::natural)};
    EXPECT_EQ(SavedSession::encodeList({}), "[]");
    EXPECT_EQ(SavedSession::decodeList("[]"), std::vector<SavedSession>{});
    EXPECT_EQ(SavedSession::decodeList(SavedSession::encodeList(list)), list);
    // Compact, newest first, upper-case ids.
    const std::string text = SavedSession::encodeList(list);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    // Offset 8 falls right after the opening [{"id":" with no whitespace, so the first session
    // keeps first place and its id key comes first.
    EXPECT_EQ(text.find(list[0].id.string()), 8u);

    // Keys in any order.
    const std::string reordered =
        R"([{"settings":{},"modified":2,"name":"x.wav","bookmark":"AQ==","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}])";
    EXPECT_EQ(SavedSession::decodeList(reordered).at(0).name, "x.wav");

    // one is the one-element list. Its text without the outer brackets builds lists whose second
    // element is null or empty, and dropping its last character leaves an unclosed array.
    const std::string one = SavedSession::encodeList(std::span(list).first(1));
    const std::string bad[] = {
        "",
        "{}",
        R"({"sessions":[]})",
        "[" + one.substr(1, one.size() - 2) + ",null]",
        "[" + one.substr(1, one.size() - 2) + ",{}]",
        one.substr(0, one.size() - 1),
    };
    for (const auto& json : bad)
        EXPECT_THROW(SavedSession::decodeList(json), DecodingError) << json;
}

// Linux names are bytes: a Recent list with a name that is not UTF-8 is written (it threw, and every later
// save with it), reads back exactly, and shows a readable name to readers that know only "name".
TEST(SavedSessionJson, NamesThatAreNotUtf8AreKeptExactly) {
    // The three names are plain ASCII, valid UTF-8, and a byte sequence that is not UTF-8.
    const std::string names[] = {"talk.wav", "caf\xC3\xA9.wav", "caf\xE9.wav"};
    std::vector<SavedSession> list;
    for (const auto& name : names) {
        const std::string path = "/recordings/" + name;
        // The bookmark holds the path's bytes.
        list.push_back(SavedSession::make({path.begin(), path.end()}, name, SoundSettings::natural));
    }
    std::string text;
    ASSERT_NO_THROW(text = SavedSession::encodeList(list));
    EXPECT_EQ(SavedSession::decodeList(text), list);
    const auto json = nlohmann::json::parse(text);
    // The plain name field shows the invalid byte as the replacement character. The valid UTF-8
    // name gets no nameBytes key, so that key is written only when the name is not UTF-8.
    EXPECT_EQ(json.at(2).at("name"), "caf\uFFFD.wav");
    EXPECT_FALSE(json.at(1).contains("nameBytes"));
    // Files written before keep reading: the plain name.
    const std::string earlier =
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bookmark":"AQ==","name":"caf\u00e9.wav","modified":2,"settings":{}}])";
    EXPECT_EQ(SavedSession::decodeList(earlier).at(0).name, "caf\xC3\xA9.wav");
}
