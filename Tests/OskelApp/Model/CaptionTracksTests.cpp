// The caption tracks of exported videos: what exportCaptionTracks hands over, the real export chain read
// back with ffprobe (MPEG-4 and QuickTime, Apertium for the translation), the model gone while an export
// waits, and a long transcript with many cuts.

#include "AppTestEnvironment.hpp"
#include "FakeModelServer.hpp"
#include "Language/ApertiumTranslator.hpp"
#include "Language/CaptionTranslator.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "TestSupport.hpp"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
using oskel::testing::ReplyLatch;
namespace fs = std::filesystem;

namespace {

const std::string untranslated =
    "The captions couldn't be translated, so the video has captions in the recording's language only.";

// Five short English sentences three seconds apart, a cue each.
Transcript trackTalk() {
    // Sentence s starts at 3·s seconds, and each word lasts 0.3 s with the next one 0.4 s later.
    // So "The studio is new." has words at 3.0, 3.4, 3.8 and 4.2 s, and no sentence runs into the
    // next one.
    const char* sentences[] = {"Good morning everyone.", "The studio is new.", "We have two microphones.",
                               "The room is quiet.", "Thank you for listening."};
    std::vector<TranscriptWord> words;
    for (int s = 0; s < 5; ++s) {
        double t = 3.0 * s;
        const std::string text = sentences[s];
        std::size_t start = 0;
        while (start < text.size()) {
            // On the last word find returns npos, which min turns into the text's end; start then
            // passes the end and the loop stops.
            const std::size_t end = std::min(text.find(' ', start), text.size());
            words.emplace_back(text.substr(start, end - start), t, t + 0.3, 0.9);
            t += 0.4;
            start = end + 1;
        }
    }
    // The locale uses an underscore, yet the tests expect the recording's track to be tagged
    // "en-US".
    return Transcript(std::move(words), "en_US");
}

// Answers with "<to>:<text>", or fails; a gate, when set, holds every call.
class TrackTranslator : public TranslationProvider {
public:
    std::vector<std::string> languages() override { return {"de"}; }
    bool hasPair(const std::string&, const std::string&) override { return true; }
    std::vector<std::string> translate(const std::vector<std::string>& texts, const std::string&,
                                       const std::string& to, std::stop_token) override {
        // Counted before the gate and before the throw, so a test can see that a call has begun
        // while it is held, and a failing call still counts.
        ++calls;
        if (gate) gate->wait();
        if (fails) throw TranslationError("no pair");
        std::vector<std::string> out;
        for (const auto& text : texts)
            out.push_back(to + ":" + text);
        return out;
    }
    // The atomics are read by the test thread while a job may be inside translate.
    std::shared_ptr<ReplyLatch> gate;
    std::atomic<bool> fails{false};
    std::atomic<int> calls{0};
};

using oskel::test::quoted;

Samples trackTone(double seconds) {
    // The length is the seconds times the model's sample rate, rounded, so 15 s gives
    // 15·sampleRate samples of a 220 Hz sine at 0.3 amplitude.
    std::vector<float> s(static_cast<std::size_t>(std::lround(seconds * OskelModel::sampleRate)));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220 * static_cast<double>(i) / 48000));
    return makeSamples(std::move(s));
}

class CaptionTracks : public ::testing::Test {
protected:
    TempDir dir;
    FakeModel m;
    std::shared_ptr<FakeFilePanels> panels = std::make_shared<FakeFilePanels>();
    std::shared_ptr<TrackTranslator> translator = std::make_shared<TrackTranslator>();

