// Show notes on the model: writing them against a stand-in language-model server (statuses, refusals,
// stale results, the automatic start after cleaning), the fixes note, Save as Markdown with its faults,
// Copy, and exports named after the title.

#include "AppTestEnvironment.hpp"
#include "FakeModelServer.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "TestSupport.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

using namespace oskel;
using namespace oskel::test;
using nlohmann::json;
using oskel::testing::FakeModelServer;
using oskel::testing::ReplyLatch;
using Status = InsightStatus;
namespace fs = std::filesystem;

namespace {

// The first status every run reports.
const Status writingNotes = Status::working("Writing show notes\u2026");
// The message shown when the model itself fails a run, either with a server error or with a reply
// that is not JSON.
const std::string couldNotWrite =
    "The on-device language model couldn't write show notes for this recording.";
// 7 March 2026, 12:00 UTC.
const Date march7 = Date::fromUnixSeconds(1772884800);

// Builds a transcript in which sentence s starts at s * gap seconds and its words are 0.5 apart,
// each lasting 0.4. For example, with the default gap, "a b" as the second sentence gives a at
// 1000–1000.4 and b at 1000.5–1000.9.
Transcript sentences(const std::vector<std::string>& texts, double gap = 1000) {
    std::vector<TranscriptWord> words;
    for (std::size_t s = 0; s < texts.size(); ++s) {
        double t = static_cast<double>(s) * gap;
        std::size_t start = 0;
        const std::string& text = texts[s];
        while (start < text.size()) {
            // find returns npos for the last word, and min clamps that to the end of the text.
            const std::size_t end = std::min(text.find(' ', start), text.size());
            words.emplace_back(text.substr(start, end - start), t, t + 0.4, 0.9);
            t += 0.5;
            start = end + 1;
        }
    }
    return Transcript(std::move(words), "en_US");
}

// The tag, then count words from w0 up to w(count-1), then a full stop.
std::string filler(const std::string& tag, std::size_t count) {
    std::string text = tag;
    for (std::size_t i = 0; i < count; ++i)
        text += " w" + std::to_string(i);
    return text + ".";
}

const Transcript onePart = sentences({"We talk about the new studio and the microphones today."});
// About 1,400 characters a sentence: one part each.
const Transcript threeParts = sentences({filler("a", 300), filler("b", 300), filler("c", 300)});

// Lists file names so a test can check that a failed save left nothing behind.
std::set<std::string> notesNamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

using oskel::test::quoted;

class ShowNotesActions : public ::testing::Test {
protected:
    TempDir dir;
    FakeModel fake;
    std::shared_ptr<FakeFilePanels> panels = std::make_shared<FakeFilePanels>();
    std::shared_ptr<ReplyLatch> hold; // set: chat answers wait for it
    // Atomic because the server's threads read it while the test sets it.
    std::atomic<bool> chatFails{false};
    // Every showNotesStatus change, in the order it happened, recorded through the connection made
    // in SetUp.
    std::vector<Status> statuses;

    void SetUp() override {
        server.reply("/v1/models", FakeModelServer::models({"general"}));
        // Picks the answer by the JSON schema name in the request: one per part, one for the whole
        // recording, and any other for the topics.
        server.respond("/v1/chat/completions", [this](const FakeModelServer::Request& request) {
            const json body = json::parse(request.body);
            const std::string schema = body["response_format"]["json_schema"]["name"];
            json answer;
            if (schema == "NotesPartDraft")
                answer = {{"chapter", "Part"},
                          {"summary", "A part."},
                          {"points", {"A point"}},
                          {"quotes", json::array()}};
            else if (schema == "NotesWholeDraft")
                answer = {{"title", title}, {"summary", "The whole."}, {"points", json::array()}};
            else
                answer = {{"topics", {"studio"}}};
            // When chatFails is set, the reply is an HTTP 500 with an empty object.
            auto reply = chatFails
                             ? FakeModelServer::Reply{500, "{}", {}, FakeModelServer::Mode::answer, nullptr}
                             : FakeModelServer::chat(answer.dump());
            // When a latch is set, the reply waits until the test releases it.
            reply.hold = hold;
            return reply;
        });
        m().filePanels = panels;
        m().showNotesDate = [] { return march7; };
        // The file name and duration set here appear in the expected markdown further down.
        m().setFileName("ep12.mov");
        m().setDuration(3000);
        m().setTranscript(onePart);
        QObject::connect(&m(), &ObservableState::changed, [this](int prop) {
            if (prop == static_cast<int>(OskelModel::Prop::showNotesStatus))
                statuses.push_back(m().showNotesStatus());
        });
        // Comes last, so each test starts with a model that has been probed and found available.
        makeAvailable();
    }
    void TearDown() override {
        // Releases any held replies first, so the jobs waiting on them can settle.
        server.releaseAll();
        ASSERT_TRUE(settleJobs());
    }

