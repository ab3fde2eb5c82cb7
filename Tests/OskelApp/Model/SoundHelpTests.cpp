// "Set up for me", the typed sound request and Undo on the model, against a stand-in language-model server:
// what each leaves in the settings, the note, the change lines, the undo point and the request status.

#include "FakeModelServer.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"

#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
using nlohmann::json;
using oskel::testing::FakeModelServer;
using oskel::testing::ReplyLatch;

namespace {

// A clock on which every limit has already passed.
class PassedClock final : public ModelClock {
public:
    bool waitFor(std::chrono::nanoseconds, std::stop_token) override { return true; }
};

const char* const couldNotTell = "Vantor couldn't tell what to change. Try naming the sound, like \u201Cless "
                                 "hiss\u201D or \u201Cwarmer voice\u201D.";
const char* const tookTooLong = "The on-device language model took too long. Try again.";
const char* const notSetUp = "No on-device language model is set up. Add one in Settings \u25B8 General.";

// Builds the JSON body a chat reply carries for a typed request, with one integer per setting
// under fixed keys. In the cases here -1 leaves that setting alone, so draft(80, -1, -1, -1, -1,
// 30, -1) asks to change only noise and warmth.
std::string draft(int noise, int echo, int clarity, int level, int sibilance, int warmth, int pauses) {
    return json{{"noise", noise},         {"echo", echo},     {"clarity", clarity}, {"level", level},
                {"sibilance", sibilance}, {"warmth", warmth}, {"pauses", pauses}}
        .dump();
}

// A noisy, echoey recording with uneven speech: the advisor changes much of "Natural".
RecordingProfile noisyRoom() {
    // Only the three fields below are set. advice() rebuilds this same profile, so the expected
    // suggestion comes from the input the model sees.
    RecordingProfile profile;
    profile.levels = {-20, -40};
    profile.roomSeconds = 1.0;
    profile.loudnessSpread = 14;
    return profile;
}

// Puts a single space between parts, with none at either end, so {"a", "b"} gives "a b" and an
// empty vector gives "". The first test expects the help note to be the advisor's reasons joined
// in exactly this way.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : " ") + part;
    return out;
}

class SoundHelpTest : public ::testing::Test {
protected:
    // Every test starts with the server listing one model, "small", the model shown, and the noisy
    // profile set. No endpoint is set yet, so the language model is only found once connect()
    // runs.
    SoundHelpTest() {
        server_.reply("/v1/models", FakeModelServer::models({"small"}));
        f_.show(10);
        f_->setRecordingProfile(noisyRoom());
    }

    // The language model set up and found.
    void connect() {
        // Points the model at the fake server. The assertion then fails the test unless
        // availability reaches available within longWait.
        f_->languageModel.setEndpoint(server_.base());
        ASSERT_TRUE(
            waitFor([&] { return f_->languageModel.state() == ModelAvailability::available; }, longWait));
    }
    // Chat answers held until released.
    std::shared_ptr<ReplyLatch> holdChats(const std::string& content) {
        // The latch makes the server hold each chat reply until release(). Tests use it to change
        // the model while a request is still in flight.
        auto reply = FakeModelServer::chat(content);
        reply.hold = std::make_shared<ReplyLatch>();
        server_.reply("/v1/chat/completions", reply);
        return reply.hold;
    }
    // Counts only chat completion requests and ignores /v1/models probes. The server keeps its
    // history across loop cases, so tests compare against a count taken before each step.
    std::size_t chats() const {
        std::size_t count = 0;
        for (const auto& request : server_.requests())
            count += request.path == "/v1/chat/completions";
        return count;
    }
    // Works out the expected result straight from the advisor, starting from Natural with the same
    // profile, without going through the model.
    SetupSuggestion advice() const {
        return SetupAdvisor::suggest(noisyRoom(), nullptr, SoundSettings::natural, false);
    }
    void ask(const std::string& text) {
        f_->setAskText(text);
        f_->askForSound();
    }
    // Turns the result of settleJobs into a flag, which tests assert true before they check the
    // state the background jobs leave behind.
    bool settle() { return static_cast<bool>(settleJobs()); }

    FakeModelServer server_;
    FakeModel f_;
};

