#include "SpeechDecoder.hpp"

#include <cstdint>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::speech;

TEST(SpeechDecoder, KeepsWordsDropsFillersAndAlternateMarks) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"hello", "hello"},
        {"been(2)", "been"},
        {"to(3)", "to"},
        {"<s>", std::nullopt},
        {"</s>", std::nullopt},
        {"<sil>", std::nullopt},
        {"[NOISE]", std::nullopt},
        {"[SPEECH]", std::nullopt},
        {"+um+", std::nullopt},
        {"don't", "don't"},
        {"s.", "s."},
        {"a(b)", "a(b)"},
        {"(2)", "(2)"},
        {"x()", "x()"},
        {"", std::nullopt},
    };
    for (const auto& [token, word] : cases)
        EXPECT_EQ(wordText(token), word) << token;
}

TEST(SpeechDecoder, PunctuatesAtLongPausesAndTheEnd) {
    std::vector<TranscriptWord> words{{"he", 0.2, 0.4},   {"was", 0.45, 0.7}, {"here", 0.7, 1.0},
                                      {"then", 1.5, 1.8}, {"'tis", 2.5, 2.7}, {"i", 2.8, 2.9},
                                      {"s.", 3.5, 3.6}};
    punctuate(words, 0.5);
    std::vector<std::string> texts;
    for (const auto& w : words)
        texts.push_back(w.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"He", "was", "here.", "Then.", "'Tis", "i.", "S."}));
    EXPECT_EQ(words[0].start, 0.2); // times untouched

    std::vector<TranscriptWord> one{{"yes", 0, 1}};
    punctuate(one);
    EXPECT_EQ(one[0].text, "Yes.");
    std::vector<TranscriptWord> none;
    punctuate(none);
}

namespace {

// A stand-in for speech: bursts of loud noise with a quiet gap of `gap` samples every `period`.
float soundAt(std::uint64_t i, std::uint64_t period, std::uint64_t gap) {
    std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    const float noise = float(x & 0xFFFF) / 65536.0f - 0.5f;
    return (i % period) < period - gap ? noise : noise * 1e-3f;
}

} // namespace

TEST(SpeechDecoder, CutsAtTheQuietestStretchAfterEightSeconds) {
    std::vector<float> window(maxChunk + 5000);
    for (std::size_t i = 0; i < window.size(); ++i)
        window[i] = soundAt(i, 1'000'000, 0);
    // A quiet stretch at 5 s (too early), one at 12 s and a quieter one at 15 s.
    for (std::size_t i = 5 * 16000; i < 5 * 16000 + 8000; ++i)
        window[i] = 0;
    for (std::size_t i = 12 * 16000; i < 12 * 16000 + 8000; ++i)
        window[i] *= 0.01f;
    for (std::size_t i = 15 * 16000; i < 15 * 16000 + 8000; ++i)
        window[i] *= 0.001f;
    const std::size_t cut = quietCut(std::span(window).first(maxChunk));
    EXPECT_EQ(cut % frameLength, 0u);
    EXPECT_GE(cut, 15 * 16000 + 1600u);
    EXPECT_LE(cut, 15 * 16000 + 8000 - 1600u);

    // All equally quiet: the latest cut whose stretch still lies inside the window.
    std::vector<float> silence(maxChunk, 0.0f);
    EXPECT_EQ(quietCut(silence), maxChunk - quietStretchFrames / 2 * frameLength);
    EXPECT_EQ(quietCut(std::span(silence).first(1000)), 1000u);
}

// Two hours of sound pass through a buffer of one chunk: chunks follow each other without gap or
// overlap, none is longer than 20 s, and each ends in one of the quiet gaps.
TEST(SpeechDecoder, StreamsTwoHoursInBoundedChunks) {
    const std::uint64_t total = 2ull * 3600 * 16000 + 1234;
    const std::uint64_t period = 13 * 16000 + 777, gap = 8000;
    std::uint64_t produced = 0;
    ChunkStream chunks([&](std::span<float> into) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), total - produced));
        for (std::size_t i = 0; i < n; ++i)
            into[i] = soundAt(produced + i, period, gap);
        produced += n;
        return n;
    });
    std::uint64_t next = 0, count = 0;
    for (auto chunk = chunks.next(); !chunk.empty(); chunk = chunks.next()) {
        ASSERT_EQ(chunks.offset(), next);
        ASSERT_LE(chunk.size(), maxChunk);
        ASSERT_EQ(chunk.front(), soundAt(next, period, gap));
        next += chunk.size();
        ++count;
        if (next < total) {
            const std::uint64_t inPeriod = next % period;
            EXPECT_GE(inPeriod, period - gap) << "cut outside a pause at " << next;
        }
        ASSERT_EQ(chunks.capacity(), maxChunk);
    }
    EXPECT_EQ(next, total);
    EXPECT_GT(count, total / maxChunk);
}
