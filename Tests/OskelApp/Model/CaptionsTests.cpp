// Captions on the model: saving the four formats and the translation through the save panel (files read back
// with ffprobe), translating with a stand-in translator and the language model's stand-in server, the
// staleness rules, and the caption tracks exportCaptionTracks hands a video export.

#include "AppTestEnvironment.hpp"
#include "FakeModelServer.hpp"
#include "Language/CaptionTranslator.hpp"
#include "Language/LanguageCodes.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using namespace oskel;
using namespace oskel::test;
using nlohmann::json;
using oskel::testing::FakeModelServer;
using oskel::testing::ReplyLatch;
using Status = InsightStatus;
namespace fs = std::filesystem;

namespace {

// Exercises OskelModel's caption saving and translation on a FakeModel holding "Talk.m4a" (15 s,
// in a temp folder) with the two-words-per-sentence talk transcript. File panels answer with
// queued paths and record each request, and StandInTranslator is the only translation provider.
// SetUp also records every translationStatus the model announces, so tests compare the whole
// sequence a run produced. save() and translate() trigger the model and settle every job before
// the checks read results. Tests that need a run held open set the translator's gate and release
// it themselves; TearDown releases it too. translating is the working status a run is expected to
// announce first.
const Status translating = Status::working("Translating the captions\u2026");

// Five sentences three seconds apart, a cue each: "s0a s0b." at 0 s, "s1a s1b." at 3 s, …
Transcript talk(const std::string& locale = "en_US") {
    // Each sentence has two words: the first from t to t+0.4 s and the second, ending in a full
    // stop, from t+0.5 to t+0.9 s.
    std::vector<TranscriptWord> words;
    for (int s = 0; s < 5; ++s) {
        const double t = 3.0 * s;
        const std::string tag = "s" + std::to_string(s);
        words.emplace_back(tag + "a", t, t + 0.4, 0.9);
        words.emplace_back(tag + "b.", t + 0.5, t + 0.9, 0.9);
    }
    return Transcript(std::move(words), locale);
}

// Marks each text with the target and records what it was asked; a gate, when set, holds every call.
class StandInTranslator : public TranslationProvider {
public:
    struct Call {
        std::string from, to;
        std::vector<std::string> texts;
    };

    std::vector<std::string> languages() override { return {"de", "es"}; }
    bool hasPair(const std::string&, const std::string&) override { return true; }
    std::vector<std::string> translate(const std::vector<std::string>& texts, const std::string& from,
                                       const std::string& to, std::stop_token) override {
        {
            // The call is recorded under the lock before entered rises, so once a test sees
            // entered change, seen() already holds that call.
            std::lock_guard lock(mutex);
            calls.push_back({from, to, texts});
        }
        ++entered;
        // The wait comes after recording, so a held call's texts can be inspected before it is
        // released.
        if (gate) gate->wait();
        if (fails) throw TranslationError("no pair");
        std::vector<std::string> out;
        for (const auto& text : texts)
            out.push_back(to + ":" + text);
        return out;
    }
    std::vector<Call> seen() {
        // Returns a copy made under the lock, so tests can read it while a job may still be adding
        // calls.
        std::lock_guard lock(mutex);
        return calls;
    }

    std::shared_ptr<ReplyLatch> gate;
    std::atomic<bool> fails{false};
    std::atomic<int> entered{0};

private:
    std::mutex mutex;
    std::vector<Call> calls;
};

using oskel::test::quoted;

// The cues ffprobe counts in a caption file; nothing when it reads none.
std::string cueCount(const fs::path& file) {
    // The output is "codec|packets", for example "subrip|4\n" for a SubRip file with four cues.
    return runCommand("ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of "
                      "compact=p=0:nk=1 " +
                      quoted(file))
        .output;
}

class CaptionsModel : public ::testing::Test {
protected:
    TempDir dir;
    FakeModel fake;
    std::shared_ptr<FakeFilePanels> panels = std::make_shared<FakeFilePanels>();
    std::shared_ptr<StandInTranslator> translator = std::make_shared<StandInTranslator>();
    std::vector<Status> statuses;