    OskelModel& m() const { return *fake.model; }
    void makeAvailable() {
        m().languageModel.setModel("general");
        m().languageModel.setEndpoint(server.base());
        ASSERT_TRUE(
            waitFor([&] { return m().languageModel.state() == ModelAvailability::available; }, longWait));
    }
    // Counts the chat requests the server has received, whether or not they have been answered
    // yet.
    std::size_t chats() const {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path == "/v1/chat/completions";
        return count;
    }
    // Writes and waits for the run to land.
    void write() {
        m().writeShowNotes();
        ASSERT_TRUE(settleJobs());
    }

    // Returned as the title in the whole-recording answer. The responder reads it through this,
    // from the server's threads.
    std::string title = "Our new studio: part 2";
    // Last, so its threads are joined before anything its responder reads goes: a request is counted
    // before its responder runs, so one can still be answering when a test ends.
    FakeModelServer server;
};

} // namespace

TEST_F(ShowNotesActions, ThreePartsReportEachPartThenLandInOrder) {
    m().setTranscript(threeParts);
    std::vector<int> props;
    // Records every property change, not only status changes, so the order in which a run lands
    // can be checked.
    QObject::connect(&m(), &ObservableState::changed, [&](int prop) { props.push_back(prop); });
    write();
    EXPECT_EQ(statuses, (std::vector<Status>{
                            writingNotes, Status::working("Writing show notes\u2026 part 1 of 3"),
                            Status::working("Writing show notes\u2026 part 2 of 3"),
                            Status::working("Writing show notes\u2026 part 3 of 3"), Status::ready()}));
    ASSERT_TRUE(m().showNotes());
    EXPECT_EQ(m().showNotes()->title, title);
    EXPECT_EQ(m().notesTranscript(), threeParts);
    using P = OskelModel::Prop;
    // The notes and the transcript they were written from are set before the status turns ready,
    // so anything watching for ready sees both.
    const std::vector<int> landing{static_cast<int>(P::showNotes), static_cast<int>(P::notesTranscript),
                                   static_cast<int>(P::showNotesStatus)};
    ASSERT_GE(props.size(), 3u);
    EXPECT_EQ(std::vector<int>(props.end() - 3, props.end()), landing);
}

TEST_F(ShowNotesActions, OnePartGoesStraightFromWritingToReady) {
    write();
    EXPECT_EQ(statuses, (std::vector<Status>{writingNotes, Status::ready()}));
}

TEST_F(ShowNotesActions, RefusesWithoutATranscriptAndWhileWriting) {
    m().setTranscript(std::nullopt);
    // With no transcript the call does nothing: no status and no job.
    m().writeShowNotes();
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(m().notesJob.isEmpty());

    m().setTranscript(onePart);
    // The latch keeps the first run in flight so the second call arrives while it is still
    // writing.
    hold = std::make_shared<ReplyLatch>();
    m().writeShowNotes();
    ASSERT_TRUE(server.waitForRequests(2)); // the listing and the first part
    const JobHandle first = m().notesJob;
    m().writeShowNotes();
    // A call made while a run is writing keeps the same job rather than starting another.
    EXPECT_EQ(m().notesJob, first);
    hold->release();
    ASSERT_TRUE(settleJobs());
    EXPECT_EQ(chats(), 3u); // one run: part, whole, tags
    EXPECT_EQ(statuses, (std::vector<Status>{writingNotes, Status::ready()}));
}

