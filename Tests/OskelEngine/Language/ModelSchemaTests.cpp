// Guided types: the schema sent with a request, and the check every answer goes through.

#include "Language/ModelError.hpp"
#include "Language/ModelSchema.hpp"

#include <gtest/gtest.h>

using namespace oskel;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Item type of the notes' chapter list; neither field has a range or cap, so each appears in the
// expected schema with only its type and description.
GuidedType chapterType() {
    return GuidedType("Chapter").text("title", "The chapter's title.").integer("start", "Start in seconds.");
}

// Uses one field of each kind these tests check: a text, a text list capped at 2, an integer
// bounded 0 to 10, a boolean and a chapter list capped at 3. The cap becomes maxItems and the
// bounds become minimum and maximum.
GuidedType notesType() {
    return GuidedType("Notes")
        .text("title", "A short title.")
        .textList("points", "Key points.", 2)
        .integer("level", "How loud, 0 to 10.", 0, 10)
        .boolean("music", "Whether music plays.")
        .objectList("chapters", "The chapters.", chapterType(), 3);
}

// Every field goes into required in the order it was added, and additionalProperties is false on
// the outer object and on each chapter item.
TEST(ModelSchema, SchemaKeepsOrderAndGuides) {
    // ordered_json keeps the keys in the order written here; plain json would sort them, and the
    // text comparison below would then check a different order.
    const ordered_json expected = ordered_json::parse(R"({
      "type": "object",
      "properties": {
        "title": {"type": "string", "description": "A short title."},
        "points": {"type": "array", "items": {"type": "string"}, "maxItems": 2, "description": "Key points."},
        "level": {"type": "integer", "minimum": 0, "maximum": 10, "description": "How loud, 0 to 10."},
        "music": {"type": "boolean", "description": "Whether music plays."},
        "chapters": {"type": "array",
                     "items": {"type": "object",
                               "properties": {"title": {"type": "string", "description": "The chapter's title."},
                                              "start": {"type": "integer", "description": "Start in seconds."}},
                               "required": ["title", "start"], "additionalProperties": false},
                     "maxItems": 3, "description": "The chapters."}
      },
      "required": ["title", "points", "level", "music", "chapters"],
      "additionalProperties": false
    })");
    // Compared as text: the order of every object's keys is part of what is sent.
    EXPECT_EQ(notesType().schema().dump(), expected.dump());
}

// One answer as a model might reply, with a name that labels any failure message.
struct AnswerCase {
    const char* name;
    std::string content;
    std::optional<std::string> expected; // the checked answer's JSON; nothing when the check fails
};