    void SetUp() override {
        m().filePanels = panels;
        m().captionTranslator = std::make_shared<CaptionTranslator>(
            std::vector<std::shared_ptr<TranslationProvider>>{translator}, "en");
        m().sourceURL = dir.path() / "Talk.m4a";
        m().setFileName("Talk.m4a");
        m().setDuration(15);
        m().setTranscript(talk());
        // changed carries a property id; only translationStatus changes are recorded, in the order
        // they were announced.
        QObject::connect(&m(), &ObservableState::changed, [this](int prop) {
            if (prop == static_cast<int>(OskelModel::Prop::translationStatus))
                statuses.push_back(m().translationStatus());
        });
    }
    void TearDown() override {
        if (translator->gate) translator->gate->release();
        ASSERT_TRUE(settleJobs());
    }

    // Dereferences fake.model, so it may be called only while the model exists.
    OskelModel& m() const { return *fake.model; }

    void approveCut(double start, double end) {
        // The pause is added to the existing suggestions and its id to the approved set, since
        // changeCuts takes the whole set; earlier approvals are kept.
        CutSuggestion cut(CutSuggestion::Kind::pause, start, end, "pause");
        auto cuts = m().cutSuggestions();
        cuts.push_back(cut);
        m().setCutSuggestions(cuts);
        auto ids = m().approvedCutIDs();
        ids.insert(cut.id());
        m().changeCuts(ids);
    }
    // Saves through the panel into `name` in the test folder; the request the panel got.
    FilePanels::SaveRequest save(CaptionFile file, bool translated, const std::string& name) {
        // A single reply and cleared requests make requests[0] this save's request. An empty
        // request is returned when no panel opened, so the caller's checks fail instead of
        // crashing.
        panels->replies = {dir.path() / name};
        panels->requests.clear();
        m().saveCaptions(file, translated);
        EXPECT_TRUE(settleJobs());
        EXPECT_EQ(panels->requests.size(), 1u);
        return panels->requests.empty() ? FilePanels::SaveRequest{} : *panels->requests[0].save;
    }
    void translate() {
        m().translateCaptions();
        ASSERT_TRUE(settleJobs());
    }
};

} // namespace

TEST_F(CaptionsModel, EachFormatSuggestsItsNameAndTypeAndWritesItsText) {
    m().setShowNotes(ShowNotes("Our studio", "About it.", {}, {}, {}, {}));
    struct Case {
        CaptionFile file;
        std::string title, suggested;
        ContentType type;
        std::string start; // the file's first line
    };
    const Case cases[] = {
        {CaptionFile::srt, "SubRip (.srt)", "Talk.srt", ContentType::subRip, "1\n00:00:00,000 --> "},
        {CaptionFile::vtt, "WebVTT (.vtt)", "Talk.vtt", ContentType::webVTT, "WEBVTT\n"},
        {CaptionFile::text, "Plain text (.txt)", "Talk.txt", ContentType::plainText, "s0a s0b."},
        {CaptionFile::markdown, "Markdown (.md)", "Talk.md", ContentType::markdown, "# Our studio\n"},
    };
    // Tying the table's size to allCases means a new caption format fails this test until it gets
    // a case.
    ASSERT_EQ(allCases<CaptionFile>().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.title);
        EXPECT_EQ(allCases<CaptionFile>()[i], c.file);
        EXPECT_EQ(rawValue(c.file), c.title);
        // The reply's name differs from the suggestion, so the file is read from where the panel
        // pointed, not from where the model suggested.
        const auto asked = save(c.file, false, "out-" + c.suggested);
        EXPECT_EQ(asked.suggestedName, c.suggested);
        EXPECT_EQ(asked.type, c.type);
        EXPECT_EQ(asked.defaultSuffix, fileExtension(c.file));
        EXPECT_EQ(asked.title, "Save captions");
        EXPECT_EQ(asked.folder, dir.path());
        const std::string written = readFile(dir.path() / ("out-" + c.suggested));
        EXPECT_TRUE(written.starts_with(c.start)) << written;
        // The last word appears in every format, which shows the whole transcript was written.
        EXPECT_NE(written.find("s4b."), std::string::npos) << written;
    }
    EXPECT_FALSE(m().errorMessage());
}

