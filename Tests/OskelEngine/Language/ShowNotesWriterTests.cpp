// The show-notes writer against a stand-in server: which requests go out, in what order and with what
// bodies, and how the answers become notes (fallbacks, quote checks, caps and limits).

#include "FakeModelServer.hpp"
#include "Language/ShowNotesWriter.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace oskel;
using nlohmann::json;
using oskel::testing::FakeModelServer;

namespace {

// The three kinds of chat request the writer sends, which chats() tells apart by their
// instructions and prompt.
enum class SentPart { part, whole, tags };

// One recorded chat request: its kind, its parsed body and the text of its last message.
struct Chat {
    SentPart kind;
    json body;
    std::string prompt;
};

// One sentence per entry, a word every half second from its start, ending with a full stop.
Transcript spoken(const std::vector<std::pair<double, std::string>>& sentences) {
    std::vector<TranscriptWord> words;
    for (const auto& [start, text] : sentences) {
        double t = start;
        std::string word;
        std::vector<std::string> pieces;
        // The trailing space flushes the last word into pieces.
        for (char c : text + " ")
            if (c == ' ') {
                if (!word.empty()) pieces.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        // Word i starts at start + 0.5 × i and ends 0.4 s later. The last word gains a full stop
        // unless it already has one. A sentence starting at 75.4 s therefore shows as [1:15] in
        // the prompt.
        for (std::size_t i = 0; i < pieces.size(); ++i, t += 0.5)
            words.emplace_back(pieces[i] + (i + 1 == pieces.size() && !pieces[i].ends_with('.') ? "." : ""),
                               t, t + 0.4);
    }
    return Transcript(std::move(words), "en_US");
}

// A sentence of `count` words "w0 w1 …" with a tag in front, so parts can be told apart.
std::string filler(const std::string& tag, std::size_t count) {
    // filler("one", 7) gives one w0 … w6, which is eight words in all, since the tag counts as a
    // word.
    std::string text = tag;
    for (std::size_t i = 0; i < count; ++i)
        text += " w" + std::to_string(i);
    return text;
}

// One part's answer: chapter title, summary, points and quotes, with the last two empty by
// default.
json partAnswer(std::string chapter, std::string summary, std::vector<std::string> points = {},
                std::vector<std::string> quotes = {}) {
    return {{"chapter", chapter}, {"summary", summary}, {"points", points}, {"quotes", quotes}};
}

// The whole recording's answer: title, summary and points.
json wholeAnswer(std::string title, std::string summary, std::vector<std::string> points = {}) {
    return {{"title", title}, {"summary", summary}, {"points", points}};
}

// Passes its limit only for a request it was armed for; every other wait ends with its request.
class ArmedClock final : public ModelClock {
public:
    // Lets exactly one later wait pass; waitFor clears the flag when it does.
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
        woken_.notify_all();
    }
    // Blocks until armed or stopped. A stop before arming returns false, so the limit of a request
    // that ends on its own never passes.
    bool waitFor(std::chrono::nanoseconds, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        std::condition_variable_any& woken = woken_;
        if (!woken.wait(lock, stop, [this] { return armed_; })) return false;
        armed_ = false;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any woken_;
    bool armed_ = false;
};

// Every chat request is served from the fields below, so each test sets only the answers it
// changes before calling write.
class ShowNotesWriterTest : public ::testing::Test {
protected:
    ShowNotesWriterTest() {
        server_.reply("/v1/models", FakeModelServer::models({"general", "tagger"}));
        server_.respond("/v1/chat/completions", [this](const FakeModelServer::Request& request) {
            const json body = json::parse(request.body);
            const std::string said = body["messages"][0]["content"];
            const std::string prompt = body["messages"].back()["content"];
            std::optional<json> answer;
            // Tags requests are recognised by their instructions and part requests by their prompt
            // prefix; anything else is taken as the whole request.
            if (said == ShowNotesWriter::tagsInstructions) {
                answer = tags;
            } else if (prompt.starts_with("Describe this part")) {
                // partsSent_ counts part requests across every write on this fixture, so tests
                // that write more than once reset it to restart indices at 0.
                answer = parts ? parts(partsSent_++, prompt) : std::nullopt;
            } else {
                if (wholeTimesOut) {
                    // Arming before the hang lets the ArmedClock pass this request's limit, ending
                    // it as a timeout rather than leaving it waiting on the server.
                    clock_.arm();
                    FakeModelServer::Reply hang;
                    hang.mode = FakeModelServer::Mode::hang;
                    return hang;
                }
                answer = whole;
            }
            // A missing answer becomes an error reply with status 500.
            if (!answer) return FakeModelServer::Reply{500, "{}", {}, FakeModelServer::Mode::answer, nullptr};
            return FakeModelServer::chat(answer->dump());
        });
    }

    // available and taggingModel are read when the access callable runs, so changes made before
    // write take effect.
    std::optional<ShowNotes> write(const Transcript& transcript, std::stop_token stop = {}) {
        ShowNotesWriter::Setup setup{
            [this]() -> std::optional<LocalModel> {
                if (!available) return std::nullopt;
                return LocalModel(LocalModelConfig{server_.base(), "general", taggingModel, {}});
            },
            {},
            &clock_};
        return ShowNotesWriter::notes(
            transcript, setup,
            [this](std::size_t index, std::size_t count) {
                // Records each (index, count) report, then runs the test's own hook with the
                // index.
                progress.emplace_back(index, count);
                if (onProgress) onProgress(index);
            },
            stop);
    }

    std::vector<Chat> chats() const {
        std::vector<Chat> found;
        for (const auto& request : server_.requests()) {
            if (request.path != "/v1/chat/completions") continue;
            const json body = json::parse(request.body);
            const std::string said = body["messages"][0]["content"];
            const std::string prompt = body["messages"].back()["content"];
            // Tags are checked first, matching the responder's order.
            const SentPart kind = said == ShowNotesWriter::tagsInstructions  ? SentPart::tags
                                  : prompt.starts_with("Describe this part") ? SentPart::part
                                                                             : SentPart::whole;
            found.push_back({kind, body, prompt});
        }
        return found;
    }
    std::vector<SentPart> kinds() const {
        std::vector<SentPart> out;
        for (const auto& chat : chats())
            out.push_back(chat.kind);
        return out;
    }

    // Answers: by the index of the part request (counted over the run) and its prompt; nothing → HTTP 500.
    std::function<std::optional<json>(std::size_t, const std::string&)> parts = [](std::size_t i,
                                                                                   const std::string&) {
        // Part i answers with Chapter i, Summary i. and Point i.
        return partAnswer("Chapter " + std::to_string(i), "Summary " + std::to_string(i) + ".",
                          {"Point " + std::to_string(i)});
    };
    std::optional<json> whole = wholeAnswer("Whole title", "Whole summary.", {"Whole point"});
    // Audio and audio repeat each other apart from case; the notes keep only the first, giving
    // Audio and Voice.
    std::optional<json> tags = json{{"topics", {"Audio", "audio", "Voice"}}};
    bool wholeTimesOut = false;
    bool available = true;
    std::string taggingModel = "tagger";
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    std::function<void(std::size_t)> onProgress;

    ArmedClock clock_;
    std::size_t partsSent_ = 0;
    // Last, so its threads are joined before anything its responder reads goes.
    FakeModelServer server_;
};

// Three parts: each sentence about 1,000 characters, so two never share a part of 2,400.
Transcript threeParts() {
    // Parts start at 0, 1000 and 2000 s, which become the chapters' start times.
    return spoken({{0, filler("first", 300)}, {1000, filler("second", 300)}, {2000, filler("third", 300)}});
}

// Eight words is the smallest transcript that yields notes; with fewer words, or with the model
// unavailable, not a single request goes out.
TEST_F(ShowNotesWriterTest, NothingWithoutTheModelOrWithFewerThanEightWords) {
    struct Case {
        const char* name;
        bool available;
        std::size_t words;
        bool notes;
    };
    const Case cases[] = {
        {"7 words", true, 7, false},
        {"8 words", true, 8, true},
        {"model unavailable", false, 40, false},
    };
    for (const auto& c : cases) {
        available = c.available;
        const std::size_t before = server_.requests().size();
        // filler adds the tag as a word, so c.words - 1 filler words make c.words in all.
        const auto notes = write(spoken({{0, filler("one", c.words - 1)}}));
        EXPECT_EQ(notes.has_value(), c.notes) << c.name;
        if (!c.notes) {
            EXPECT_EQ(server_.requests().size(), before) << c.name;
        }
    }
}

// A single part still gets part, whole and tags requests, in that order, but no chapters. Progress
// is reported as index 0 of 1 and then 1 of 1.
TEST_F(ShowNotesWriterTest, OnePartSendsThreeRequestsInOrderAndHasNoChapters) {
    const Transcript transcript =
        spoken({{75.4, "Welcome to the show about sound."}, {80, "We talk a lot."}});
    const auto notes = write(transcript);
    ASSERT_TRUE(notes);
    const auto sent = chats();
    ASSERT_EQ(kinds(), (std::vector<SentPart>{SentPart::part, SentPart::whole, SentPart::tags}));

    EXPECT_EQ(sent[0].body["messages"][0]["content"], ShowNotesWriter::instructions);
    EXPECT_EQ(sent[0].prompt,
              "Describe this part of the recording.\n<transcript>\n[1:15] Welcome to the show "
              "about sound.\n[1:20] We talk a lot.\n</transcript>");
    EXPECT_EQ(sent[0].body["response_format"]["json_schema"]["name"], "NotesPartDraft");
    EXPECT_EQ(sent[0].body["temperature"], 0);
    EXPECT_EQ(sent[0].body["model"], "general");

    EXPECT_EQ(sent[1].body["messages"][0]["content"], ShowNotesWriter::instructions);
    EXPECT_EQ(sent[1].prompt,
              "These are summaries of the parts of one recording, in order. Describe the whole "
              "recording.\n<summaries>\nSummary 0.\n</summaries>");
    EXPECT_EQ(sent[1].body["temperature"], 0);

    // The tags request sends the plain transcript text to the tagging model, with neither
    // temperature nor max_tokens set.
    EXPECT_EQ(sent[2].prompt, transcript.text());
    EXPECT_EQ(sent[2].body["model"], "tagger");
    EXPECT_FALSE(sent[2].body.contains("temperature"));
    EXPECT_FALSE(sent[2].body.contains("max_tokens"));

    EXPECT_EQ(notes->title, "Whole title");
    EXPECT_EQ(notes->summary, "Whole summary.");
    // Whole points come before part points.
    EXPECT_EQ(notes->keyPoints, (std::vector<std::string>{"Whole point", "Point 0"}));
    EXPECT_TRUE(notes->chapters.empty());
    EXPECT_EQ(notes->tags, (std::vector<std::string>{"Audio", "Voice"}));
    EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 1}}));
}