// Each answer goes through ModelAnswer::parse and then check; whatever goes wrong at either step,
// the test expects the same badAnswer error.
TEST(ModelAnswer, ChecksEveryAnswer) {
    const std::string good = R"({"title":"Hi","points":["a"],"level":3,"music":false,"chapters":[]})";
    // The extra-fields case is why this is kept apart from good: fields outside the schema are
    // dropped, and the rest come back in schema order, not in the order they were sent.
    const std::string goodOut = R"({"title":"Hi","points":["a"],"level":3,"music":false,"chapters":[]})";
    // Ten thousand opening brackets and as many closing ones make well-formed nesting far deeper
    // than any answer, and it is expected to fail the check like any other bad answer.
    std::string deep;
    for (int i = 0; i < 10000; ++i)
        deep += "[";
    for (int i = 0; i < 10000; ++i)
        deep += "]";
    // Lists over their cap are cut to it rather than rejected, so four points become two and four
    // chapters become three. An integer written 3.0 comes back as 3, while 2.5, 11 and 1e308 fail.
    // Fences with or without a language are accepted. A leading think block is skipped even when
    // it holds JSON-like text, but one left open fails.
    const AnswerCase cases[] = {
        {"plain", good, goodOut},
        {"fenced", "```json\n" + good + "\n```", goodOut},
        {"fenced without a language", "```\n" + good + "\n```", goodOut},
        {"think block first", "<think>\nThe user wants {\"title\": 1}\n</think>\n" + good, goodOut},
        {"think block, then a fence", "<think>x</think>```json\n" + good + "\n```", goodOut},
        {"extra fields dropped",
         R"({"extra":1,"title":"Hi","points":["a"],"level":3,"music":false,"chapters":[],"more":{}})",
         goodOut},
        {"missing field", R"({"title":"Hi","points":["a"],"level":3,"chapters":[]})", std::nullopt},
        {"text as number", R"({"title":5,"points":["a"],"level":3,"music":false,"chapters":[]})",
         std::nullopt},
        {"list of numbers", R"({"title":"Hi","points":[1],"level":3,"music":false,"chapters":[]})",
         std::nullopt},
        {"boolean as text", R"({"title":"Hi","points":[],"level":3,"music":"no","chapters":[]})",
         std::nullopt},
        {"object list item wrong",
         R"({"title":"Hi","points":[],"level":3,"music":true,"chapters":[{"title":"A"}]})", std::nullopt},
        {"lists cut to their guide",
         R"({"title":"Hi","points":["a","b","c","d"],"level":3,"music":false,"chapters":[{"title":"A","start":1},{"title":"B","start":2},{"title":"C","start":3},{"title":"D","start":4}]})",
         R"({"title":"Hi","points":["a","b"],"level":3,"music":false,"chapters":[{"title":"A","start":1},{"title":"B","start":2},{"title":"C","start":3}]})"},
        {"integer written 3.0 accepted",
         R"({"title":"Hi","points":["a"],"level":3.0,"music":false,"chapters":[]})", goodOut},
        {"integer with a fraction", R"({"title":"Hi","points":[],"level":2.5,"music":false,"chapters":[]})",
         std::nullopt},
        {"integer out of its range", R"({"title":"Hi","points":[],"level":11,"music":false,"chapters":[]})",
         std::nullopt},
        {"1e308 is no integer", R"({"title":"Hi","points":[],"level":1e308,"music":false,"chapters":[]})",
         std::nullopt},
        {"10,000 levels of nesting", deep, std::nullopt},
        {"bytes that are not UTF-8",
         "{\"title\":\"\xff\xfe\",\"points\":[],\"level\":1,\"music\":false,\"chapters\":[]}", std::nullopt},
        {"empty content", "", std::nullopt},
        {"white space only", " \n ", std::nullopt},
        {"not JSON", "Sure! Here are your notes.", std::nullopt},
        {"an array, not an object", "[1,2]", std::nullopt},
        {"unclosed think block", "<think>" + good, std::nullopt},
    };
    const GuidedType type = notesType();
    for (const auto& c : cases) {
        if (c.expected) {
            // A ModelError here becomes a named failure, so the loop still runs the remaining
            // cases.
            try {
                EXPECT_EQ(type.check(ModelAnswer::parse(c.content)).dump(), *c.expected) << c.name;
            } catch (const ModelError& e) {
                ADD_FAILURE() << c.name << ": " << e.what();
            }
        } else {
            // A case meant to fail that yields a value is reported with the text it passed as.
            try {
                const auto checked = type.check(ModelAnswer::parse(c.content));
                ADD_FAILURE() << c.name << " passed as " << checked.dump();
            } catch (const ModelError& e) {
                // Unparsable text and a wrong field alike must give this kind and this message.
                EXPECT_EQ(e.kind(), ModelError::Kind::badAnswer) << c.name;
                EXPECT_STREQ(e.what(), "its answer didn't match the expected form.") << c.name;
            }
        }
    }
}

// content takes the first choice's message content from a chat reply body. A missing or empty
// choices list, null content, an error body or text that is not JSON each throw ModelError.
TEST(ModelAnswer, ContentOfTheReplyBody) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> content;
    };
    // A think block at the very start is removed along with the white space after it. One cut off
    // before its closing tag leaves an empty string, and a tag anywhere later stays as text.
    const Case cases[] = {
        {"the first choice's content",
         R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", "one"},
        {"no choices", R"({"object":"chat.completion"})", std::nullopt},
        {"empty choices", R"({"choices":[]})", std::nullopt},
        {"content null", R"({"choices":[{"message":{"role":"assistant","content":null}}]})", std::nullopt},
        {"an error body", R"({"error":{"message":"boom"}})", std::nullopt},
        {"not JSON", "<html>oops</html>", std::nullopt},
        // A reasoning model's thoughts come first, in plain answers as in structured ones.
        {"thinking first",
         R"({"choices":[{"message":{"content":"<think>\nShort.\n</think>\n\nIt is quiet."}}]})",
         "It is quiet."},
        {"thinking cut off by the token cap",
         R"({"choices":[{"message":{"content":"<think>\nThe user wants one sentence, so"}}]})", ""},
        {"a think tag later in the text", R"({"choices":[{"message":{"content":"Say <think> aloud."}}]})",
         "Say <think> aloud."},
    };
    for (const auto& c : cases) {
        if (c.content) {
            EXPECT_EQ(ModelAnswer::content(c.body), *c.content) << c.name;
        } else {
            EXPECT_THROW(ModelAnswer::content(c.body), ModelError) << c.name;
        }
    }
}

} // namespace