TEST_F(ShowNotesActions, AnUnavailableModelFailsWithItsReasonAndKeepsTheNotes) {
    write();
    const auto notes = m().showNotes();
    ASSERT_TRUE(notes);
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string text;
    };
    const Case cases[] = {
        {"no address", [&] { m().languageModel.setEndpoint(""); },
         "No on-device language model is set up. Add one in Settings \u25B8 General."},
        {"server error",
         [&] {
             server.reply("/v1/models",
                          FakeModelServer::Reply{500, "{}", {}, FakeModelServer::Mode::answer, nullptr});
             m().languageModel.setEndpoint(server.base());
             // Waits until the probe has finished and found the model unavailable.
             ASSERT_TRUE(waitFor(
                 [&] {
                     return !m().languageModel.probing() &&
                            m().languageModel.state() == ModelAvailability::unavailable;
                 },
                 longWait));
         },
         "The on-device language model isn't available right now."},
    };
    for (const auto& c : cases) {
        c.make();
        const std::size_t before = chats();
        m().writeShowNotes();
        // The failure and its reason are set at once, and no chat request is sent.
        EXPECT_EQ(m().showNotesStatus(), Status::failed(c.text)) << c.name;
        EXPECT_EQ(m().showNotes(), notes) << c.name;
        ASSERT_TRUE(settleJobs());
        EXPECT_EQ(chats(), before) << c.name;
    }
    // A usable address is probed again at once.
    m().writeShowNotes();
    // After the server-error case the address is usable, so the call starts a new probe.
    EXPECT_TRUE(m().languageModel.probing());
}

// Notes asked for while the server was still starting are written as soon as a probe finds it answering,
// without "Try again"; notes the model failed to write are not asked for again.
TEST_F(ShowNotesActions, NotesWaitingForTheServerAreWrittenWhenItComesUp) {
    const auto starting = [&] {
        // A 503 reply makes the probe report notReady.
        server.reply("/v1/models",
                     FakeModelServer::Reply{
                         503, "{\"error\":\"Loading model\"}", {}, FakeModelServer::Mode::answer, nullptr});
        m().languageModel.probe();
        ASSERT_TRUE(waitFor(
            [&] {
                return !m().languageModel.probing() &&
                       m().languageModel.state() == ModelAvailability::notReady;
            },
            longWait));
    };
    const auto comesUp = [&] {
        server.reply("/v1/models", FakeModelServer::models({"general"}));
        m().languageModel.probe();
        ASSERT_TRUE(
            waitFor([&] { return m().languageModel.state() == ModelAvailability::available; }, longWait));
    };
    starting();
    m().writeShowNotes();
    // The request fails at first, yet it is written once a later probe finds the server answering,
    // with no second call to writeShowNotes.
    ASSERT_EQ(m().showNotesStatus().kind, InsightStatus::Kind::failed);
    comesUp();
    ASSERT_TRUE(waitFor([&] { return m().showNotesStatus() == Status::ready(); }, longWait));
    ASSERT_TRUE(settleJobs());
    EXPECT_TRUE(m().showNotes());

    // A run the model itself failed stays failed when the server comes and goes.
    chatFails = true;
    write();
    ASSERT_EQ(m().showNotesStatus(), Status::failed(couldNotWrite));
    const std::size_t before = chats();
    starting();
    comesUp();
    ASSERT_TRUE(settleJobs());
    // No chat request follows, so a run the model failed is not asked for again.
    EXPECT_EQ(chats(), before);
    EXPECT_EQ(m().showNotesStatus(), Status::failed(couldNotWrite));
}

TEST_F(ShowNotesActions, AFailedRerunKeepsTheEarlierNotes) {
    write();
    const auto notes = m().showNotes();
    ASSERT_TRUE(notes);
    for (const bool garbage : {false, true}) {
        if (garbage)
            server.respond("/v1/chat/completions", [](const FakeModelServer::Request&) {
                return FakeModelServer::chat("no JSON here");
            });
        else
            chatFails = true;
        write();
        EXPECT_EQ(m().showNotesStatus(), Status::failed(couldNotWrite));
        EXPECT_EQ(m().showNotes(), notes);
        EXPECT_EQ(m().notesTranscript(), onePart);
    }
}

