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
                workWait))
        << "the clip read and transcribed";
    EXPECT_TRUE(m.recordingProfile().has_value());
    EXPECT_EQ(m.soundsStatus(), Status::ready());
    ASSERT_EQ(m.transcriptStatus(), Status::ready());
    ASSERT_TRUE(m.transcript());
    EXPECT_GT(m.transcript()->words.size(), 5u);
    EXPECT_EQ(m.wordCheckStatus(), Status::idle());
    EXPECT_EQ(m.speechRanges(), QuietPauses::speech(*m.originalTranscript()));

    m.cleanAudio();
    ASSERT_TRUE(waitFor(
        [&] { return m.phase().kind == Phase::Kind::ready && runSettled(m.wordCheckStatus()); }, workWait))
        << "the clip cleaned and its word check run";
    EXPECT_EQ(m.wordCheckStatus(), Status::ready());
    EXPECT_EQ(m.transcriptStatus(), Status::ready());
    ASSERT_TRUE(m.originalTranscript());
    EXPECT_EQ(m.speechRanges(), QuietPauses::speech(*m.originalTranscript()));
    EXPECT_FALSE(m.errorMessage().has_value());
    EXPECT_TRUE(m.shutdown(workWait)) << "the model's jobs stopped";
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
                workWait))
        << "two minutes read and transcribed";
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
                    workWait))
            << "two minutes cleaned and their word check run";
        ASSERT_TRUE(settleJobs()) << "the cleaned sound transcribed";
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
    EXPECT_TRUE(m.shutdown(workWait)) << "the model's jobs stopped";
}

// Takes, as voice-overs are read: a sentence said three times, then the next one, 1 s apart; and a line of
// espeak-ng said six times, then another twice, 0.8 s apart. Words shows every take; the first used to say
// that no speech was heard, the second lost two takes of its first line.
TEST(RealInsightRuns, EveryTakeOfASentenceSaidAgainReachesWords) {
    if (!fs::exists(librivox::folder) || !haveProgram("espeak-ng"))
        GTEST_SKIP() << "no speech clips or espeak-ng";
    const auto refs = librivox::references();
    struct Line {
        std::vector<float> sound;
        std::vector<std::string> words;
    };
    auto clip = [&](const std::string& number) {
        return Line{readWithSox(librivox::folder / (librivox::clipPrefix + number + ".wav")),
                    refs.at(number)};
    };
    auto spoken = [](const std::string& voice, const std::string& text, std::vector<std::string> words) {
        auto sound = synthesizeSpeech(text, voice);
        EXPECT_FALSE(sound.empty()) << voice << ": " << text;
        return Line{std::move(sound), std::move(words)};
    };
    struct TakeList {
        std::string name;
        std::vector<Line> takes;
        double pause;
        std::string mark; // a word each take of the first line says once
        long times;
    };
    const Line dashwood = clip("0870");
    const Line tomato =
        spoken("en+f3", "Please remember to water the tomato plants before you leave on Friday.",
               {"please", "remember", "to", "water", "the", "tomato", "plants", "before", "you", "leave",
                "on", "friday"});
    const Line kitchen =
        spoken("en-us", "Our new kitchen has a window that looks out over the old stone bridge.",
               {"our", "new", "kitchen", "has", "a", "window", "that", "looks", "out", "over", "the", "old",
                "stone", "bridge"});
    const std::vector<TakeList> lists = {
        {"0870 three times, then 0880", {dashwood, dashwood, dashwood, clip("0880")}, 1.0, "dashwood", 3},
        {"an espeak-ng line six times, then another twice",
         {kitchen, kitchen, kitchen, kitchen, kitchen, kitchen, tomato, tomato},
         0.8,
         "kitchen",
         6},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.name);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer pass, on two cores, takes the first list only.
        if (&list != &lists.front()) continue;
#endif
        std::vector<float> takes;
        std::vector<std::string> reference;
        for (const auto& take : list.takes) {
            ASSERT_FALSE(take.sound.empty());
            if (!takes.empty()) takes.insert(takes.end(), std::size_t(list.pause * 48'000), 0.0f);
            takes.insert(takes.end(), take.sound.begin(), take.sound.end());
            reference.insert(reference.end(), take.words.begin(), take.words.end());
        }
        const double seconds = double(takes.size()) / 48'000;
        FakeModel fake;
        OskelModel& m = *fake.model;
        m.services = ModelServices::real();
        m.startOriginalInsights(makeSamples(std::move(takes)));
        ASSERT_TRUE(settleJobs()) << "the takes transcribed";
        ASSERT_EQ(m.transcriptStatus(), Status::ready());
        ASSERT_TRUE(m.transcript());
        const auto& words = m.transcript()->words;
        const auto score = speech::score(words, reference, seconds);
        std::cout << score.summary() << "\n";
        EXPECT_GE(score.recoveredShare(), 0.95);
        EXPECT_EQ(
            std::count_if(words.begin(), words.end(),
                          [&](const TranscriptWord& w) { return Transcript::plain(w.text) == list.mark; }),
            list.times);
    }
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
        ASSERT_TRUE(settleJobs()) << "the insight runs";
        EXPECT_EQ(m.soundsStatus(), c.sounds);
        EXPECT_EQ(m.transcriptStatus(), c.transcript);
        EXPECT_EQ(m.wordCheckStatus(), c.transcript);
        // The profile still comes, with its fallbacks for a recording that holds no speech.
        EXPECT_TRUE(m.recordingProfile().has_value());
        EXPECT_FALSE(m.errorMessage().has_value());
    }
}
