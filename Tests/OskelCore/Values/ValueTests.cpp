#include "Files/CleanedAudio.hpp"
#include "Values/Base64.hpp"
#include "Values/Cancellation.hpp"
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
    for (const auto& row : rows) EXPECT_STREQ(row.error.what(), row.text);
    EXPECT_EQ(EngineError::couldNotExport("x").kind(), C::couldNotExport);
    EXPECT_EQ(EngineError(C::emptyRecording), EngineError::emptyRecording());
    EXPECT_NE(EngineError::couldNotExport("a"), EngineError::couldNotExport("b"));
}

TEST(Cancellation, ThrowsOnlyOnceStopIsRequested) {
    std::stop_source source;
    EXPECT_NO_THROW(checkCancelled(source.get_token()));
    source.request_stop();
    EXPECT_THROW(checkCancelled(source.get_token()), Cancelled);
    report(Progress{}, 0.5); // an empty callback is allowed
}

TEST(CleanedAudio, DurationCountsDrySamplesAt48kHz) {
    CleanedAudio audio;
    EXPECT_EQ(audio.duration(), 0.0);
    EXPECT_EQ(audio.levels, SpeechLevels::unknown());
    audio.dry = makeSamples(std::vector<float>(96000));
    EXPECT_EQ(audio.duration(), 2.0);
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
    for (std::size_t n = 0; n < 40; ++n) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes) << n;
    }
    EXPECT_EQ(base64::encode({'M', 'a'}), "TWE=");
    for (auto bad : {"A", "AB=", "A===", "AB=C", "TW E", "TWE=TWE=", "TW\xc3\xa9"}) EXPECT_FALSE(base64::decode(bad)) << bad;
}

TEST(Uuid, ParsesTheStandardFormOnly) {
    auto a = Uuid::random(), b = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.bytes[6] >> 4, 4); // version 4
    EXPECT_EQ(Uuid::parse(a.string()), a);
    EXPECT_EQ(a.string().size(), 36u);
    for (auto bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                     "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5}"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}