TEST_F(SoundHelpTest, SetUpAppliesTheAdviceAndTheSentenceReplacesTheReasons) {
    connect();
    const auto latch = holdChats("\u201CYour room is noisy and echoey, so Vantor works harder.\u201D");
    const SetupSuggestion expected = advice();
    // If the advice equalled Natural, the later "nothing more to change" step would prove nothing.
    ASSERT_NE(expected.settings, SoundSettings::natural);
    // The settings change before the chat answers, so they are checked straight away. The note
    // starts as the joined reasons, and askStatus stays idle because set-up is not a typed
    // request.
    f_->setUpForMe();
    EXPECT_EQ(f_->sound(), expected.settings);
    EXPECT_EQ(f_->soundBeforeHelp(), SoundSettings::natural);
    EXPECT_EQ(f_->helpNote(), joined(expected.reasons));
    EXPECT_EQ(f_->helpChanges(), SettingsChange::describe(SoundSettings::natural, expected.settings));
    EXPECT_EQ(f_->askStatus(), InsightStatus::idle());
    // The explanation request goes out in the background, exactly once.
    ASSERT_TRUE(waitFor([&] { return chats() == 1; }, longWait));

    // Pressed again while the explanation is pending: nothing more to change, the undo point kept.
    f_->setUpForMe();
    // The second press finds the settings already match the advice, so the note changes and no
    // change lines remain. soundBeforeHelp stays Natural rather than taking the current settings,
    // so Undo still returns to the first state.
    EXPECT_EQ(f_->helpNote(), "These settings already suit this recording.");
    EXPECT_TRUE(f_->helpChanges().empty());
    EXPECT_EQ(f_->soundBeforeHelp(), SoundSettings::natural);

    // The first press's explanation still fits the settings, so it becomes the note.
    latch->release();
    // After release, the first press's sentence replaces the note with its curly quotes stripped.
    // The count stays at 1, so the second press sent no request.
    ASSERT_TRUE(settle());
    EXPECT_EQ(f_->helpNote(), "Your room is noisy and echoey, so Vantor works harder.");
    EXPECT_EQ(chats(), 1u);

    // Undo restores the saved point and clears the note, the change lines and the undo point
    // together.
    f_->undoHelp();
    EXPECT_EQ(f_->sound(), SoundSettings::natural);
    EXPECT_EQ(f_->soundBeforeHelp(), std::nullopt);
    EXPECT_EQ(f_->helpNote(), std::nullopt);
    EXPECT_TRUE(f_->helpChanges().empty());
    // Nothing to undo now.
    f_->undoHelp();
    // With no undo point left, a second Undo leaves the settings as they are.
    EXPECT_EQ(f_->sound(), SoundSettings::natural);
}

TEST_F(SoundHelpTest, StaleExplanationsAreDropped) {
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> meanwhile;
    };
    const Case cases[] = {
        {"a slider moved",
         [](OskelModel& m) {
             SoundSettings moved = m.sound();
             moved.warmth = 77;
             m.setSound(moved);
         }},
        {"another recording opened", [](OskelModel& m) { m.resetInsights(); }},
    };
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset every round so set-up always has something to change after the previous case moved
        // a slider or reset the insights.
        f_->setSound(SoundSettings::natural);
        f_->setRecordingProfile(noisyRoom());
        const auto latch = holdChats("A friendly sentence.");
        const std::size_t before = chats();
        f_->setUpForMe();
        // Waits until the request has actually been sent, so the meanwhile action happens while
        // the explanation is pending.
        ASSERT_TRUE(waitFor([&] { return chats() == before + 1; }, longWait));
        c.meanwhile(*f_.model);
        // The note is captured after the meanwhile step and before release. If it is equal after
        // settling, the late sentence was thrown away.
        const auto note = f_->helpNote();
        latch->release();
        ASSERT_TRUE(settle());
        EXPECT_EQ(f_->helpNote(), note);
    }
}