    void SetUp() override {
        m->filePanels = panels;
        m->setTranscript(trackTalk());
        // Captions start switched on, so every export starts with at least the recording's track
        // unless a case turns it off.
        m->setCaptionsInVideos(true);
    }
    void TearDown() override {
        // Releasing first lets any translation still held finish, so settleJobs can return.
        if (translator->gate) translator->gate->release();
        ASSERT_TRUE(settleJobs());
    }
    void useStandIn() {
        // Only tests that call this replace the model's translator; the others keep the model's
        // own.
        m->captionTranslator = std::make_shared<CaptionTranslator>(
            std::vector<std::shared_ptr<TranslationProvider>>{translator}, "en");
    }
    // What exportCaptionTracks hands over once everything it started has finished.
    std::optional<std::vector<CaptionTrack>> tracks(const std::vector<ClosedRange>& cuts = {}) {
        std::optional<std::vector<CaptionTrack>> out;
        // The callback may run in a later job, so out is read only after settling. An empty
        // optional means the callback never ran.
        m->exportCaptionTracks(cuts, [&](std::vector<CaptionTrack> given) { out = std::move(given); });
        EXPECT_TRUE(settleJobs());
        return out;
    }
    // A cleaned result of `source` (made on disk) ready to export.
    void ready(const fs::path& source, Samples wet) {
        // The temp file is named as the source, and the tone is set as both of the cleaned buffers
        // CleanedAudio takes. show gets the length in seconds, for example 15.0 for trackTone(15).
        m->sourceURL = source;
        m->setFileName(source.filename().string());
        m->setIsVideo(true);
        m->cleaned = CleanedAudio{wet, wet, 0, SpeechLevels::unknown()};
        m->setPreviewSettings(m->sound());
        m.show(static_cast<double>(sampleSpan(wet).size()) / OskelModel::sampleRate, Phase::ready());
    }
};

std::vector<std::string> languagesOf(const std::vector<CaptionTrack>& tracks) {
    std::vector<std::string> out;
    // The tags keep the tracks' order, so the comparisons also check that the recording's track
    // comes first.
    for (const auto& track : tracks)
        out.push_back(track.languageTag);
    return out;
}

} // namespace

TEST_F(CaptionTracks, WhatTheExportGetsFollowsTheSwitchAndTheLanguage) {
    useStandIn();
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> languages;
        int translations; // calls of the translator in this case
        bool banner;
    };
    // The cases share one model and run in order, each make changing only what differs from the
    // case before. "Translation held" changes nothing and expects no new call, because the German
    // result from the case before serves again. The failing case switches to es with a throwing
    // translator and gets only the recording's track plus the banner.
    const Case cases[] = {
        {"captions off", [&] { m->setCaptionsInVideos(false); }, {}, 0, false},
        {"no transcript",
         [&] {
             m->setCaptionsInVideos(true);
             m->setTranscript(std::nullopt);
         },
         {},
         0,
         false},
        {"no language", [&] { m->setTranscript(trackTalk()); }, {"en-US"}, 0, false},
        {"a language, translated first", [&] { m->setCaptionLanguage("de"); }, {"en-US", "de"}, 1, false},
        {"a language, translation held", [] {}, {"en-US", "de"}, 0, false},
        {"a translation that fails",
         [&] {
             translator->fails = true;
             m->setCaptionLanguage("es");
         },
         {"en-US"},
         1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // Clearing the error first lets the banner check see only this case's outcome.
        m->clearError();
        // Calls accumulate across the cases, so each case compares the difference.
        const int before = translator->calls;
        const auto given = tracks();
        ASSERT_TRUE(given);
        EXPECT_EQ(languagesOf(*given), c.languages);
        EXPECT_EQ(translator->calls - before, c.translations);
        EXPECT_EQ(m->errorMessage(), c.banner ? std::optional(untranslated) : std::nullopt);
        // A second track must have one cue for each cue of the first; cue 2, the third sentence,
        // is spot-checked for the "de:" prefix.
        if (given->size() == 2) {
            ASSERT_EQ((*given)[1].cues.size(), (*given)[0].cues.size());
            EXPECT_EQ((*given)[1].cues[2].text, "de:" + (*given)[0].cues[2].text);
        }
    }
}

// The recording's track uses the export's cuts, not the approved ones.
TEST_F(CaptionTracks, TheRecordingsTrackIsTimedOnTheExportsCuts) {
    // The cuts merge into 3.5–4.5 s. "The" (3.0–3.3 s) survives alone in cue 1, while "studio"
    // (3.4–3.7 s), which overlaps the cut's start, is dropped as well. The third sentence moves
    // from 6.0 s to 5.0 s.
    const auto given = tracks({{3.5, 4.0}, {3.9, 4.5}}); // overlapping: merged
    ASSERT_TRUE(given);
    ASSERT_EQ(given->size(), 1u);
    const auto& cues = (*given)[0].cues;
    ASSERT_EQ(cues.size(), 5u);
    EXPECT_EQ(cues[1].text, "The"); // "studio is new." started inside the cut
    EXPECT_DOUBLE_EQ(cues[2].start, 5.0);
}

