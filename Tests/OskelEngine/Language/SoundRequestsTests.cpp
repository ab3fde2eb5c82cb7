// The sound help's language-model requests against a stand-in server: what is sent, how the answer is read,
// and what a failure gives.

#include "FakeModelServer.hpp"
#include "Language/SoundRequests.hpp"

#include <gtest/gtest.h>

using namespace oskel;
using nlohmann::json;
using oskel::testing::FakeModelServer;

namespace {

// A clock on which every limit has already passed.
class ElapsedClock final : public ModelClock {
public:
    // Reports the wait as over at once, whatever the length or the stop token, so any limit timed
    // on this clock is reached immediately and a hanging request ends without the test waiting.
    bool waitFor(std::chrono::nanoseconds, std::stop_token) override { return true; }
};

// Builds a model answer in the draft's shape: one integer per control, where -1 means keep that
// control as it is. The plain json type keeps its keys sorted by name, so the order of the
// arguments here does not carry over into the dumped text.
json draft(int noise, int echo, int clarity, int level, int sibilance, int warmth, int pauses) {
    return {{"noise", noise},         {"echo", echo},     {"clarity", clarity}, {"level", level},
            {"sibilance", sibilance}, {"warmth", warmth}, {"pauses", pauses}};
}

// gtest builds a new fixture for each test, so server_ and the requests it records are not shared
// between tests.
class SoundRequestsTest : public ::testing::Test {
protected:
    // Makes a new client on each call. Every client is aimed at server_ and asks for the model
    // named "small", and the two trailing members are left empty.
    LocalModel client() const { return LocalModel(LocalModelConfig{server_.base(), "small", {}, {}}); }
    // Keeps only the chat completion requests, parsed in the order the server recorded them.
    // Requests to any other path are skipped.
    std::vector<json> chatBodies() const {
        std::vector<json> found;
        for (const auto& request : server_.requests())
            if (request.path == "/v1/chat/completions") found.push_back(json::parse(request.body));
        return found;
    }
    // The user's message is the last one sent. at(0) throws if no chat request was made, so the
    // test fails instead of reading past the end.
    std::string sentPrompt() const { return chatBodies().at(0)["messages"].back()["content"]; }
    // A structured answer arrives as the text of a chat message, so the JSON value is dumped to a
    // string before it is wrapped as one.
    void answer(const json& value) {
        server_.reply("/v1/chat/completions", FakeModelServer::chat(value.dump()));
    }
    void answerText(const std::string& text) {
        server_.reply("/v1/chat/completions", FakeModelServer::chat(text));
    }