TEST_F(ShowNotesActions, AnotherRecordingOpenedWhileWritingStoresNothing) {
    hold = std::make_shared<ReplyLatch>();
    m().writeShowNotes();
    ASSERT_TRUE(server.waitForRequests(2));
    // Resetting while the reply is held makes the late result count for nothing.
    m().resetInsights();
    const auto statusesBefore = statuses.size();
    hold->release();
    ASSERT_TRUE(settleJobs());
    EXPECT_EQ(m().showNotesStatus(), Status::idle());
    EXPECT_FALSE(m().showNotes());
    EXPECT_FALSE(m().notesTranscript());
    // The late result reports no status change.
    EXPECT_EQ(statuses.size(), statusesBefore);
}

TEST_F(ShowNotesActions, NotesPredateFixesUntilWrittenAgain) {
    m().setRecognizedTranscript(onePart);
    EXPECT_FALSE(m().showNotesPredateFixes());
    write();
    EXPECT_FALSE(m().showNotesPredateFixes());
    // Changing a word in the transcript makes the notes older than the fixes.
    ASSERT_TRUE(m().replaceWords("studio", "room", false));
    EXPECT_TRUE(m().showNotesPredateFixes());
    write();
    EXPECT_FALSE(m().showNotesPredateFixes());
    m().resetInsights();
    m().setTranscript(onePart);
    // There are no notes after the reset, so a mismatched notes transcript is not reported.
    m().setNotesTranscript(threeParts);
    EXPECT_FALSE(m().showNotesPredateFixes()); // no notes
}

TEST_F(ShowNotesActions, TheFirstCleanedTranscriptStartsTheNotesOnce) {
    m().resetInsights();
    // Transcription returns onePart at once, so cleaning leads straight to the notes.
    m().services.transcribe = [](std::span<const float>, const std::string&, std::stop_token) {
        return onePart;
    };
    m().setIsCleaned(true);
    m().setPhase(Phase::ready());
    m().startCleanedInsights(makeSamples(std::vector<float>(4800, 0.1f)));
    ASSERT_TRUE(settleJobs());
    ASSERT_TRUE(m().showNotes());
    EXPECT_EQ(chats(), 3u);
    // The second cleaned transcript sends no more chats: three for the first run (part, whole,
    // topics) and none after it.
    m().startCleanedInsights(makeSamples(std::vector<float>(4800, 0.1f)));
    ASSERT_TRUE(settleJobs());
    EXPECT_EQ(chats(), 3u);
}

TEST_F(ShowNotesActions, ExportsAreNamedAfterTheTitleOnlyWhenAsked) {
    struct Case {
        const char* name;
        std::string fileName;
        std::string title; // empty: no notes
        bool asked;
        std::string expected;
    };
    // "Our new studio: part 2" becomes "Our new studio part 2" with the colon dropped, and the
    // last extension of the file name is kept. A leading dot does not start an extension, and a
    // title with no usable stem leaves the file name unchanged.
    const Case cases[] = {
        {"title and extension", "ep12.mov", "Our new studio: part 2", true, "Our new studio part 2.mov"},
        {"not asked", "ep12.mov", "Our new studio: part 2", false, "ep12.mov"},
        {"asked without notes", "ep12.mov", "", true, "ep12.mov"},
        {"no stem from the title", "ep12.mov", " ./.. ", true, "ep12.mov"},
        {"no extension", "ep12", "Studio", true, "Studio"},
        {"a dot file has no extension", ".hidden", "Studio", true, "Studio"},
        {"the last extension", "a.tar.gz", "Studio", true, "Studio.gz"},
    };
    for (const auto& c : cases) {
        m().setFileName(c.fileName);
        m().setShowNotes(c.title.empty() ? std::nullopt
                                         : std::optional<ShowNotes>(ShowNotes(c.title, "", {}, {}, {}, {})));
        m().setNamesExportsAfterTitle(c.asked);
        EXPECT_EQ(m().exportSourceName(), c.expected) << c.name;
    }
}