// Once for MPEG-4 and once for QuickTime, through the real export and translator: no language gives the
// recording's track; a language nothing translates into, that track and the banner; Spanish by Apertium,
// English then Spanish, the export having waited for the translation.
TEST_F(CaptionTracks, ExportedVideosCarryTheTracksAsFfprobeReadsThem) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "needs ffmpeg";
    // Apertium's availability only decides whether the Spanish case runs. The skip comes after the
    // loop, so the MPEG-4 and QuickTime checks still run and report.
    const bool apertium = ApertiumTranslator().hasPair("en", "es");
    struct Case {
        std::optional<std::string> language;
        // ffprobe's compact output with p=0 and nk=1 prints "codec|language" for each subtitle
        // stream, one per line.
        std::string streams;            // codec and language of each subtitle stream
        std::vector<std::string> texts; // a text each track holds
        bool banner;
    };
    std::vector<Case> cases{{std::nullopt, "mov_text|eng\n", {"Good morning everyone."}, false},
                            {"qqq", "mov_text|eng\n", {"Good morning everyone."}, true}};
    if (apertium)
        cases.push_back({"es", "mov_text|eng\nmov_text|spa\n", {"Good morning everyone.", "Buenos"}, false});
    for (const char* container : {"mp4", "mov"}) {
        const fs::path source = dir / (std::string("talk.") + container);
        // A 15 s, 64×48 test pattern from ffmpeg's lavfi source, as long as the tone given to
        // ready().
        const auto made = runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:"
                                     "duration=15 -c:v libx264 -pix_fmt yuv420p " +
                                     quoted(source) + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
        ready(source, trackTone(15));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(container) + " " + c.language.value_or("none"));
            m->setCaptionLanguage(c.language);
            m->clearError();
            // The outcome is cleared so that the wait below cannot be satisfied by the previous
            // case's outcome.
            m->setExportOutcome(std::nullopt);
            // Each case writes its own file, named after its language or "none".
            const fs::path target = dir / (c.language.value_or("none") + "." + container);
            panels->replies = {target};
            m->exportResult();
            // Both conditions are required, so the wait ends only when this export has finished
            // and reported.
            ASSERT_TRUE(waitFor([&] { return !m->isExporting() && m->exportOutcome(); }, workWait))
                << "the video's export";
            ASSERT_EQ(m->exportOutcome()->kind, ExportOutcome::Kind::saved) << m->exportOutcome()->message;
            const auto probed = runCommand("ffprobe -v error -select_streams s -show_entries "
                                           "stream=codec_name:stream_tags=language -of compact=p=0:nk=1 " +
                                           quoted(target));
            EXPECT_EQ(probed.output, c.streams);
            // Each track holds the five cues; the Spanish one in other words.
            std::vector<std::string> texts;
            for (std::size_t track = 0; track < c.texts.size(); ++track) {
                // -map 0:s:N writes subtitle stream N as SubRip to stdout, and each " --> " in it
                // counts one cue.
                const std::string srt = runCommand("ffmpeg -nostdin -v error -i " + quoted(target) +
                                                   " -map 0:s:" + std::to_string(track) + " -f srt -")
                                            .output;
                std::size_t cues = 0;
                for (std::size_t at = srt.find(" --> "); at != std::string::npos;
                     at = srt.find(" --> ", at + 1))
                    ++cues;
                EXPECT_EQ(cues, 5u) << srt;
                EXPECT_EQ(srt.find(c.texts[track]) != std::string::npos, true) << c.texts[track] << " in\n"
                                                                               << srt;
            }
            EXPECT_EQ(m->errorMessage(), c.banner ? std::optional(untranslated) : std::nullopt);
        }
    }
    // Skipping here, after the other cases have passed, reports that the Spanish case was not
    // covered.
    if (!apertium) GTEST_SKIP() << "Apertium's English-Spanish pair is not installed";
}