TEST_F(SoundHelpTest, TypedRequestOutcomes) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<FakeModelServer::Reply> reply; // nothing: no request expected
        InsightStatus status;
        bool applied;
    };
    // An HTTP 500 with an empty object as body, answered at once and never held.
    FakeModelServer::Reply serverError{500, "{}", {}, FakeModelServer::Mode::answer, nullptr};
    // "the current values" repeats Natural's numbers (noise 65 and warmth 10 match the change
    // lines below), so nothing would change and the request fails like "all keep". The last case's
    // body is 2 << 20 = 2,097,152 bytes.
    const Case cases[] = {
        {"a change", "  less hiss, warmer\n", FakeModelServer::chat(draft(80, -1, -1, -1, -1, 30, -1)),
         InsightStatus::ready(), true},
        {"all keep", "less hiss", FakeModelServer::chat(draft(-1, -1, -1, -1, -1, -1, -1)),
         InsightStatus::failed(couldNotTell), false},
        {"the current values", "same", FakeModelServer::chat(draft(65, 0, 25, 35, 20, 10, 0)),
         InsightStatus::failed(couldNotTell), false},
        {"spaces and line breaks", " \n\t \r\n", std::nullopt, InsightStatus::idle(), false},
        {"HTTP 500", "x", serverError,
         InsightStatus::failed("The on-device language model couldn't answer: the server answered with an "
                               "error (HTTP 500)."),
         false},
        {"garbage", "x", FakeModelServer::chat("<<<not json>>>"),
         InsightStatus::failed("The on-device language model couldn't answer: its answer didn't match the "
                               "expected form."),
         false},
        {"a 2 MB body", "x", FakeModelServer::chat(std::string(2 << 20, 'a')),
         InsightStatus::failed("The on-device language model couldn't answer: its answer was too long."),
         false},
    };
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f_->setSound(SoundSettings::natural);
        f_->setAskStatus(InsightStatus::idle());
        // The whitespace-only case installs no reply, because it must send no request at all.
        if (c.reply) server_.reply("/v1/chat/completions", *c.reply);
        const std::size_t before = chats();
        ask(c.text);
        if (c.reply) {
            // The working status is set as the request starts, before any job settles.
            EXPECT_EQ(f_->askStatus(), InsightStatus::working("Working out the settings\u2026"));
        }
        ASSERT_TRUE(settle());
        EXPECT_EQ(chats(), before + (c.reply ? 1 : 0));
        EXPECT_EQ(f_->askStatus(), c.status);
        if (c.applied) {
            SoundSettings expected = SoundSettings::natural;
            expected.noise = 80;
            expected.warmth = 30;
            EXPECT_EQ(f_->sound(), expected);
            EXPECT_EQ(f_->soundBeforeHelp(), SoundSettings::natural);
            // The note quotes the typed text with its outer spaces and line break trimmed.
            EXPECT_EQ(f_->helpNote(), "Changed for \u201Cless hiss, warmer\u201D.");
            EXPECT_EQ(f_->helpChanges(), (std::vector<std::string>{"Background noise 65% \u2192 80%",
                                                                   "Voice tone 10% \u2192 30%"}));
            // Only success empties the field; in every failing case below the typed text is left
            // as it was.
            EXPECT_EQ(f_->askText(), "");
            // Undo puts the settings back; the field stays empty.
            f_->undoHelp();
            EXPECT_EQ(f_->sound(), SoundSettings::natural);
            EXPECT_EQ(f_->askText(), "");
            // Undo restores the sound but leaves the request's ready status in place.
            EXPECT_EQ(f_->askStatus(), InsightStatus::ready());
        } else {
            EXPECT_EQ(f_->sound(), SoundSettings::natural);
            EXPECT_EQ(f_->askText(), c.text);
        }
    }
}

TEST_F(SoundHelpTest, ARequestThatOutlastsItsLimitTimesOut) {
    connect();
    FakeModelServer::Reply hang;
    hang.mode = FakeModelServer::Mode::hang;
    server_.reply("/v1/chat/completions", hang);
    PassedClock clock;
    // The 20-second limit runs on PassedClock, so the first wait already counts as expired while
    // the server hangs.
    f_->soundRequestLimit = {std::chrono::seconds(20), &clock};
    ask("less hiss");
    ASSERT_TRUE(settle());
    EXPECT_EQ(f_->askStatus(), InsightStatus::failed(tookTooLong));
    // After a timeout the typed text and the sound are both left as they were.
    EXPECT_EQ(f_->askText(), "less hiss");
    EXPECT_EQ(f_->sound(), SoundSettings::natural);
}