TEST_F(ShowNotesActions, TheAudioExportTakesTheTitle) {
    const fs::path source = dir.path() / "ep12.mov";
    writeFile(source, "not read");
    m().sourceURL = source;
    // Two buffers of 4800 samples; the test never reads their content.
    m().cleaned = CleanedAudio{makeSamples(std::vector<float>(4800)), makeSamples(std::vector<float>(4800)),
                               0, SpeechLevels::unknown()};
    m().setPreviewSettings(m().sound());
    fake.show(0.1, Phase::ready());
    m().setShowNotes(ShowNotes(title, "", {}, {}, {}, {}));
    m().setNamesExportsAfterTitle(true);
    m().exportAudioOnly();
    ASSERT_TRUE(settleJobs());
    ASSERT_EQ(panels->requests.size(), 1u);
    // The suggested name is the title's stem followed by the suffix the audio export adds, and
    // ends in .wav.
    EXPECT_EQ(panels->requests[0].save->suggestedName, "Our new studio part 2 (Vantor).wav");
}

TEST_F(ShowNotesActions, SaveWritesTheMarkdownWhereThePanelSays) {
    // With no notes, neither Save nor Copy opens a panel, and Copy leaves the clipboard as it was.
    m().saveShowNotes();
    m().copyShowNotes();
    EXPECT_TRUE(panels->requests.empty()); // no notes: no panel
    QGuiApplication::clipboard()->setText("kept");
    m().copyShowNotes();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");

    write();
    struct Case {
        const char* name;
        std::string title;
        std::optional<fs::path> source;
        std::string expectedName;
    };
    const Case cases[] = {
        {"named after the title", "Our new studio: part 2", dir.path() / "ep12.mov",
         "Our new studio part 2.md"},
        {"no stem from the title", "...", dir.path() / "ep12.mov", "Show notes.md"},
        {"no open file", "Studio", std::nullopt, "Studio.md"},
    };
    for (const auto& c : cases) {
        ShowNotes notes = *m().showNotes();
        notes.title = c.title;
        m().setShowNotes(notes);
        m().sourceURL = c.source;
        const fs::path target = dir.path() / (std::string(c.name) + ".md");
        // The panel answers with this path, and the markdown is written there.
        panels->replies = {target};
        panels->requests.clear();
        m().saveShowNotes();
        ASSERT_TRUE(settleJobs());
        ASSERT_EQ(panels->requests.size(), 1u) << c.name;
        const auto& asked = *panels->requests[0].save;
        EXPECT_EQ(asked.suggestedName, c.expectedName) << c.name;
        EXPECT_EQ(asked.type, ContentType::markdown) << c.name;
        EXPECT_EQ(asked.defaultSuffix, "md") << c.name;
        EXPECT_EQ(asked.title, "Save show notes") << c.name;
        // The panel opens in the source file's folder, or in no particular folder when no file is
        // open.
        EXPECT_EQ(asked.folder, c.source ? std::optional<fs::path>(dir.path()) : std::nullopt) << c.name;
        // The markdown uses the file name and duration from SetUp and the fixed date from
        // showNotesDate.
        EXPECT_EQ(readFile(target), m().showNotes()->markdown("ep12.mov", 3000, march7)) << c.name;
    }
    EXPECT_FALSE(m().errorMessage());

    m().copyShowNotes();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              m().showNotes()->markdown("ep12.mov", 3000, march7));
}