TEST_F(CaptionsModel, SavedCaptionsFollowTheApprovedCuts) {
    approveCut(3.45, 4.0); // "s1b." lies inside; everything after moves 0.55 s earlier
    save(CaptionFile::srt, false, "cut.srt");
    const std::string srt = readFile(dir.path() / "cut.srt");
    EXPECT_EQ(srt.find("s1b"), std::string::npos) << srt;
    // Cue 3 (the third sentence) moves from 6.0 s to 5.45 s, taking the 0.55 s cut with it.
    EXPECT_NE(srt.find("3\n00:00:05,450 --> "), std::string::npos) << srt;
    save(CaptionFile::text, false, "cut.txt");
    EXPECT_EQ(readFile(dir.path() / "cut.txt").find("s1b"), std::string::npos);
}

TEST_F(CaptionsModel, TheBaseNameIsTheExportNameWithoutItsExtension) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string suggested, title;
    };
    // The cases run in order on one model. The last one clears the notes but leaves naming after
    // the title switched on, so the name falls back to the file's, with only its final extension
    // removed.
    const Case cases[] = {
        {"no notes: the file's name", [] {}, "Talk.md", "# Talk\n"},
        {"named after the notes' title",
         [&] {
             m().setShowNotes(ShowNotes("Studio: part 2", "s", {}, {}, {}, {}));
             m().setNamesExportsAfterTitle(true);
         },
         "Studio part 2.md", "# Studio: part 2\n"},
        {"a name with more dots",
         [&] {
             m().setShowNotes(std::nullopt);
             m().setFileName("Talk.final.m4a");
         },
         "Talk.final.md", "# Talk.final\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const auto asked = save(CaptionFile::markdown, false, "named.md");
        EXPECT_EQ(asked.suggestedName, c.suggested);
        EXPECT_TRUE(readFile(dir.path() / "named.md").starts_with(c.title));
    }
}

TEST_F(CaptionsModel, ASaveNeverReplacesTheRecordingOrAFileTheBatchReads) {
    writeFile(dir.path() / "Talk.m4a", "the recording");
    writeFile(dir.path() / "queued.wav", "a batch file");
    // A hard link gives the same file under another name, which must be refused as well.
    fs::create_hard_link(dir.path() / "Talk.m4a", dir.path() / "linked.m4a");
    BatchRecording queued;
    queued.file = dir.path() / "queued.wav";
    m().setBatchItems({queued});
    m().setIsBatchRunning(true);
    const std::string refusal = EngineError::wouldOverwriteOriginal().what();
    struct Case {
        const char* name;
        fs::path target;
        bool refused;
    };
    const Case cases[] = {
        {"the recording", dir.path() / "Talk.m4a", true},
        {"the recording through another folder", dir.path() / "sub" / ".." / "Talk.m4a", true},
        {"a hard link to it", dir.path() / "linked.m4a", true},
        {"a file the batch reads", dir.path() / "queued.wav", true},
        {"a new file", dir.path() / "Talk.srt", false},
    };
    // The folder is created before the loop, so "sub/.." resolves to the test folder.
    fs::create_directories(dir.path() / "sub");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused save must leave this content untouched; a target that does not exist yet
        // starts as empty.
        const std::string before = fs::exists(c.target) ? readFile(c.target) : "";
        m().clearError();
        panels->replies = {c.target};
        m().saveCaptions(CaptionFile::srt, false);
        ASSERT_TRUE(settleJobs());
        if (c.refused) {
            EXPECT_EQ(m().errorMessage(), refusal);
            EXPECT_EQ(readFile(c.target), before);
        } else {
            EXPECT_FALSE(m().errorMessage());
            EXPECT_TRUE(readFile(c.target).starts_with("1\n")) << readFile(c.target);
        }
    }
    // Once the batch is over its files are the user's to replace.
    m().setIsBatchRunning(false);
    panels->replies = {dir.path() / "queued.wav"};
    m().saveCaptions(CaptionFile::srt, false);
    ASSERT_TRUE(settleJobs());
    EXPECT_TRUE(readFile(dir.path() / "queued.wav").starts_with("1\n"));
}