// The model destroyed while its video export waits for a translation: nothing further happens.
TEST_F(CaptionTracks, AModelGoneWhileTheExportWaitsDoesNothingMore) {
    useStandIn();
    translator->gate = std::make_shared<ReplyLatch>();
    // The lambda owns a share of the counter, so it stays valid even after the model and its
    // services are gone.
    auto written = std::make_shared<std::atomic<int>>(0);
    m->services.writeMovie = [written](const fs::path&, std::span<const float>, double, const fs::path&,
                                       const std::vector<CaptionTrack>&,
                                       const std::vector<ClosedRange>&) { ++*written; };
    const fs::path source = dir / "talk.mp4";
    // Not a real movie: the stubbed writeMovie never reads it.
    writeFile(source, "a movie");
    ready(source, trackTone(1));
    m->setCaptionLanguage("de");
    panels->replies = {dir / "out.mp4"};
    m->exportResult();
    // Once the call has entered, the translation is held at the gate and the export is still
    // waiting for it.
    ASSERT_TRUE(waitFor([&] { return translator->calls == 1; }, longWait));
    EXPECT_TRUE(m->isExporting());
    // The model is destroyed while its job is blocked inside the translator.
    m.model.reset();
    translator->gate->release();
    // Settling lets the released job finish. It must neither call writeMovie nor leave a file
    // behind.
    ASSERT_TRUE(settleJobs());
    EXPECT_EQ(*written, 0);
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}

// 20,000 words with 500 approved cuts: the SubRip saves and the export gets the same cues.
TEST_F(CaptionTracks, ALongTranscriptWithManyCutsSavesAndExports) {
    std::vector<TranscriptWord> words;
    for (int i = 0; i < 20000; ++i) {
        // Word i sits at i·0.36 s, and every twelfth word is "end." pushed 0.5 s later, which
        // closes a sentence. The last word lands near 7200 s, inside the 7300 s duration.
        const double t = i * 0.36 + (i % 12 == 11 ? 0.5 : 0.0);
        words.emplace_back(i % 12 == 11 ? "end." : "word" + std::to_string(i % 97), t, t + 0.3, 0.9);
    }
    m->setTranscript(Transcript(std::move(words), "en_US"));
    m->setDuration(7300);
    std::vector<CutSuggestion> suggestions;
    TextSet ids;
    for (int c = 0; c < 500; ++c) {
        // Cut c spans 14c+1 to 14c+2 s, so 500 one-second pauses are 14 s apart and none merge;
        // the last one ends at 6988 s.
        suggestions.emplace_back(CutSuggestion::Kind::pause, c * 14.0 + 1.0, c * 14.0 + 2.0, "pause");
        ids.insert(suggestions.back().id());
    }
    m->setCutSuggestions(suggestions);
    m->changeCuts(ids);
    ASSERT_EQ(m->approvedCuts().size(), 500u);

    m->sourceURL = dir / "long.m4a";
    m->setFileName("long.m4a");
    panels->replies = {dir / "long.srt"};
    m->saveCaptions(CaptionFile::srt, false);
    ASSERT_TRUE(settleJobs());
    ASSERT_TRUE(fs::exists(dir / "long.srt"));

    // The export gets the approved cuts, so its cues should match the saved SubRip.
    const auto given = tracks(m->approvedCuts());
    ASSERT_TRUE(given);
    ASSERT_EQ(given->size(), 1u);
    EXPECT_GT((*given)[0].cues.size(), 1000u);
    if (haveProgram("ffprobe")) {
        // ffprobe reads one packet per SubRip cue, so the packet count must equal the track's cue
        // count.
        EXPECT_EQ(runCommand("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of "
                             "csv=p=0 " +
                             quoted(dir / "long.srt"))
                      .output,
                  std::to_string((*given)[0].cues.size()) + "\n");
    }
}

// Without a stand-in the model offers the standard translator's languages, each code once.
TEST_F(CaptionTracks, TheStandardTranslatorOffersEachLanguageOnce) {
    if (!ApertiumTranslator().hasPair("en", "es"))
        GTEST_SKIP() << "Apertium's English-Spanish pair is not installed";
    // With no useStandIn call, the model's own translator answers.
    const auto languages = m->captionTranslation()->supportedLanguages();
    std::set<std::string> codes;
    for (const auto& language : languages)
        EXPECT_TRUE(codes.insert(language.code).second) << language.code;
    EXPECT_TRUE(codes.contains("es")); // Apertium lists it as "spa"
}
