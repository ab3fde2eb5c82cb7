/*
 * Covers preference values, the in-memory store and bookmarks. A PrefValue holds a boolean, a
 * 64-bit integer, a double, text or bytes. It keeps these kinds apart in equality and in its typed
 * getters, while userDefaultsBool reads any of them as a boolean. Bookmark::make keeps a path's
 * bytes exactly. resolve returns a path only for bytes that form an absolute path, and nullopt for
 * anything else.
 */
#include "Files/Bookmark.hpp"
#include "Files/PrefStore.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <random>

using namespace oskel;
namespace fs = std::filesystem;

TEST(PrefValue, UserDefaultsBooleanReading) {
    struct Case {
        PrefValue value;
        bool expected;
    };
    // Numbers are true when non-zero, and NaN counts as true. Text is true or false for the exact
    // words, in any case. Otherwise text is read as a leading integer after blanks and a sign, so
    // "0x10" reads 0 and an overflowing number reads true. Bytes are always false.
    const Case cases[] = {
        {true, true},
        {false, false},
        {std::int64_t{0}, false},
        {std::int64_t{-3}, true},
        {0.0, false},
        {0.25, true},
        {std::numeric_limits<double>::quiet_NaN(), true},
        {"true", true},
        {"TRUE", true},
        {"Yes", true},
        {"false", false},
        {"fAlSe", false},
        {"NO", false},
        {"1", true},
        {"0", false},
        {"  42 apples", true},
        {"-7", true},
        {"+0", false},
        {"000", false},
        {"0x10", false},
        {"", false},
        {"maybe", false},
        {"y", false},
        {" true", false}, // only the exact words; a blank makes it text without a leading integer
        {"99999999999999999999999", true},
        {PrefBytes{'1'}, false},
        {PrefBytes{}, false},
    };
    for (const auto& c : cases) {
        // Traces the variant's kind index rather than the value itself.
        SCOPED_TRACE(testing::PrintToString(c.value.variant().index()));
        EXPECT_EQ(c.value.userDefaultsBool(), c.expected);
    }
}

TEST(PrefValue, KindsStayApart) {
    const PrefValue yes(true);
    const PrefValue word("false");
    EXPECT_EQ(yes.boolean(), true);
    EXPECT_EQ(yes.text(), std::nullopt);
    EXPECT_EQ(word.text(), "false");
    EXPECT_EQ(word.boolean(), std::nullopt);
    // Equality compares the kind as well as the number, so 1, true and 1.0 all differ.
    EXPECT_NE(PrefValue(1), PrefValue(true));
    EXPECT_NE(PrefValue(1), PrefValue(1.0));
    // Either kind of number reads as a number; only an integer as an integer.
    EXPECT_EQ(PrefValue(3).number(), 3.0);
    EXPECT_EQ(PrefValue(2.5).integer(), std::nullopt);
}

// A second set replaces the first value. Removing a key that was never set does nothing. After the
// removal, values() is empty.
TEST(MemoryPrefStore, SetGetRemove) {
    MemoryPrefStore store;
    EXPECT_FALSE(store.contains("Vantor.general.startPage.v1"));
    store.set("Vantor.general.startPage.v1", "compare");
    store.set("Vantor.general.startPage.v1", "batch");
    EXPECT_EQ(store.get("Vantor.general.startPage.v1"), PrefValue("batch"));
    store.remove("Vantor.general.startPage.v1");
    store.remove("Vantor.never.set");
    EXPECT_TRUE(store.values().empty());
}

TEST(Bookmark, PathsRoundTripWhateverTheirLetters) {
    const char* names[] = {"/tmp/with space.wav", "/tmp/hash#1.wav",    "/tmp/100%.wav",      "/tmp/why?.wav",
                           "/tmp/Café déjà.m4a",  "/tmp/录音 会议.mp3", "/tmp/line\nfeed.wav"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto bookmark = Bookmark::make(name);
        // The bookmark is the path's own bytes, with nothing added and nothing escaped.
        EXPECT_EQ(std::string(bookmark.begin(), bookmark.end()), name);
        EXPECT_EQ(Bookmark::resolve(bookmark), fs::path(name));
    }
    // A relative path is made absolute against the current folder.
    EXPECT_EQ(Bookmark::resolve(Bookmark::make("take.wav")), fs::current_path() / "take.wav");
}

TEST(Bookmark, ForeignBytesDoNotResolve) {
    auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    // Relative text, URLs, file URLs, an embedded NUL and a bookmark header in another format all
    // fail to resolve.
    const std::vector<std::uint8_t> cases[] = {
        {},
        bytes("relative/take.wav"),
        bytes("http://example.com/take.wav"),
        bytes("data:audio/wav;base64,AAAA"),
        bytes("file:///tmp/take.wav"),
        bytes(std::string_view("/tmp/a\0b.wav", 12)),
        bytes(std::string_view("book\0\0\0\0mark", 12)), // how a Mac bookmark begins
    };
    for (const auto& bookmark : cases)
        EXPECT_EQ(Bookmark::resolve(bookmark), std::nullopt) << std::string(bookmark.begin(), bookmark.end());

    // Random bytes (a Mac bookmark copied over) resolve only if they happen to look like an absolute path.
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        // Lengths from 1 to 64 bytes, so the first byte always exists.
        std::vector<std::uint8_t> noise(1 + random() % 64);
        for (auto& b : noise)
            b = static_cast<std::uint8_t>(random());
        // Replacing a leading '/' means none of the noise can begin like an absolute path, so
        // every case must fail.
        if (noise[0] == '/') noise[0] = 'b';
        EXPECT_EQ(Bookmark::resolve(noise), std::nullopt);
    }
}