TEST_F(CaptionsModel, NothingToSaveOpensNoPanel) {
    // With no translation held, the translated saves have nothing to write.
    m().saveCaptions(CaptionFile::srt, true); // no translation held
    m().saveCaptions(CaptionFile::vtt, true);
    // Without a transcript, the untranslated formats have nothing to write either, so no case
    // opens a panel.
    m().setTranscript(std::nullopt);
    for (const CaptionFile file : allCases<CaptionFile>())
        m().saveCaptions(file, false);
    ASSERT_TRUE(settleJobs());
    EXPECT_TRUE(panels->requests.empty());
}

TEST_F(CaptionsModel, TranslatedCaptionsSaveWithTheirLanguageInTheName) {
    m().setCaptionLanguage("de");
    translate();
    ASSERT_TRUE(m().translatedCaptions());
    // The target's language code goes in parentheses before the extension.
    EXPECT_EQ(save(CaptionFile::vtt, true, "de.vtt").suggestedName, "Talk (de).vtt");
    const std::string vtt = readFile(dir.path() / "de.vtt");
    EXPECT_TRUE(vtt.starts_with("WEBVTT\n")) << vtt;
    EXPECT_NE(vtt.find("de:s2a s2b."), std::string::npos) << vtt;
    EXPECT_EQ(save(CaptionFile::srt, true, "de.srt").suggestedName, "Talk (de).srt");
    const std::string srt = readFile(dir.path() / "de.srt");
    // The fifth cue keeps the original 12 s start; only the text is translated.
    EXPECT_NE(srt.find("5\n00:00:12,000 --> "), std::string::npos) << srt;
    EXPECT_NE(srt.find("\nde:s4a s4b.\n"), std::string::npos) << srt;
}