// With one part and no whole answer, the title falls back to Recording rather than the part's
// chapter, while the summary comes from the part.
TEST_F(ShowNotesWriterTest, OnePartWithoutTheWholeAnswerIsTitledRecording) {
    whole.reset();
    const auto notes = write(spoken({{0, "Welcome to the show about sound and voice today."}}));
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->title, "Recording");
    EXPECT_EQ(notes->summary, "Summary 0.");
    EXPECT_EQ(kinds(), (std::vector<SentPart>{SentPart::part, SentPart::whole, SentPart::tags}));
}

// Three parts report 0 to 3 of 3, one report per part plus one more. Each part becomes a chapter
// starting at its first word, with the part's chapter title. 1000 s shows as [16:40], and the
// whole prompt lists the summaries one per line.
TEST_F(ShowNotesWriterTest, ThreePartsReportProgressAndBecomeChapters) {
    const auto notes = write(threeParts());
    ASSERT_TRUE(notes);
    EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(notes->chapters,
              (std::vector<ShowNotes::Chapter>{{0, "Chapter 0"}, {1000, "Chapter 1"}, {2000, "Chapter 2"}}));
    const auto sent = chats();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_NE(sent[1].prompt.find("[16:40] second w0"), std::string::npos);
    EXPECT_EQ(sent[3].prompt, ShowNotesWriter::wholePrompt("Summary 0.\nSummary 1.\nSummary 2."));
}