// Run by SaveFaults below in a child of its own: a file-size limit makes the write fail.
TEST_F(ShowNotesActions, ChildSavesUnderAFileSizeLimit) {
    const char* folder = std::getenv("VANTOR_NOTES_CHILD_FOLDER");
    if (!folder) GTEST_SKIP() << "only run by SaveFaults";
    ShowNotes notes("Long", std::string(4000, 'x'), {}, {}, {}, {});
    m().setShowNotes(notes);
    panels->replies = {fs::path(folder) / "notes.md"};
    // Ignoring SIGXFSZ makes writing past the limit fail with an error instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is 1024 bytes; the 4000-character summary goes past it.
    const rlimit limit{1024, 1024};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    m().saveShowNotes();
    ASSERT_TRUE(settleJobs());
    // The parent test searches this printed line for the message.
    std::cout << "banner: " << m().errorMessage().value_or("(none)") << "\n";
}

TEST_F(ShowNotesActions, SaveFaultsShowTheSystemsReasonAndLeaveNothing) {
    write();
    const auto notes = m().showNotes();
    const Status status = m().showNotesStatus();

    // The disk full part-way.
    const fs::path full = dir.path() / "full";
    fs::create_directories(full);
    char self[4096] = {};
    // Finds this test binary so it can be run again as a child process.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto child = runCommand("VANTOR_NOTES_CHILD_FOLDER=" + quoted(full) + " " + quoted(self) +
                                  " --gtest_filter=ShowNotesActions.ChildSavesUnderAFileSizeLimit");
    EXPECT_EQ(child.status, 0) << child.output;
    EXPECT_NE(child.output.find("banner: Vantor couldn't save that file: File too large\n"),
              std::string::npos)
        << child.output;
    // The partly written file is removed, so nothing is left in the folder.
    EXPECT_TRUE(notesNamesIn(full).empty());

    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    const bool root = geteuid() == 0;
    // Root ignores permission bits, so the immutable flag is used instead for root; it can fail,
    // for example where the file system does not support it.
    const bool lockedUp =
        root ? runCommand("chattr +i " + quoted(locked) + " 2>/dev/null").status == 0
             : (fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec), true);
    const fs::path folderTarget = dir.path() / "a folder.md";
    fs::create_directories(folderTarget);
    struct Case {
        fs::path target;
        std::string reason;
    };
    // A folder at the target path makes the write fail with "Is a directory".
    std::vector<Case> cases{{folderTarget, "Is a directory"}};
    if (lockedUp)
        cases.push_back({locked / "notes.md", root ? "Operation not permitted" : "Permission denied"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        m().clearError();
        panels->replies = {c.target};
        m().saveShowNotes();
        ASSERT_TRUE(settleJobs());
        EXPECT_EQ(m().errorMessage(), "Vantor couldn't save that file: " + c.reason);
        EXPECT_EQ(m().showNotes(), notes);
        // A failed save changes neither the notes nor their status.
        EXPECT_EQ(m().showNotesStatus(), status);
    }
    EXPECT_TRUE(fs::is_directory(folderTarget));
    EXPECT_TRUE(notesNamesIn(folderTarget).empty());
    if (lockedUp) {
        EXPECT_TRUE(notesNamesIn(locked).empty());
        if (root) runCommand("chattr -i " + quoted(locked));
        fs::permissions(locked, fs::perms::owner_all);
    } else {
        ADD_FAILURE() << "the folder could not be locked";
    }
    // Only the three prepared folders remain, with no stray files beside them.
    EXPECT_EQ(notesNamesIn(dir.path()), (std::set<std::string>{"full", "locked", "a folder.md"}));
}

TEST_F(ShowNotesActions, AModelGoneMidRunAppliesNothing) {
    hold = std::make_shared<ReplyLatch>();
    m().writeShowNotes();
    ASSERT_TRUE(server.waitForRequests(2));
    // The model is destroyed while its request is held; releasing the reply afterwards must leave
    // nothing to apply.
    fake.model.reset();
    hold->release();
    ASSERT_TRUE(settleJobs());
    EXPECT_TRUE(server.waitForRequests(1));
}

TEST_F(ShowNotesActions, QuittingMidRunEndsTheRequest) {
    hold = std::make_shared<ReplyLatch>();
    m().writeShowNotes();
    ASSERT_TRUE(server.waitForRequests(2));
    // Never released: only the quit can end the request.
    EXPECT_TRUE(m().shutdown(longWait));
    EXPECT_FALSE(m().showNotes());
}