// Texts that look like markup or timing lines, ampersands and emoji come back as written (SubRip's arrow
// with a space in it).
TEST_F(CaptionsModel, SavedFilesReadBackWithEveryCueAndText) {
    if (!haveProgram("ffprobe") || !haveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    // The pairs form four cues at 0, 3, 6 and 9 s, each with markup-like, ampersand or emoji text.
    std::vector<TranscriptWord> words{{"A", 0, 0.4, 1},     {"-->", 0.5, 0.9, 1},       {"b", 3, 3.4, 1},
                                      {"1<2", 3.5, 3.9, 1}, {"&amp", 6, 6.4, 1},        {"R&D", 6.5, 6.9, 1},
                                      {"tea", 9, 9.4, 1},   {"\U0001F375", 9.5, 9.9, 1}};
    m().setTranscript(Transcript(words, "en_US"));
    save(CaptionFile::srt, false, "read.srt");
    save(CaptionFile::vtt, false, "read.vtt");
    EXPECT_EQ(cueCount(dir.path() / "read.srt"), "subrip|4\n");
    EXPECT_EQ(cueCount(dir.path() / "read.vtt"), "webvtt|4\n");
    for (const char* file : {"read.srt", "read.vtt"}) {
        SCOPED_TRACE(file);
        // SubRip has no escapes: a space keeps the arrow from standing in a text line.
        const std::string arrow = std::string(file).ends_with(".srt") ? "A -- >" : "A -->";
        const std::string expected[] = {arrow, "b 1<2", "&amp R&D", "tea \U0001F375"};
        // ffmpeg's readers give the cue texts, WebVTT's entities decoded.
        const auto read =
            runCommand("ffmpeg -nostdin -v error -i " + quoted(dir.path() / file) + " -f webvtt -").output;
        std::size_t from = 0;
        for (const auto& text : expected) {
            // Each expected text must appear as a whole line, and in order, after the previous
            // match.
            const std::size_t at = read.find("\n" + text + "\n", from);
            EXPECT_NE(at, std::string::npos) << text << " in\n" << read;
            // On a miss, from stays put, so the remaining texts are still searched for.
            from = at == std::string::npos ? from : at + 1;
        }
    }
    // A file ffprobe opens without a complaint still has to hold cues.
    writeFile(dir.path() / "broken.vtt", "WEBVT\n\n00:00:00.000 --> 00:00:01.000\nx\n");
    EXPECT_NE(cueCount(dir.path() / "broken.vtt"), "webvtt|1\n");
}

TEST_F(CaptionsModel, TranslationLandsWithTheOriginalTimesAndTheTarget) {
    approveCut(3.45, 4.0);
    m().setCaptionLanguage("es");
    translate();
    // A run announces exactly two statuses: translating, then ready.
    EXPECT_EQ(statuses, (std::vector<Status>{translating, Status::ready()}));
    const auto calls = translator->seen();
    ASSERT_EQ(calls.size(), 1u);
    // The source language comes from the transcript's "en_US" locale in hyphen form.
    EXPECT_EQ(calls[0].from, "en-US");
    EXPECT_EQ(calls[0].to, "es");
    // The cut removed "s1b.", so the second text sent is "s1a" alone.
    EXPECT_EQ(calls[0].texts,
              (std::vector<std::string>{"s0a s0b.", "s1a", "s2a s2b.", "s3a s3b.", "s4a s4b."}));
    ASSERT_TRUE(m().translatedCaptions());
    EXPECT_EQ(m().translatedCaptions()->languageTag, "es");
    const auto& cues = m().translatedCaptions()->cues;
    // The expected cues remap the same talk through the same cut, so the translation must keep the
    // cut times.
    const auto original = oskel::Captions::cues(talk().remapped(TimeMap({{3.45, 4.0}})));
    ASSERT_EQ(cues.size(), original.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(cues[i].start, original[i].start);
        EXPECT_EQ(cues[i].end, original[i].end);
        EXPECT_EQ(cues[i].text, "es:" + original[i].text);
    }
    // The third sentence, 6.0 s minus the 0.55 s cut.
    EXPECT_DOUBLE_EQ(cues[2].start, 5.45);
}

TEST_F(CaptionsModel, NothingToTranslateLeavesEverythingAndStillFinishes) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // The cases run in order on one model, each one building on the last.
    const Case cases[] = {
        {"no language", [&] { m().setCaptionLanguage(std::nullopt); }},
        {"no transcript",
         [&] {
             m().setCaptionLanguage("de");
             m().setTranscript(std::nullopt);
         }},
        {"every word cut",
         [&] {
             m().setTranscript(talk());
             // A cut from -1 to 20 s covers every word of the 15 s talk.
             approveCut(-1, 20);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        int finished = 0;
        // Even with nothing to translate, the completion callback must run exactly once.
        m().translateCaptions([&] { ++finished; });
        ASSERT_TRUE(settleJobs());
        EXPECT_EQ(finished, 1);
        EXPECT_TRUE(statuses.empty());
        EXPECT_TRUE(translator->seen().empty());
    }
}

// The language model's answers come back out of order, with an index beyond the texts.
TEST_F(CaptionsModel, TheLanguageModelsAnswersFindTheirOwnCues) {
    FakeModelServer server;
    server.reply("/v1/models", FakeModelServer::models({"small"}));
    json answers = json::array();
    // Index 7 has no cue among the five and is expected to be ignored; the other indices arrive
    // out of order.
    for (const int index : {4, 2, 7, 0, 3, 1})
        answers.push_back({{"id", std::to_string(index)}, {"text", "T" + std::to_string(index)}});
    server.reply("/v1/chat/completions", FakeModelServer::chat(json{{"translations", answers}}.dump()));
    m().captionTranslator = std::make_shared<CaptionTranslator>(
        std::vector<std::shared_ptr<TranslationProvider>>{
            std::make_shared<ModelTranslator>([&]() -> std::optional<LocalModel> {
                // The provider gets a LocalModel aimed at the fake server with the "small" model
                // the server lists.
                return LocalModel(LocalModelConfig{server.base(), "small", {}, {}});
            })},
        "en");
    m().setCaptionLanguage("fr");
    translate();
    ASSERT_TRUE(m().translatedCaptions());
    std::vector<std::string> texts;
    for (const auto& cue : m().translatedCaptions()->cues)
        texts.push_back(cue.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"T0", "T1", "T2", "T3", "T4"}));
    EXPECT_EQ(m().translationStatus(), Status::ready());
}

