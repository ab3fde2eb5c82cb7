/*
 * Checks small value types the engine and its files rely on: error cases and their messages,
 * stop-token cancellation, the duration of cleaned audio, Base64 and UUID text, and the byte-exact
 * storage of file names in JSON. Each test builds its values directly and compares them with
 * literal expectations, so no state passes between tests. The ByteText tests run every name
 * through isUtf8, readable, the JSON library's own dump and a put, dump, parse, get round trip.
 * This makes the helper and the library agree on which byte strings count as UTF-8.
 */
#include "Files/CleanedAudio.hpp"
#include "Values/Base64.hpp"
#include "Values/ByteText.hpp"
#include "Values/Cancellation.hpp"
#include "Values/DecodingError.hpp"
#include "Values/EngineError.hpp"
#include "Values/Uuid.hpp"

#include <gtest/gtest.h>

using namespace oskel;

TEST(EngineError, DescriptionsAreTheUserFacingSentences) {
    using C = EngineError::Case;
    struct Row { EngineError error; const char* text; };
    const Row rows[] = {
        {EngineError::modelMissing(), "Vantor's noise-removal model is missing from the app."},
        {EngineError::couldNotStart(), "Vantor couldn't start its noise-removal engine."},
        {EngineError::unreadableFile(), "That file couldn't be opened."},
        {EngineError::emptyRecording(), "That recording is empty."},
        {EngineError::noAudioTrack(), "That video has no sound to clean."},
        {EngineError::noVideoTrack(), "That file has no picture, so it can't be saved as a video."},
        {EngineError::wouldOverwriteOriginal(), "Choose a different name, so your original isn't replaced."},
        {EngineError::voiceIsolationUnavailable(), "WebRTC Noise Suppression isn't available on this computer."},
        {EngineError::couldNotExport("The video couldn't be written."), "The video couldn't be written."},
        {EngineError::couldNotExport(""), ""},
    };
    // what() gives the fixed sentence for each plain case and the given text for couldNotExport,
    // even when that text is empty.
    for (const auto& row : rows) EXPECT_STREQ(row.error.what(), row.text);
    EXPECT_EQ(EngineError::couldNotExport("x").kind(), C::couldNotExport);
    // An error built from the bare case equals the named factory's, while couldNotExport errors
    // with different text compare unequal, so equality takes the message into account.
    EXPECT_EQ(EngineError(C::emptyRecording), EngineError::emptyRecording());
    EXPECT_NE(EngineError::couldNotExport("a"), EngineError::couldNotExport("b"));
}

TEST(Cancellation, ThrowsOnlyOnceStopIsRequested) {
    std::stop_source source;
    // checkCancelled looks only at the token's stop state: a fresh source passes, and after
    // request_stop the same call throws Cancelled.
    EXPECT_NO_THROW(checkCancelled(source.get_token()));
    source.request_stop();
    EXPECT_THROW(checkCancelled(source.get_token()), Cancelled);
    report(Progress{}, 0.5); // an empty callback is allowed
}

TEST(CleanedAudio, DurationCountsDrySamplesAt48kHz) {
    CleanedAudio audio;
    EXPECT_EQ(audio.duration(), 0.0);
    EXPECT_EQ(audio.levels, SpeechLevels::unknown());
    // 96,000 samples at 48 kHz is exactly 2.0 s, and an empty dry buffer gives 0.
    audio.dry = makeSamples(std::vector<float>(96000));
    EXPECT_EQ(audio.duration(), 2.0);
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
    // Lengths 0 to 39 cover every remainder modulo 3, so all three padding forms are
    // round-tripped; i * 37 + 11 wraps past 255 when narrowed, giving varied bytes.
    for (std::size_t n = 0; n < 40; ++n) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes) << n;
    }
    EXPECT_EQ(base64::encode({'M', 'a'}), "TWE=");
    // Each text breaks one rule: a length that is not a multiple of four, too much or misplaced
    // padding, padding in the middle, a space, or bytes outside the alphabet. decode gives a value
    // that tests false for all of them.
    for (auto bad : {"A", "AB=", "A===", "AB=C", "TW E", "TWE=TWE=", "TW\xc3\xa9"}) EXPECT_FALSE(base64::decode(bad)) << bad;
}