// A line longer than a part's limit is not split; it goes out whole as a part of its own, between
// the parts before and after it.
TEST_F(ShowNotesWriterTest, AnOverLongLineIsSentAsAPartOfItsOwn) {
    // "[0:10] long w0 … w599." is well over 2,400 characters.
    const auto notes =
        write(spoken({{0, "Before the long one."}, {10, filler("long", 600)}, {900, "After it."}}));
    ASSERT_TRUE(notes);
    const auto sent = chats();
    ASSERT_EQ(kinds(), (std::vector<SentPart>{SentPart::part, SentPart::part, SentPart::part, SentPart::whole,
                                              SentPart::tags}));
    EXPECT_EQ(sent[0].prompt, ShowNotesWriter::partPrompt("[0:00] Before the long one."));
    // Only the first 60 characters are compared, since the full prompt runs on through w599.
    EXPECT_TRUE(sent[1].prompt.starts_with(ShowNotesWriter::partPrompt("[0:10] long w0").substr(0, 60)));
    EXPECT_GT(sent[1].prompt.size(), 2400u);
    EXPECT_EQ(sent[2].prompt, ShowNotesWriter::partPrompt("[15:00] After it."));
}

// Quotes are matched without regard to case against their own part's words. Two words are dropped
// while three pass, and the earlier of two places wins. A long quote needs only its first six
// words to match, and a quote may start near its part's end and run into the next.
TEST_F(ShowNotesWriterTest, QuotesAreKeptOnlyWhereTheirPartSaysThem) {
    // Part 1 says the phrase twice; part 2 has words of its own.
    const Transcript transcript =
        spoken({{0, "alpha beta gamma delta epsilon zeta eta theta " + filler("one", 180)},
                {200, "alpha beta gamma delta epsilon zeta again " + filler("two", 180)},
                {1000, "only the second part says this " + filler("three", 200)}});
    struct Case {
        const char* name;
        std::string quote;
        std::optional<double> start;
    };
    const Case cases[] = {
        {"two words dropped", "alpha beta", std::nullopt},
        {"found twice: the earlier place", "Alpha beta gamma", 0.0},
        {"ten words looked up by their first six", "alpha beta gamma delta epsilon zeta x y z q", 0.0},
        {"only in another part dropped", "only the second part", std::nullopt},
        {"not said at all", "nobody said this", std::nullopt},
        // Starts with the second sentence's last two words (index 186, at 200 + 93 s) and runs on.
        {"runs on into the next part", "w178 w179 only the second", 293.0},
    };
    for (const auto& c : cases) {
        // Reset so that the first part of each write is index 0, the only part given the quote.
        partsSent_ = 0;
        parts = [&c](std::size_t i, const std::string&) {
            return partAnswer("Chapter", "Summary.", {},
                              i == 0 ? std::vector<std::string>{c.quote} : std::vector<std::string>{});
        };
        const auto notes = write(transcript);
        ASSERT_TRUE(notes) << c.name;
        if (c.start) {
            ASSERT_EQ(notes->quotes.size(), 1u) << c.name;
            EXPECT_EQ(notes->quotes[0].start, *c.start) << c.name;
            EXPECT_EQ(notes->quotes[0].text, c.quote) << c.name; // the model's wording
        } else {
            EXPECT_TRUE(notes->quotes.empty()) << c.name;
        }
    }
}