TEST_F(SoundHelpTest, LateAnswersChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> meanwhile;
        SoundSettings sound;
    };
    SoundSettings moved = SoundSettings::natural;
    moved.clarity = 60;
    const Case cases[] = {
        {"another recording opened", [](OskelModel& m) { m.resetInsights(); }, SoundSettings::natural},
        {"a slider moved", [moved](OskelModel& m) { m.setSound(moved); }, moved},
    };
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f_->setSound(SoundSettings::natural);
        f_->setAskStatus(InsightStatus::idle());
        // The held answer would set noise to 90 if it were applied.
        const auto latch = holdChats(draft(90, -1, -1, -1, -1, -1, -1));
        const std::size_t before = chats();
        ask("much less hiss");
        ASSERT_TRUE(waitFor([&] { return chats() == before + 1; }, longWait));
        // A second request while one runs is ignored.
        f_->askForSound();
        c.meanwhile(*f_.model);
        latch->release();
        ASSERT_TRUE(settle());
        EXPECT_EQ(chats(), before + 1);
        // A late answer returns the status to idle rather than ready or failed. It keeps the text,
        // leaves the sound as the meanwhile step set it and makes no undo point.
        EXPECT_EQ(f_->askStatus(), InsightStatus::idle());
        EXPECT_EQ(f_->askText(), "much less hiss");
        EXPECT_EQ(f_->sound(), c.sound);
        EXPECT_EQ(f_->soundBeforeHelp(), std::nullopt);
    }
}

TEST_F(SoundHelpTest, WithoutALanguageModelSetUpStillWorksAndTheRequestSaysWhy) {
    // With no endpoint set, the request fails at once, before any job runs.
    ask("less hiss");
    EXPECT_EQ(f_->askStatus(), InsightStatus::failed(notSetUp));
    // Set-up still applies the advisor's suggestion without the language model, keeping the
    // reasons as the note, and no chat request is made.
    f_->setUpForMe();
    ASSERT_TRUE(settle());
    EXPECT_EQ(f_->sound(), advice().settings);
    EXPECT_EQ(f_->helpNote(), joined(advice().reasons));
    EXPECT_EQ(chats(), 0u);
}

TEST_F(SoundHelpTest, TheReasonGoesOnceAModelIsSetUp) {
    ask("less hiss");
    ASSERT_EQ(f_->askStatus(), InsightStatus::failed(notSetUp));
    // The show-notes status holds the same "not set up" failure and is expected to clear on
    // connect as well.
    f_->setShowNotesStatus(InsightStatus::failed(notSetUp));
    // Other failures are the request's own and stay.
    f_->setTranscriptStatus(InsightStatus::failed(notSetUp));
    connect();
    EXPECT_EQ(f_->askStatus(), InsightStatus::idle());
    EXPECT_EQ(f_->showNotesStatus(), InsightStatus::idle());
    EXPECT_EQ(f_->transcriptStatus(), InsightStatus::failed(notSetUp));
    // A different failure set after connecting must survive the endpoint being removed. Only the
    // next typed request reports "not set up".
    f_->setAskStatus(InsightStatus::failed(couldNotTell));
    // Taken away again: the status says the new reason.
    f_->languageModel.setEndpoint("");
    EXPECT_EQ(f_->askStatus(), InsightStatus::failed(couldNotTell));
    ask("less hiss");
    EXPECT_EQ(f_->askStatus(), InsightStatus::failed(notSetUp));
}

