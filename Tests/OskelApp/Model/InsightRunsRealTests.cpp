// The insight runs on the real engines: real read speech through open, "Vantor Clean" and both runs, and
// what the user sees when the classifier is missing or the recording is too short to hold speech.

#include "AppTestEnvironment.hpp"
#include "Engines/ModelLocator.hpp"
#include "Files/WAVWriter.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "SpeechScore.hpp"
#include "TestSupport.hpp"
#include "Transcript/SpeechRanges.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;
using Status = InsightStatus;

namespace {

bool runSettled(const Status& s) {
    return s.kind != Status::Kind::working;
}

} // namespace

TEST(RealInsightRuns, ReadSpeechThroughOpenAndCleanup) {
    const fs::path archive = sourceDir() / "Vendor" / ModelLocator::fileName;
    const fs::path clip = librivox::folder / (librivox::clipPrefix + "0870.wav");
    if (!fs::exists(archive) || !fs::exists(clip)) GTEST_SKIP() << "no model archive or speech clip";
    const auto speech = readWithSox(clip);
    ASSERT_FALSE(speech.empty());
    TempDir dir;
    const auto bytes = WAVWriter::encode24(speech, 48'000, 1);
    writeFile(dir.path() / "talk.wav",
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    FakeModel fake;
    OskelModel& m = *fake.model;
    m.services = ModelServices::real();
    m.services.modelURL = [archive]() -> std::optional<fs::path> { return archive; };
    m.open(dir.path() / "talk.wav");
    ASSERT_TRUE(
        waitFor([&] { return m.phase().kind == Phase::Kind::original && runSettled(m.transcriptStatus()); },
                longWait));
    EXPECT_TRUE(m.recordingProfile().has_value());
    EXPECT_EQ(m.soundsStatus(), Status::ready());
    ASSERT_EQ(m.transcriptStatus(), Status::ready());
    ASSERT_TRUE(m.transcript());
    EXPECT_GT(m.transcript()->words.size(), 5u);
    EXPECT_EQ(m.wordCheckStatus(), Status::idle());
    EXPECT_EQ(m.speechRanges(), QuietPauses::speech(*m.originalTranscript()));

    m.cleanAudio();
    ASSERT_TRUE(waitFor(
        [&] { return m.phase().kind == Phase::Kind::ready && runSettled(m.wordCheckStatus()); }, longWait));
    EXPECT_EQ(m.wordCheckStatus(), Status::ready());
    EXPECT_EQ(m.transcriptStatus(), Status::ready());
    ASSERT_TRUE(m.originalTranscript());
    EXPECT_EQ(m.speechRanges(), QuietPauses::speech(*m.originalTranscript()));
    EXPECT_FALSE(m.errorMessage().has_value());
    EXPECT_TRUE(m.shutdown(longWait));
}

// The cleaned sound is transcribed again after every cleanup and its words replace the original's: on a
// recording of nearly two minutes of read speech under pink noise at about 12 dB (the five clips four times
// over), at Natural and at a strong custom setting, they keep as many of the spoken words as the
// original's.
TEST(RealInsightRuns, CleanedTranscriptsKeepTheOriginalsWordsOnTwoMinutesOfNoisySpeech) {
    const fs::path archive = sourceDir() / "Vendor" / ModelLocator::fileName;
    const fs::path recording = sourceDir() / "Tests" / "OskelEngine" / "Speech" / "Data" / "talk-pink12.flac";
    if (!fs::exists(archive) || !fs::exists(librivox::folder)) GTEST_SKIP() << "no model archive or speech";
#if defined(__SANITIZE_ADDRESS__)
    // Three transcriptions of two minutes take minutes there and crowd out the tests beside them; the
    // recogniser's own long-recording test runs under it.
    GTEST_SKIP() << "two minutes transcribed three times: a check of the plain build";
#endif
    speech::Material talk;
    for (int round = 0; round < 4; ++round)
        for (const auto& [number, words] : librivox::references())
            talk.reference.insert(talk.reference.end(), words.begin(), words.end());
    talk.samples = readWithSox(recording);
    ASSERT_GT(talk.seconds(), 110);

    FakeModel fake;
    OskelModel& m = *fake.model;
    m.services = ModelServices::real();
    m.services.modelURL = [archive]() -> std::optional<fs::path> { return archive; };
    m.open(recording);
    ASSERT_TRUE(
        waitFor([&] { return m.phase().kind == Phase::Kind::original && runSettled(m.transcriptStatus()); },
                longWait));
    ASSERT_TRUE(m.originalTranscript());
    const auto original =
        speech::score(m.originalTranscript()->words, talk.reference, talk.seconds(), talk.pauses);
    std::cout << "original: " << original.summary() << "\n";
    EXPECT_GE(original.recoveredShare(), 0.95);

    SoundSettings custom = SoundSettings::natural;
    custom.noise = 100;
    custom.clarity = 80;
    custom.level = 80;
    custom.sibilance = 60;
    custom.pauses = 80;
    for (const auto& [name, settings] : std::vector<std::pair<std::string, SoundSettings>>{
             {"Natural", SoundSettings::natural}, {"custom", custom}}) {
        SCOPED_TRACE(name);
        m.setSound(settings);
        // The first cleanup runs the engine; a later setting renders its result again.
        if (m.phase().kind == Phase::Kind::original)
            m.cleanAudio();
        else
            m.updatePreview();
        ASSERT_EQ(m.phase().kind, Phase::Kind::cleaning);
        ASSERT_TRUE(
            waitFor([&] { return m.phase().kind == Phase::Kind::ready && runSettled(m.wordCheckStatus()); },
                    longWait));
        ASSERT_TRUE(settleJobs());
        ASSERT_EQ(m.transcriptStatus(), Status::ready());
        ASSERT_TRUE(m.recognizedTranscript());
        const auto cleaned =
            speech::score(m.recognizedTranscript()->words, talk.reference, talk.seconds(), talk.pauses);
        std::cout << name << ": " << cleaned.summary() << "\n";
        EXPECT_GE(cleaned.recovered, original.recovered);
        EXPECT_LE(cleaned.wordErrorRate(), 0.10);
        EXPECT_LT(cleaned.longestSilentSpeech, 5.0);
        EXPECT_TRUE(cleaned.invented.empty()) << cleaned.invented.front();
    }
    EXPECT_TRUE(m.shutdown(longWait));
}

// Takes, as voice-overs are read: a sentence said three times, then the next one. Words shows every take;
// it used to say that no speech was heard.
TEST(RealInsightRuns, EveryTakeOfASentenceSaidAgainReachesWords) {
    if (!fs::exists(librivox::folder)) GTEST_SKIP() << "no speech clips";
    const auto refs = librivox::references();
    std::vector<float> takes;
    std::vector<std::string> reference;
    for (const char* number : {"0870", "0870", "0870", "0880"}) {
        if (!takes.empty()) takes.insert(takes.end(), 48'000, 0.0f);
        const auto clip = readWithSox(librivox::folder / (librivox::clipPrefix + number + ".wav"));
        ASSERT_FALSE(clip.empty());
        takes.insert(takes.end(), clip.begin(), clip.end());
        reference.insert(reference.end(), refs.at(number).begin(), refs.at(number).end());
    }
    const double seconds = double(takes.size()) / 48'000;
    FakeModel fake;
    OskelModel& m = *fake.model;
    m.services = ModelServices::real();
    m.startOriginalInsights(makeSamples(std::move(takes)));
    ASSERT_TRUE(settleJobs());
    ASSERT_EQ(m.transcriptStatus(), Status::ready());
    ASSERT_TRUE(m.transcript());
    const auto score = speech::score(m.transcript()->words, reference, seconds);
    std::cout << score.summary() << "\n";
    EXPECT_GE(score.recoveredShare(), 0.95);
    EXPECT_EQ(std::count_if(m.transcript()->words.begin(), m.transcript()->words.end(),
                            [](const TranscriptWord& w) { return Transcript::plain(w.text) == "dashwood"; }),
              3);
}

TEST(RealInsightRuns, FaultsShowAReadableStatusAndNoBanner) {
    struct Case {
        const char* name;
        double seconds;
        bool withoutResources;
        Status sounds;
        Status transcript;
    };
    const std::vector<Case> cases = {
        {"the classifier's files are missing", 2, true,
         Status::failed(
             "Vantor couldn't listen for background sounds: The sound classifier couldn't be loaded."),
         // The speech model goes with the other resources.
         Status::failed("Speech recognition isn't available for this language on this computer.")},
        {"a 10 ms recording", 0.01, false, Status::ready(),
         Status::failed("No speech was heard in this recording.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> noInstalled, noDevelopment;
        TempDir empty;
        if (c.withoutResources) {
            noInstalled.emplace("VANTOR_RESOURCES", empty.path().c_str());
            noDevelopment.emplace("OSKEL_NO_DEVELOPMENT_MODEL", "1");
        }
        FakeModel fake;
        OskelModel& m = *fake.model;
        m.services = ModelServices::real();
        m.startOriginalInsights(
            makeSamples(std::vector<float>(static_cast<std::size_t>(c.seconds * 48'000), 0.01f)));
        ASSERT_TRUE(settleJobs());
        EXPECT_EQ(m.soundsStatus(), c.sounds);
        EXPECT_EQ(m.transcriptStatus(), c.transcript);
        EXPECT_EQ(m.wordCheckStatus(), c.transcript);
        // The profile still comes, with its fallbacks for a recording that holds no speech.
        EXPECT_TRUE(m.recordingProfile().has_value());
        EXPECT_FALSE(m.errorMessage().has_value());
    }
}