// Each sentence here is a part of its own, giving four chapters.
TEST_F(ShowNotesWriterTest, CleansCapsAndLimitsWhatTheModelReturns) {
    // Four parts of two passing quotes each: eight quotes, six kept.
    const Transcript transcript = spoken({{0, "aa bb cc dd " + filler("p0", 300)},
                                          {1000, "ee ff gg hh " + filler("p1", 300)},
                                          {2000, "ii jj kk ll " + filler("p2", 300)},
                                          {3000, "mm nn oo pp " + filler("p3", 300)}});
    // Seventy characters; the expected title is the 59 a's plus an ellipsis, with the spaces and
    // b's gone.
    const std::string seventy = std::string(59, 'a') + "   " + std::string(8, 'b');
    parts = [&](std::size_t i, const std::string& prompt) {
        // The 11 characters after the first timestamp are the part's four two-letter words, such
        // as aa bb cc dd, taken at offsets 0, 3, 6 and 9.
        const std::string first = prompt.substr(prompt.find("] ") + 2, 11);
        const std::vector<std::string> words{first.substr(0, 2), first.substr(3, 2), first.substr(6, 2),
                                             first.substr(9, 2)};
        // Part 0's title is wrapped in curly quotes, which the notes strip. Each part quotes its
        // first three words and the three starting one word later, so both pass the quote check.
        return partAnswer(
            i == 0   ? "\u201CGetting started\u201D"
            : i == 1 ? seventy
                     : "Plain",
            "S" + std::to_string(i),
            i == 0 ? std::vector<std::string>{"budget", "p1", "p2", "p3"}
                   : std::vector<std::string>{"q" + std::to_string(i) + "a", "q" + std::to_string(i) + "b"},
            {words[0] + " " + words[1] + " " + words[2], words[1] + " " + words[2] + " " + words[3]});
    };
    // Surrounding spaces, straight quotes and the line break are trimmed from the title.
    whole = wholeAnswer("  \"Title\"\n", "Whole.", {"Budget", "w1", "w2"});
    const auto notes = write(transcript);
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->title, "Title");
    ASSERT_EQ(notes->chapters.size(), 4u);
    EXPECT_EQ(notes->chapters[0].title, "Getting started");
    EXPECT_EQ(notes->chapters[1].title, std::string(59, 'a') + "\u2026");
    // Whole points first; "budget" repeats "Budget"; 12 distinct points, 8 kept.
    EXPECT_EQ(notes->keyPoints,
              (std::vector<std::string>{"Budget", "w1", "w2", "p1", "p2", "p3", "q1a", "q1b"}));
    ASSERT_EQ(notes->quotes.size(), 6u);
    // Quotes stay in part order and the first six are kept: two each from parts 0, 1 and 2, the
    // last being jj kk ll.
    EXPECT_EQ(notes->quotes[0], (ShowNotes::Quote{0, "aa bb cc"}));
    EXPECT_EQ(notes->quotes[1], (ShowNotes::Quote{0.5, "bb cc dd"}));
    EXPECT_EQ(notes->quotes[5].text, "jj kk ll");
}