// Whatever the translation was made from changing while it runs: nothing is stored and the status is idle.
TEST_F(CaptionsModel, ATranslationOvertakenByAChangeStoresNothing) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a new recording", [&] { ++m().insightsGeneration; }},
        {"an approved cut", [&] { approveCut(3.45, 4.0); }},
        {"another language", [&] { m().setCaptionLanguage("es"); }},
        {"an edited word",
         [&] {
             Transcript edited = talk();
             edited.words[6].text = "three";
             m().setTranscript(edited);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets the transcript, cuts and language, and takes a fresh gate, so one
        // case's change cannot carry into the next.
        m().setTranscript(talk());
        m().changeCuts({});
        m().setCaptionLanguage("de");
        statuses.clear();
        translator->gate = std::make_shared<ReplyLatch>();
        const int before = translator->entered;
        int finished = 0;
        m().translateCaptions([&] { ++finished; });
        // The change happens only after the translator has been entered, so the run is already
        // under way.
        ASSERT_TRUE(waitFor([&] { return translator->entered > before; }, longWait));
        c.change();
        translator->gate->release();
        ASSERT_TRUE(settleJobs());
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(m().translatedCaptions());
        // An overtaken run ends with idle, not ready, and stores nothing.
        EXPECT_EQ(statuses, (std::vector<Status>{translating, Status::idle()}));
    }
}

TEST_F(CaptionsModel, AFailureNamesTheLanguageUnlessARecordingOpenedSince) {
    translator->fails = true;
    struct Case {
        std::string code, name;
    };
    // A known code is named in the message; an unknown one such as "qqq" appears as its code.
    for (const Case& c : {Case{"es", languageName("es")}, Case{"qqq", "qqq"}}) {
        m().setCaptionLanguage(c.code);
        translate();
        EXPECT_EQ(m().translationStatus(),
                  Status::failed("Couldn't translate into " + c.name +
                                 ". Check the languages with the button below, then try again."));
    }
    EXPECT_NE(languageName("es"), "es");

    m().setTranslationStatus(Status::idle());
    statuses.clear();
    translator->gate = std::make_shared<ReplyLatch>();
    m().translateCaptions();
    // Two failed calls came before, so this run's call is the third.
    ASSERT_TRUE(waitFor([&] { return translator->entered == 3; }, longWait));
    // A new recording opening while the translation is held.
    ++m().insightsGeneration;
    translator->gate->release();
    ASSERT_TRUE(settleJobs());
    // Only translating is announced: the failure of a run from an older recording leaves no
    // status.
    EXPECT_EQ(statuses, std::vector<Status>{translating});
}

TEST_F(CaptionsModel, ChangingTheLanguageDropsTheTranslationAndKeepsTheStatus) {
    m().setCaptionLanguage("de");
    translate();
    ASSERT_TRUE(m().translatedCaptions());
    m().setCaptionLanguage("es");
    EXPECT_FALSE(m().translatedCaptions());
    // Dropping the translation leaves the status at ready.
    EXPECT_EQ(m().translationStatus(), Status::ready());
    // Nothing held to save while the status still reads ready.
    m().saveCaptions(CaptionFile::srt, true);
    ASSERT_TRUE(settleJobs());
    EXPECT_TRUE(panels->requests.empty());
}

// A stale run landing while a newer one works leaves the newer one's status alone.
TEST_F(CaptionsModel, AnOlderRunNeverOverwritesTheStatusOfANewerOne) {
    m().setCaptionLanguage("de");
    translator->gate = std::make_shared<ReplyLatch>();
    m().translateCaptions();
    // The first run is held inside the translator.
    ASSERT_TRUE(waitFor([&] { return translator->entered == 1; }, longWait));
    // The new cut makes the first run stale before the second one starts.
    approveCut(3.45, 4.0);
    m().translateCaptions();
    ASSERT_TRUE(waitFor([&] { return translator->entered == 2; }, longWait));
    translator->gate->release();
    ASSERT_TRUE(settleJobs());
    EXPECT_EQ(m().translationStatus(), Status::ready());
    ASSERT_TRUE(m().translatedCaptions());
    // "de:s1a", rather than "de:s1a s1b.", shows that the run made after the cut is the one
    // stored.
    EXPECT_EQ(m().translatedCaptions()->cues[1].text, "de:s1a");
}