TEST(Uuid, ParsesTheStandardFormOnly) {
    auto a = Uuid::random(), b = Uuid::random();
    EXPECT_NE(a, b);
    // A 4 in the high nibble of byte 6 marks a random (version 4) UUID in the standard layout.
    EXPECT_EQ(a.bytes[6] >> 4, 4); // version 4
    EXPECT_EQ(Uuid::parse(a.string()), a);
    EXPECT_EQ(a.string().size(), 36u);
    // Only the 36-character hyphenated form parses. Missing hyphens, a digit too few, a non-hex
    // letter, an underscore in place of a hyphen, braces and the empty string are all refused.
    for (auto bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                     "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5}"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

// File names are bytes: every name goes into JSON and comes back exactly; UTF-8 as the JSON writer takes it
// is stored as it is, anything else also as Base64 beside a readable text.
TEST(ByteText, AnyBytesSurviveJsonAndOnlyUtf8IsStoredAsItIs) {
    struct Case {
        std::string bytes;
        bool utf8;
        std::string readable;
    };
    // In every invalid case here, readable turns each bad byte into one U+FFFD, so three bytes of
    // a surrogate give three. An embedded NUL is still valid UTF-8 and is stored as it is.
    const Case cases[] = {
        {"talk.wav", true, "talk.wav"},
        {"caf\xC3\xA9.wav", true, "caf\xC3\xA9.wav"},
        {"\xF0\x9F\x8E\x99 take", true, "\xF0\x9F\x8E\x99 take"},
        {"", true, ""},
        {"caf\xE9.wav", false, "caf\uFFFD.wav"},
        {"a\xE2\x82", false, "a\uFFFD\uFFFD"},                   // cut short
        {"\xC0\xAF", false, "\uFFFD\uFFFD"},                     // overlong
        {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},           // a surrogate
        {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"}, // past U+10FFFF
        {std::string("nul\0.wav", 8), true, std::string("nul\0.wav", 8)},
    };
    for (const auto& c : cases) {
        // The trace prints the bytes escaped, so a failure names its case even when the case holds
        // invalid UTF-8.
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(bytetext::isUtf8(c.bytes), c.utf8);
        EXPECT_EQ(bytetext::readable(c.bytes), c.readable);
        // The JSON writer agrees on what it can hold.
        bool writable = true;
        // nlohmann::json's dump throws by default on a string that is not valid UTF-8, so catching
        // it tells whether the library can hold the bytes directly.
        try {
            (void)nlohmann::json(c.bytes).dump();
        } catch (const nlohmann::json::exception&) {
            writable = false;
        }
        EXPECT_EQ(writable, c.utf8);

        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        // put stores the readable text under the key, and for non-UTF-8 bytes it also stores
        // "nameBytes". The dump must not throw, because the readable text is always valid UTF-8.
        bytetext::put(object, "name", c.bytes);
        std::string text;
        ASSERT_NO_THROW(text = object.dump());
        const auto read = nlohmann::json::parse(text);
        EXPECT_EQ(read.at("name"), c.readable);
        EXPECT_EQ(read.contains("nameBytes"), !c.utf8);
        // get restores the original bytes from either stored form, so the round trip is exact for
        // every case.
        EXPECT_EQ(bytetext::get(read, "name"), c.bytes);
    }
}

TEST(ByteText, ReadsThePlainFormAndRefusesBrokenOnes) {
    EXPECT_EQ(bytetext::get(nlohmann::json::parse(R"({"name":"x.wav"})"), "name"), "x.wav");
    // The exact bytes win over the readable text.
    EXPECT_EQ(bytetext::get(nlohmann::json::parse(R"({"name":"caf\ufffd","nameBytes":"Y2Fm6Q=="})"), "name"),
              "caf\xE9");
    using K = DecodingError::Kind;
    // A missing text key is keyNotFound even when the bytes key is present. A non-string value in
    // either key is typeMismatch, and Base64 that does not decode is dataCorrupted.
    const std::pair<const char*, K> broken[] = {
        {R"({})", K::keyNotFound},
        {R"({"nameBytes":"Y2Fm6Q=="})", K::keyNotFound},
        {R"({"name":7})", K::typeMismatch},
        {R"({"name":"caf","nameBytes":7})", K::typeMismatch},
        {R"({"name":"caf","nameBytes":"Y2Fm6Q="})", K::dataCorrupted},
    };
    for (const auto& [json, kind] : broken) {
        try {
            bytetext::get(nlohmann::json::parse(json), "name");
            // Reaching this line means get returned instead of throwing, which fails the case.
            ADD_FAILURE() << json;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), kind) << json;
        }
    }
}