// With the whole request timed out, the title falls back to the first part's chapter and the
// summary joins the part summaries with spaces. The points are the parts' points in order, and
// tags are still asked for.
TEST_F(ShowNotesWriterTest, AWholeRequestThatTimesOutLeavesThePartsFallbacks) {
    wholeTimesOut = true;
    const auto notes = write(threeParts());
    ASSERT_TRUE(notes);
    EXPECT_EQ(kinds(), (std::vector<SentPart>{SentPart::part, SentPart::part, SentPart::part, SentPart::whole,
                                              SentPart::tags}));
    EXPECT_EQ(notes->title, "Chapter 0");
    EXPECT_EQ(notes->summary, "Summary 0. Summary 1. Summary 2.");
    EXPECT_EQ(notes->keyPoints, (std::vector<std::string>{"Point 0", "Point 1", "Point 2"}));
    EXPECT_EQ(notes->tags, (std::vector<std::string>{"Audio", "Voice"}));
}

// A part fails on an error reply or on an answer that does not fit its type. Failed parts add no
// chapter, and when none succeed no whole or tags request goes out and there are no notes.
TEST_F(ShowNotesWriterTest, FailedPartsAddNothingAndAllFailingGivesNothing) {
    struct Case {
        const char* name;
        std::function<std::optional<json>(std::size_t, const std::string&)> parts;
        std::vector<SentPart> sent;
        std::optional<std::vector<ShowNotes::Chapter>> chapters; // nothing: no notes
    };
    const Case cases[] = {
        {"every part fails",
         [](std::size_t, const std::string&) { return std::nullopt; },
         {SentPart::part, SentPart::part, SentPart::part},
         std::nullopt},
        {"garbage answers",
         [](std::size_t, const std::string&) {
             return json{{"chapter", 3}};
         },
         {SentPart::part, SentPart::part, SentPart::part},
         std::nullopt},
        {"the middle part fails",
         [](std::size_t i, const std::string&) -> std::optional<json> {
             if (i == 1) return std::nullopt;
             return partAnswer("C" + std::to_string(i), "S");
         },
         {SentPart::part, SentPart::part, SentPart::part, SentPart::whole, SentPart::tags},
         std::vector<ShowNotes::Chapter>{{0, "C0"}, {2000, "C2"}}},
    };
    for (const auto& c : cases) {
        ShowNotesWriterTest::parts = c.parts;
        partsSent_ = 0;
        // The server keeps every case's requests, so only the requests after this count belong to
        // the case.
        const std::size_t before = chats().size();
        progress.clear();
        const auto notes = write(threeParts());
        auto sent = kinds();
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(sent, c.sent) << c.name;
        // Each case gives four progress reports, failed parts included.
        EXPECT_EQ(progress.size(), 4u) << c.name;
        ASSERT_EQ(notes.has_value(), c.chapters.has_value()) << c.name;
        if (notes) {
            EXPECT_EQ(notes->chapters, *c.chapters) << c.name;
        }
    }
}

// Stopping from the index 0 report still lets the first part's request go out; after that nothing
// more is sent or reported, and no notes come back.
TEST_F(ShowNotesWriterTest, AStopBeforeTheSecondPartEndsTheRun) {
    std::stop_source stop;
    onProgress = [&](std::size_t index) {
        if (index == 0) stop.request_stop();
    };
    EXPECT_FALSE(write(threeParts(), stop.get_token()));
    EXPECT_EQ(kinds(), (std::vector<SentPart>{SentPart::part}));
    EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}}));
}

// Both runs get the same answers, with partsSent_ reset between them; only the tags differ once
// the tagging model is missing from the models list.
TEST_F(ShowNotesWriterTest, AMissingTaggingModelLeavesOnlyTheTagsOut) {
    const auto withTags = write(threeParts());
    taggingModel = "not-there";
    partsSent_ = 0;
    const auto withoutTags = write(threeParts());
    ASSERT_TRUE(withTags && withoutTags);
    EXPECT_TRUE(withoutTags->tags.empty());
    ShowNotes expected = *withTags;
    expected.tags.clear();
    EXPECT_EQ(*withoutTags, expected);
}

} // namespace