    FakeModelServer server_;
};

TEST_F(SoundRequestsTest, CurrentValuesDropTheFraction) {
    EXPECT_EQ(SettingsRequestReader::currentValues(SoundSettings::natural),
              "Background noise 65, Room echo 0, Speech clarity 25, Volume balance 35, Sharp S sounds 20, "
              "Voice tone 10, Quieter pauses 0");
    // 64.9 would round to 65 and 99.99 would round to 100. The text must show 64 and 99, so values
    // are cut toward zero, not rounded.
    SoundSettings odd = SoundSettings::natural;
    odd.noise = 64.9;
    odd.pauses = 99.99;
    const std::string text = SettingsRequestReader::currentValues(odd);
    // rfind with a start position of 0 can only match at the beginning, so this checks the prefix.
    EXPECT_EQ(text.rfind("Background noise 64,", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("Quieter pauses 99")) << text;
}

TEST_F(SoundRequestsTest, SendsTheRequestBetweenTagsWithTheDraftSchemaGreedily) {
    // An answer that keeps every control lets the call succeed, so the test can look only at what
    // was sent.
    answer(draft(-1, -1, -1, -1, -1, -1, -1));
    SettingsRequestReader::change("less hiss, warmer", SoundSettings::natural, client());
    const auto bodies = chatBodies();
    ASSERT_EQ(bodies.size(), 1u);
    const json& body = bodies[0];
    EXPECT_EQ(body["messages"][0]["content"], std::string(SettingsRequestReader::instructions));
    // The scaling hint must appear word for word inside the instructions.
    EXPECT_NE(
        body["messages"][0]["content"].get<std::string>().find("by about 15 to 30 for \"a bit\" and more "
                                                               "for \"a lot\"."),
        std::string::npos);
    // The prompt gives the controls' current values (here those of SoundSettings::natural), then
    // the user's text between request tags, then the closing line.
    EXPECT_EQ(body["messages"].back()["content"],
              "The controls are now: Background noise 65, Room echo 0, Speech clarity 25, Volume balance 35, "
              "Sharp S sounds 20, Voice tone 10, Quieter pauses 0.\nRequest: <request>less hiss, "
              "warmer</request>\nGive the new values.");
    // Temperature 0 asks for the most likely tokens only, so the same prompt gives the same draft.
    EXPECT_EQ(body["temperature"], 0);
    // Unlike the explainer's request, the draft request sends no token cap.
    EXPECT_FALSE(body.contains("max_tokens"));

    // Read keeping the order the properties were sent in.
    std::string raw;
    // The body is parsed again as ordered_json because the plain json type sorts object keys,
    // which would hide the order in which the properties were sent.
    for (const auto& request : server_.requests())
        if (request.path == "/v1/chat/completions") raw = request.body;
    const nlohmann::ordered_json schema =
        nlohmann::ordered_json::parse(raw)["response_format"]["json_schema"]["schema"];
    const std::vector<std::string> order{"noise",     "echo",   "clarity", "level",
                                         "sibilance", "warmth", "pauses"};
    std::vector<std::string> sentOrder;
    // Every control must be declared an integer from -1 to 100. Values outside that range are
    // still handled when the answer is read, as ReadsTheDraftAsAChange shows.
    for (const auto& [name, property] : schema["properties"].items()) {
        sentOrder.push_back(name);
        EXPECT_EQ(property["type"], "integer");
        EXPECT_EQ(property["minimum"], -1);
        EXPECT_EQ(property["maximum"], 100);
    }
    EXPECT_EQ(sentOrder, order);
    // The description joins the control's label, what the control does, its range and the keep
    // rule.
    EXPECT_EQ(schema["properties"]["level"]["description"],
              "New Volume balance (evens out loud and quiet words), 0 to 100, or -1 to keep it as it is");
}

TEST_F(SoundRequestsTest, ALongRequestIsCutToFourHundredCharacters) {
    answer(draft(-1, -1, -1, -1, -1, -1, -1));
    // 450 user-perceived characters, emoji among them: a family emoji is one character of many bytes.
    std::string request;
    // Of the 45 pieces, the 15 with i divisible by 3 hold the family emoji plus nine letters, ten
    // characters in all. The emoji is three people joined by two zero-width joiners, five code
    // points. Every other piece is ten digits.
    for (int i = 0; i < 45; ++i)
        request += i % 3 == 0 ? "\U0001F468\u200D\U0001F469\u200D\U0001F467abcdefghi" : "0123456789";
    SettingsRequestReader::change(request, SoundSettings::natural, client());
    const std::string prompt = sentPrompt();
    // 9 is the length of "<request>", so open points at the first character after the opening tag.
    const auto open = prompt.find("<request>") + 9, close = prompt.find("</request>");
    const std::string sent = prompt.substr(open, close - open);
    // 400 characters are the first 40 pieces. Counted in code points those pieces are 14 × 14 + 26
    // × 10 = 456, so a cut at 400 code points would end sooner, and a cut by bytes sooner still.
    // Only a cut by whole characters gives this text, with no emoji split.
    std::string expected;
    for (int i = 0; i < 40; ++i)
        expected += i % 3 == 0 ? "\U0001F468\u200D\U0001F469\u200D\U0001F467abcdefghi" : "0123456789";
    EXPECT_EQ(sent, expected);
}

TEST_F(SoundRequestsTest, ReadsTheDraftAsAChange) {
    struct Case {
        const char* name;
        json answer;
        SettingsChange expected;
    };
    // A -1, or anything below it, keeps a control and leaves its entry empty. 140 is clamped to
    // 100, and 40.0 counts as a whole number. SettingsChange's members follow the draft's order,
    // so {100.0, 100.0} sets only noise and echo.
    const Case cases[] = {
        {"all keep", draft(-1, -1, -1, -1, -1, -1, -1), {}},
        {"below -1 keeps too", draft(-7, -1, -1, -1, -1, -1, -1), {}},
        {"top and over the top", draft(100, 140, -1, -1, -1, -1, -1), {100.0, 100.0}},
        {"each field in its place", draft(0, 1, 2, 3, 4, 5, 6), {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0}},
        {"a whole number written with .0",
         json::parse(R"({"noise":40.0,"echo":-1,"clarity":-1,"level":-1,
            "sibilance":-1,"warmth":55,"pauses":-1})"),
         {40.0, {}, {}, {}, {}, 55.0}},
    };
    for (const auto& c : cases) {
        // Each case replaces the reply before asking, and a fresh client is made for each call.
        answer(c.answer);
        EXPECT_EQ(SettingsRequestReader::change("x", SoundSettings::natural, client()), c.expected) << c.name;
    }
}

TEST_F(SoundRequestsTest, FailuresComeOutAsModelErrors) {
    struct Case {
        const char* name;
        FakeModelServer::Reply reply;
        ModelError::Kind kind;
    };
    FakeModelServer::Reply serverError;
    serverError.status = 500;
    serverError.body = "{}";
    // 2 << 20 is 2,097,152 characters of text in a single answer. It must be refused as too long,
    // not parsed.
    FakeModelServer::Reply huge = FakeModelServer::chat(std::string(2 << 20, 'x'));
    // A draft missing one field and a draft with 2.5 where an integer is due are both bad answers,
    // even though 40.0 is accepted as a whole number.
    json missing = draft(1, 2, 3, 4, 5, 6, 7);
    missing.erase("pauses");
    json fraction = draft(1, 2, 3, 4, 5, 6, 7);
    fraction["echo"] = 2.5;
    const Case cases[] = {
        {"HTTP 500", serverError, ModelError::Kind::httpStatus},
        {"garbage", FakeModelServer::chat("no JSON here"), ModelError::Kind::badAnswer},
        {"a 2 MB body", huge, ModelError::Kind::tooLong},
        {"a missing field", FakeModelServer::chat(missing.dump()), ModelError::Kind::badAnswer},
        {"a fraction", FakeModelServer::chat(fraction.dump()), ModelError::Kind::badAnswer},
    };
    // Any exception other than ModelError leaves the test body, and gtest reports it as a failure.
    for (const auto& c : cases) {
        server_.reply("/v1/chat/completions", c.reply);
        try {
            SettingsRequestReader::change("x", SoundSettings::natural, client());
            // Reached only when change returned normally.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
        }
    }
}

TEST_F(SoundRequestsTest, AHangingRequestTimesOut) {
    FakeModelServer::Reply hang;
    hang.mode = FakeModelServer::Mode::hang;
    server_.reply("/v1/chat/completions", hang);
    ElapsedClock clock;
    // With the 20 s limit already passed on this clock, change gives up on the hanging reply and
    // throws ModelTimeout.
    EXPECT_THROW(SettingsRequestReader::change("x", SoundSettings::natural, client(), {},
                                               {std::chrono::seconds(20), &clock}),
                 ModelTimeout);
    // sentence meets the same timeout but gives no sentence instead of throwing.
    EXPECT_EQ(SetupExplainer::sentence({"A reason."}, client(), {}, {std::chrono::seconds(10), &clock}),
              std::nullopt);
}

TEST_F(SoundRequestsTest, ExplainerSendsTheJoinedReasonsAsPlainText) {
    // Leading spaces, the curly quotes and the trailing newline are all stripped from this answer.
    answerText("  \u201CYour room is quiet, so a light touch will do.\u201D\n");
    const auto sentence =
        SetupExplainer::sentence({"The room is quiet.", "Light noise removal is enough."}, client());
    EXPECT_EQ(sentence, "Your room is quiet, so a light touch will do.");
    const auto bodies = chatBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["messages"][0]["content"], std::string(SetupExplainer::instructions));
    // The reasons are joined with a single space between them.
    EXPECT_EQ(bodies[0]["messages"].back()["content"], "The room is quiet. Light noise removal is enough.");
    EXPECT_EQ(bodies[0]["temperature"], 0);
    // A cap of 80 tokens and no response_format: the explainer asks for free text, not for a
    // schema.
    EXPECT_EQ(bodies[0]["max_tokens"], 80);
    EXPECT_FALSE(bodies[0].contains("response_format"));
}