// The server stopped and started again: "couldn't be reached" says so while it is away and goes once the
// server answers, whether a request or a probe finds it first; a request made meanwhile is not refused for
// what the last probe found.
TEST_F(SoundHelpTest, CouldNotBeReachedGoesOnceTheServerAnswers) {
    const InsightStatus unreachable = InsightStatus::failed(
        "The on-device language model couldn't answer: the server couldn't be reached.");
    connect();
    // Every chat during this test answers with noise 80.
    server_.reply("/v1/chat/completions", FakeModelServer::chat(draft(80, -1, -1, -1, -1, -1, -1)));
    struct Case {
        const char* name;
        bool askAgain; // else only a probe finds the server
    };
    for (const Case& c : {Case{"a request", true}, Case{"a probe", false}}) {
        SCOPED_TRACE(c.name);
        f_->setSound(SoundSettings::natural);
        // While the server is stopped, the request fails as unreachable. The probe that follows
        // marks the model notAnswering and leaves that status unchanged.
        server_.stop();
        ask("less hiss");
        ASSERT_TRUE(settle());
        EXPECT_EQ(f_->askStatus(), unreachable);
        ASSERT_TRUE(
            waitFor([&] { return f_->languageModel.state() == ModelAvailability::notAnswering; }, longWait));
        EXPECT_EQ(f_->askStatus(), unreachable);

        server_.start();
        if (c.askAgain) {
            ask("less hiss");
            // The request is sent even though the last probe found notAnswering. Its success sets
            // ready and applies noise 80.
            EXPECT_EQ(f_->askStatus(), InsightStatus::working("Working out the settings\u2026"));
            ASSERT_TRUE(settle());
            EXPECT_EQ(f_->askStatus(), InsightStatus::ready());
            EXPECT_EQ(f_->sound().noise, 80);
        } else {
            // With no request made, a probe that finds the server again clears the unreachable
            // status to idle.
            f_->languageModel.probe();
            ASSERT_TRUE(
                waitFor([&] { return f_->languageModel.state() == ModelAvailability::available; }, longWait));
            EXPECT_EQ(f_->askStatus(), InsightStatus::idle());
        }
        // Both rounds end with the model available, so the next round starts from a found server
        // before stopping it.
        ASSERT_TRUE(
            waitFor([&] { return f_->languageModel.state() == ModelAvailability::available; }, longWait));
    }
    // Other failures are the request's own and stay when the server answers.
    f_->setAskStatus(InsightStatus::failed(couldNotTell));
    // Reporting a successful request directly clears only the unreachable failure and leaves
    // others.
    f_->languageModel.requestSucceeded();
    EXPECT_EQ(f_->askStatus(), InsightStatus::failed(couldNotTell));
}

TEST_F(SoundHelpTest, SetUpPicksTheEngineThisComputerHas) {
    for (const bool pro : {true, false}) {
        SCOPED_TRACE(pro);
        f_->setSound(SoundSettings::natural);
        // Replaces the services check for the pro engine, so each round decides the engine set-up
        // picks.
        f_->services.proAvailable = [pro] { return pro; };
        f_->setUpForMe();
        EXPECT_EQ(f_->sound().engine, pro ? CleanupEngine::pro : CleanupEngine::clean);
    }
}

TEST_F(SoundHelpTest, NothingHappensWhileBusyOrWithoutAProfile) {
    struct Case {
        const char* name;
        Phase phase;
        bool exporting;
        bool profile;
    };
    const Case cases[] = {
        {"loading", Phase::loading(), false, true},
        {"cleaning", Phase::cleaning(0.5), false, true},
        {"exporting", Phase::ready(), true, true},
        {"no profile", Phase::original(), false, false},
    };
    connect();
    server_.reply("/v1/chat/completions", FakeModelServer::chat(draft(90, -1, -1, -1, -1, -1, -1)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f_->setPhase(c.phase);
        f_->setIsExporting(c.exporting);
        // Removes the profile only in the "no profile" case; the other cases keep the noisy room
        // and are blocked by phase or export instead.
        f_->setRecordingProfile(c.profile ? std::optional(noisyRoom()) : std::nullopt);
        f_->setUpForMe();
        // The typed request is tried only in the cases that have a profile.
        if (c.profile) ask("less hiss");
        ASSERT_TRUE(settle());
        // In every case both actions leave the sound, note and status untouched and send no chat.
        EXPECT_EQ(f_->sound(), SoundSettings::natural);
        EXPECT_EQ(f_->helpNote(), std::nullopt);
        EXPECT_EQ(f_->askStatus(), InsightStatus::idle());
        EXPECT_EQ(chats(), 0u);
    }
}

TEST_F(SoundHelpTest, AModelGoneWhileARequestWaitsIsLeftAlone) {
    connect();
    const auto latch = holdChats(draft(90, -1, -1, -1, -1, -1, -1));
    ask("less hiss");
    ASSERT_TRUE(waitFor([&] { return chats() == 1; }, longWait));
    // Destroys the model while its request is held. After release, settling must still report
    // success.
    f_.model.reset();
    latch->release();
    EXPECT_TRUE(settle());
}

} // namespace
