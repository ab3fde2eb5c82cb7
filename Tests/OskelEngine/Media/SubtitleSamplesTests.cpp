/*
 * Checks how SubtitleSamples turns caption cues into tx3g timed-text samples: the fixed sample
 * description, each sample's two-byte length prefix and its cut at 65535 bytes, the gap-free
 * tiling of a track from zero to its duration, and the mapping of language tags to ISO and
 * QuickTime codes. The helpers textOf and pieces strip the length prefix, so cases compare plain
 * (start, end, text) triples, and pieces also checks each prefix against the byte count. The last
 * test feeds the samples to SampleQueue and reads them back in order.
 */
#include "Media/SubtitleSamples.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace oskel;

namespace {

// Skips the two length bytes. Every sample carries them, even an empty one, which is {0, 0}.
std::string textOf(const TimedTextSample& sample) {
    return std::string(sample.bytes.begin() + 2, sample.bytes.end());
}

struct Piece {
    double start, end;
    std::string text;
    bool operator==(const Piece&) const = default;
};

std::vector<Piece> pieces(const std::vector<TimedTextSample>& samples) {
    std::vector<Piece> result;
    for (const auto& s : samples) {
        // The prefix is big-endian; `<<` binds tighter than `|`, so this is (b0 << 8) | b1. For
        // {0, 3, 'H', 0xC3, 0xA9} the prefix is 3, so the size must be 5.
        EXPECT_EQ(s.bytes.size(), 2 + (std::size_t(s.bytes[0]) << 8 | s.bytes[1]));
        result.push_back({s.start, s.end, textOf(s)});
    }
    return result;
}

} // namespace

TEST(SubtitleSamples, FormatDescriptionIsATx3gEntryWithCentredBottomWhiteSansSerif) {
    auto d = SubtitleSamples::formatDescription();
    std::vector<std::uint8_t> expected = {
        0,    0,    0,    0,                                // display flags
        1,    0xFF,                                         // centred, bottom
        0,    0,    0,    0,                                // transparent background
        0,    0,    0,    0,    0,   0,   0,   0,           // default text box
        0,    0,    0,    0,    0,   1,   0,   18,          // style: chars 0...0, font 1, plain, 18 pt
        0xFF, 0xFF, 0xFF, 0xFF,                             // opaque white
        0,    0,    0,    23,   'f', 't', 'a', 'b', 0,   1, // font table, one entry
        0,    1,    10,                                     // font 1, name of 10 bytes
        'S',  'a',  'n',  's',  '-', 'S', 'e', 'r', 'i', 'f'};
    // Compared byte for byte, so any change to alignment, colour, font size or the font table
    // shows here.
    EXPECT_EQ(d, expected);
}

TEST(SubtitleSamples, SampleBytesCarryTheLengthAndAreCutAt65535Bytes) {
    auto sample = SubtitleSamples::sample("Hé", 1.25, 2.5);
    EXPECT_EQ(sample.bytes, (std::vector<std::uint8_t>{0, 3, 'H', 0xC3, 0xA9}));
    // 1.25 s giving 750 ticks means 600 ticks per second; the duration 2.5 − 1.25 = 1.25 s is also
    // 750.
    EXPECT_EQ(sample.startTick(), 750);
    EXPECT_EQ(sample.durationTicks(), 750);
    EXPECT_EQ(SubtitleSamples::sample("", 0, 1).bytes, (std::vector<std::uint8_t>{0, 0}));

    std::string longText(70000, 'x');
    // Text bytes 0 to 65534 are exactly 65535 bytes, so finding 'y' last proves the cut keeps the
    // first 65535 bytes and no more.
    longText[65534] = 'y';
    auto cut = SubtitleSamples::sample(longText, 0, 1);
    ASSERT_EQ(cut.bytes.size(), 2u + 65535u);
    // 65535 is 0xFFFF, so both prefix bytes are 0xFF.
    EXPECT_EQ(cut.bytes[0], 0xFF);
    EXPECT_EQ(cut.bytes[1], 0xFF);
    EXPECT_EQ(cut.bytes.back(), 'y');
}