TEST_F(SoundRequestsTest, ExplainerAsksNothingWithoutReasonsOrModel) {
    answerText("Something.");
    // With no reasons, or with no model, sentence gives nothing without sending anything. The
    // reply is set only so that a request, had one gone out, would be answered and then caught by
    // the empty check below.
    EXPECT_EQ(SetupExplainer::sentence({}, client()), std::nullopt);
    EXPECT_EQ(SetupExplainer::sentence({"A reason."}, std::nullopt), std::nullopt);
    EXPECT_TRUE(chatBodies().empty());
}

TEST_F(SoundRequestsTest, ExplainerTidiesTheAnswer) {
    const std::string a220(220, 'a');
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> expected;
    };
    // 221 characters are cut to the first 220 plus an ellipsis. In the third case the cut at 220
    // keeps 215 letters and five of the six spaces, and those spaces are dropped before the
    // ellipsis is added. An answer that is empty, or holds only quotes and spaces, gives nothing,
    // and a line break becomes one space.
    const Case cases[] = {
        {"220 characters stay whole", a220, a220},
        {"221 are cut", a220 + "b", a220 + "\u2026"},
        {"cut with the spaces before the cut dropped", std::string(215, 'a') + "      bbb",
         std::string(215, 'a') + "\u2026"},
        {"only quotes", "\u201C\u201D \"\"", std::nullopt},
        {"quotes around a space", "\u201C \u201D", std::nullopt},
        {"empty", "", std::nullopt},
        {"two lines", "First half\nsecond half.", "First half second half."},
    };
    for (const auto& c : cases) {
        answerText(c.answer);
        EXPECT_EQ(SetupExplainer::sentence({"A reason."}, client()), c.expected) << c.name;
    }
}

TEST_F(SoundRequestsTest, ExplainerFailuresGiveNothing) {
    FakeModelServer::Reply serverError;
    serverError.status = 500;
    // A 500 response, and a 200 whose body is not a chat answer, both end in nullopt instead of an
    // exception, unlike the error handling of change.
    server_.reply("/v1/chat/completions", serverError);
    EXPECT_EQ(SetupExplainer::sentence({"A reason."}, client()), std::nullopt);
    server_.reply("/v1/chat/completions", FakeModelServer::Reply{200, "garbage", {}, {}, nullptr});
    EXPECT_EQ(SetupExplainer::sentence({"A reason."}, client()), std::nullopt);
}

} // namespace