TEST(SubtitleSamples, SamplesCoverTheTrackWithoutGapsOrOverlaps) {
    std::vector<CaptionCue> ab = {{1, 2, "A"}, {1.5, 3, "B"}};
    struct Case {
        const char* name;
        std::vector<CaptionCue> cues;
        double offset, duration;
        std::vector<Piece> expected;
    };
    // Gaps become empty-text pieces. An overlapping cue starts where the earlier one ends: in ab,
    // B moves from 1.5 to 2. The offset shifts every cue: A at 1–2 becomes 1.5–2.5.
    std::vector<Case> cases = {
        {"no cues", {}, 0, 10, {{0, 10, ""}}},
        {"nothing at all", {}, 0, 0, {}},
        {"overlap shortens the later cue", ab, 0, 5, {{0, 1, ""}, {1, 2, "A"}, {2, 3, "B"}, {3, 5, ""}}},
        {"offset", ab, 0.5, 5, {{0, 1.5, ""}, {1.5, 2.5, "A"}, {2.5, 3.5, "B"}, {3.5, 5, ""}}},
        {"cue past the end is cut or dropped", {{4, 7, "C"}, {6, 7, "D"}}, 0, 5, {{0, 4, ""}, {4, 5, "C"}}},
        {"cue at zero has no lead", {{0, 1, "E"}}, 0, 2, {{0, 1, "E"}, {1, 2, ""}}},
        {"cue wholly before the cursor is dropped", {{0, 3, "F"}, {1, 2, "G"}}, 0, 3, {{0, 3, "F"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto samples = SubtitleSamples::samples(c.cues, c.offset, c.duration);
        EXPECT_EQ(pieces(samples), c.expected);
        // Checks adjacency in integer ticks as well as in doubles, so no rounding leaves a
        // one-tick gap or overlap.
        for (std::size_t i = 1; i < samples.size(); ++i)
            EXPECT_EQ(samples[i - 1].startTick() + samples[i - 1].durationTicks(), samples[i].startTick());
    }
}

TEST(SubtitleSamples, LanguageCodes) {
    struct Case {
        const char* tag;
        std::optional<std::string> iso, quickTime;
    };
    // The region part after '-' or '_' is ignored, and letter case does not matter (FR-ca).
    // Norwegian Bokmål is "nob" in ISO but "nor" in QuickTime. An unknown or empty tag gives no
    // code, and a trailing '-' still reads as "en".
    std::vector<Case> cases = {
        {"en-US", "eng", "eng"},
        {"nb", "nob", "nor"},
        {"zh-Hans", "zho", "chi"},
        {"de_DE", "deu", "ger"},
        {"nl", "nld", "dut"},
        {"sv-SE", "swe", "sve"},
        {"el", "ell", "gre"},
        {"FR-ca", "fra", "fra"},
        {"vi", "vie", "vie"},
        {"xx", {}, {}},
        {"", {}, {}},
        {"en-", "eng", "eng"},
        {"tlh", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(SubtitleSamples::isoLanguageCode(c.tag), c.iso);
        EXPECT_EQ(SubtitleSamples::quickTimeLanguageCode(c.tag), c.quickTime);
    }
}

TEST(SubtitleSamples, QueueHandsOutEachSampleOnceInOrder) {
    // One cue at 1–2 in a 3 s track gives three samples: empty 0–1, "A" 1–2 and empty 2–3. After
    // the third sample, next and peekStart are both empty.
    SampleQueue queue(SubtitleSamples::samples(std::vector<CaptionCue>{{1, 2, "A"}}, 0, 3));
    EXPECT_EQ(queue.peekStart(), 0.0);
    EXPECT_EQ(queue.next()->start, 0.0);
    EXPECT_EQ(textOf(*queue.next()), "A");
    EXPECT_EQ(queue.peekStart(), 2.0);
    EXPECT_EQ(queue.next()->end, 3.0);
    EXPECT_FALSE(queue.next());
    EXPECT_FALSE(queue.peekStart());
}
