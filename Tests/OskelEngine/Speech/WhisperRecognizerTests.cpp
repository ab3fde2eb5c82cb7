// The Whisper recogniser against the reference vectors that ship with the model (Vendor/speech/vectors, made
// by another runtime) and against real read speech with known texts (pocketsphinx-testdata's LibriVox clips).

#include "Engines/FftwTransform.hpp"
#include "Sound/Resample.hpp"
#include "Speech/WhisperParts.hpp"
#include "Speech/WhisperRecognizer.hpp"
#include "SpeechScore.hpp"
#include "TestSupport.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

using namespace oskel;
namespace fs = std::filesystem;

namespace {

const fs::path vectors = test::sourceDir() / "Vendor" / "speech" / "vectors";
using test::editDistance;
using test::librivox::clipPrefix;
using test::librivox::references;
const std::vector<std::string> clipNumbers = {"0870", "0880", "0890", "0920", "0930"};

std::vector<float> vectorFile(const std::string& name) {
    std::ifstream in(vectors / name, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

double maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, double(std::abs(a[i] - b[i])));
    return worst;
}

// A clip at 16 kHz through the application's own resampler, as recognition gets it.
std::vector<float> clip16k(const std::string& number) {
    return Resample::toSixteenKilohertz(
        test::readWithSox(test::librivox::folder / (clipPrefix + number + ".wav")));
}

// Lower case, punctuation gone; "Mr." reads as the reference's "mister".
std::vector<std::string> plainWordsOf(const std::vector<TranscriptWord>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) {
        std::string s;
        // Hyphens part words, as the references write them ("ill disposed").
        for (unsigned char c : w.text + "-") {
            if (std::isalnum(c) || c == '\'' || c >= 0x80) s += static_cast<char>(std::tolower(c));
            if (c != '-') continue;
            if (s == "mr") s = "mister";
            if (s == "mrs") s = "missus";
            if (!s.empty()) out.push_back(s);
            s.clear();
        }
    }
    return out;
}

std::shared_ptr<const whisper::Model> speechModel() {
    static const auto m = whisper::loadModel(*whisper::modelArchive());
    return m;
}

TEST(WhisperFrontEnd, MelFiltersAndFeaturesMatchTheReference) {
    EXPECT_LE(maxAbsDifference(whisper::melFilters(), vectorFile("mel_filters_80x201.f32")), 1e-7);
    // The clip padded to 30 s by the caller or by the front end gives the same features.
    const auto pcm = vectorFile("librivox-0870.pcm16k.f32");
    const auto reference = vectorFile("librivox-0870.logmel.f32");
    const auto full = whisper::logMel(pcm);
    ASSERT_EQ(full.size(), reference.size());
    EXPECT_LE(maxAbsDifference(full, reference), 1e-5);
    EXPECT_LE(maxAbsDifference(whisper::logMel(std::span(pcm).first(113600)), reference), 1e-5);
    // Silence: every feature at the floor, -1.5.
    const auto silent = whisper::logMel(std::vector<float>(160000, 0.0f));
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == -1.5f; }));
}

// The features written out: every frame through the transform, every filter over every bin.
std::vector<float> logMelWrittenOut(std::span<const float> samples) {
    using namespace whisper;
    constexpr std::size_t bins = fftLength / 2 + 1, half = fftLength / 2;
    const auto filters = melFilters();
    std::vector<float> padded(windowSamples + fftLength, 0.0f);
    const std::size_t n = std::min(samples.size(), windowSamples);
    std::copy_n(samples.begin(), n, padded.begin() + half);
    auto at = [&](std::size_t i) { return i < n ? samples[i] : 0.0f; };
    for (std::size_t i = 0; i < half; ++i) {
        padded[i] = at(half - i);
        padded[half + windowSamples + i] = at(windowSamples - 2 - i);
    }
    FftwTransform fft(static_cast<int>(fftLength));
    std::vector<double> mel(melBins * melFrames), power(bins);
    for (std::size_t t = 0; t < melFrames; ++t) {
        for (std::size_t i = 0; i < fftLength; ++i)
            fft.time()[i] =
                padded[t * hopLength + i] *
                static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(fftLength)));
        fft.forward();
        for (std::size_t k = 0; k < bins; ++k)
            power[k] = std::norm(std::complex<double>(fft.spectrum()[k]));
        for (std::size_t m = 0; m < melBins; ++m) {
            double sum = 0;
            for (std::size_t k = 0; k < bins; ++k)
                sum += filters[m * bins + k] * power[k];
            mel[m * melFrames + t] = std::log10(std::max(sum, 1e-10));
        }
    }
    const double floor = *std::max_element(mel.begin(), mel.end()) - 8;
    std::vector<float> out(mel.size());
    for (std::size_t i = 0; i < mel.size(); ++i)
        out[i] = static_cast<float>((std::max(mel[i], floor) + 4) / 4);
    return out;
}

// Silent frames and the bins a filter doesn't weigh are skipped, and the features stay the same to the bit:
// a short clip, sound after a silent start, a silent gap, single samples, and sound to the window's end.
TEST(WhisperFrontEnd, SkippedSilenceAndEmptyBinsLeaveTheFeaturesAsComputedInFull) {
    const auto pcm = vectorFile("librivox-0870.pcm16k.f32");
    std::vector<std::vector<float>> clips;
    clips.emplace_back(pcm.begin(), pcm.begin() + 48000);
    std::vector<float> late(80000, 0.0f);
    std::copy_n(pcm.begin(), 32000, late.begin() + 40000);
    clips.push_back(late);
    std::vector<float> gap(pcm.begin(), pcm.begin() + 96000);
    std::fill(gap.begin() + 20000, gap.begin() + 60000, 0.0f);
    clips.push_back(gap);
    // One sample, the first or the last of a frame (they sit 200 samples into the padded window).
    for (const std::size_t at : {std::size_t{7800}, std::size_t{8199}}) {
        std::vector<float> one(16000, 0.0f);
        one[at] = 0.25f;
        clips.push_back(one);
    }
    std::vector<float> whole(whisper::windowSamples + 100);
    for (std::size_t i = 0; i < whole.size(); ++i)
        whole[i] = pcm[i % pcm.size()];
    clips.push_back(whole);
    for (std::size_t c = 0; c < clips.size(); ++c) {
        const auto got = whisper::logMel(clips[c]);
        const auto want = logMelWrittenOut(clips[c]);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << "clip " << c;
    }
}

TEST(WhisperAlignment, MedianFilterAndWarpingGiveTheReferenceWordTimes) {
    // The reference's alignment rows through our normalisation, filter and warping.
    const auto attention = vectorFile("librivox-0870.xattn_dtw_alignheads.f32"); // [8][28][1500]
    const auto reference = vectorFile("librivox-0870.dtw_matrix.f32");           // [28][355]
    constexpr std::size_t rows = 28, frames = 355;
    std::vector<double> matrix(rows * frames, 0.0);
    for (std::size_t h = 0; h < 8; ++h) {
        std::vector<double> one(rows * frames);
        for (std::size_t f = 0; f < frames; ++f) {
            double mean = 0, var = 0;
            for (std::size_t r = 0; r < rows; ++r)
                mean += attention[(h * rows + r) * 1500 + f];
            mean /= rows;
            for (std::size_t r = 0; r < rows; ++r)
                var += std::pow(attention[(h * rows + r) * 1500 + f] - mean, 2);
            const double sd = std::sqrt(var / rows);
            for (std::size_t r = 0; r < rows; ++r)
                one[r * frames + f] = (attention[(h * rows + r) * 1500 + f] - mean) / (sd == 0 ? 1 : sd);
        }
        for (std::size_t r = 0; r < rows; ++r) {
            whisper::medianFilter(std::span(one).subspan(r * frames, frames), 7);
            for (std::size_t f = 0; f < frames; ++f)
                matrix[r * frames + f] += one[r * frames + f] / 8;
        }
    }
    double worst = 0;
    for (std::size_t i = 0; i < matrix.size(); ++i)
        worst = std::max(worst, std::abs(matrix[i] - reference[i]));
    EXPECT_LE(worst, 1e-5);

    const auto jumps = whisper::dtwJumps(matrix, rows, frames);
    const auto words = nlohmann::json::parse(std::ifstream(vectors / "librivox-0870.words.json")).at("words");
    std::size_t token = 0;
    for (const auto& w : words) {
        SCOPED_TRACE(w.at("word").get<std::string>());
        EXPECT_NEAR(jumps[token] * 0.02, w.at("start").get<double>(), 1e-9);
        token += w.at("tokens").size();
        EXPECT_NEAR(jumps[token] * 0.02, w.at("end").get<double>(), 1e-9);
    }
}

TEST(WhisperAlignment, MedianFilterReflectsAtTheEdges) {
    std::vector<double> row = {5, 1, 2, 3, 9};
    whisper::medianFilter(row, 3);
    // Edges: [1, 5, 1] → 1 and [3, 9, 3] → 3.
    EXPECT_EQ(row, (std::vector<double>{1, 2, 2, 3, 3}));
}

TEST(WhisperVocabulary, EncodesAndDecodesText) {
    const auto& v = speechModel()->vocabulary;
    EXPECT_EQ(v.languageToken("en"), 50259);
    EXPECT_EQ(v.languageToken("de"), 50261);
    EXPECT_EQ(v.languageToken("xx"), std::nullopt);
    // The reference decode's tokens read back as its text.
    const std::vector<std::int64_t> tokens = {400, 2221, 13, 2619, 23453, 6092, 632};
    EXPECT_EQ(whisper::detokenize(v, tokens), " And Mr. John Dashwood had");
    EXPECT_EQ(whisper::detokenize(
                  v, v.encode(" Umm, let me think like, hmm... Okay, here's what I'm, like, thinking.")),
              " Umm, let me think like, hmm... Okay, here's what I'm, like, thinking.");
    EXPECT_EQ(v.encode(" And Mr. John"), (std::vector<std::int64_t>{400, 2221, 13, 2619}));
}

// Byte-pair encoding written out: every merge by its rank, the lowest first, until none applies.
std::vector<std::int64_t> encodeWithEveryMerge(const whisper::Vocabulary& v, const std::string& text) {
    std::map<std::pair<std::string, std::string>, std::size_t> rank;
    for (std::size_t i = 0; i < v.merges.size(); ++i)
        rank.emplace(v.merges[i], i);
    std::map<std::string, std::int64_t> ids(v.pieces.begin(), v.pieces.end());
    // A byte's symbol is the piece the vocabulary reads back as that byte alone.
    std::map<unsigned char, std::string> symbolOf;
    for (const auto& [piece, id] : v.pieces)
        if (const auto& bytes = v.texts[static_cast<std::size_t>(id)]; bytes.size() == 1)
            symbolOf.emplace(static_cast<unsigned char>(bytes[0]), piece);
    const auto kind = [](unsigned char c) {
        return std::isalpha(c) || c >= 0x80 || c == '\'' ? 0 : std::isdigit(c) ? 1 : c == ' ' ? 3 : 2;
    };
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i + (text[i] == ' ' && i + 1 < text.size() ? 1 : 0);
        const int k = kind(static_cast<unsigned char>(text[j++]));
        while (j < text.size() && k != 3 && kind(static_cast<unsigned char>(text[j])) == k)
            ++j;
        std::vector<std::string> symbols;
        for (std::size_t b = i; b < j; ++b)
            symbols.push_back(symbolOf.at(static_cast<unsigned char>(text[b])));
        i = j;
        for (;;) {
            std::size_t best = v.merges.size(), at = 0;
            for (std::size_t s = 0; s + 1 < symbols.size(); ++s)
                if (const auto it = rank.find({symbols[s], symbols[s + 1]});
                    it != rank.end() && it->second < best)
                    best = it->second, at = s;
            if (best == v.merges.size()) break;
            symbols[at] += symbols[at + 1];
            symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        }
        for (const auto& symbol : symbols)
            if (const auto it = ids.find(symbol); it != ids.end()) out.push_back(it->second);
    }
    return out;
}

// The prompt's encoding looks only at the merges its words can use: the same tokens as with every merge, for
// punctuation, digits, repeated words, letters beyond ASCII and runs of spaces.
TEST(WhisperVocabulary, EncodingMatchesEveryMergeInRankOrder) {
    const auto& v = speechModel()->vocabulary;
    ASSERT_EQ(v.pieces.size(), static_cast<std::size_t>(whisper::endOfText));
    ASSERT_TRUE(std::is_sorted(v.pieces.begin(), v.pieces.end()));
    for (const auto& [piece, id] : v.pieces)
        ASSERT_EQ(v.texts[static_cast<std::size_t>(id)], whisper::parts::pieceBytes(piece)) << piece;
    EXPECT_EQ(v.texts[400], " And");
    EXPECT_GT(v.merges.size(), 40000u);
    for (const std::string text :
         {" Umm, let me think like, hmm... Okay, here's what I'm, like, thinking.", " And Mr. John",
          " 1,234 apples cost $56.78 in 2024!", " banana banana bananas", " Café déjà vu — naïve señor",
          " 日本語のテキスト", "  two  spaces", "x", " ", "", " (quoted) \"words\" & signs; [more]?"}) {
        SCOPED_TRACE(text);
        const auto tokens = v.encode(text);
        EXPECT_EQ(tokens, encodeWithEveryMerge(v, text));
        EXPECT_EQ(whisper::detokenize(v, tokens), text);
    }
}

TEST(WhisperRecognizer, OneClipGivesItsWordsWithTheReferenceTimes) {
    ASSERT_TRUE(fs::exists(test::librivox::folder)) << "pocketsphinx-testdata is not installed";
    whisper::Recognizer recognizer(speechModel(), {});
    const auto pcm = vectorFile("librivox-0870.pcm16k.f32");
    const auto words = recognizer.recognize(std::span(pcm).first(113600));
    const auto reference =
        nlohmann::json::parse(std::ifstream(vectors / "librivox-0870.words.json")).at("words");
    // The reference aligned an untimed decoding through another encoder; ours aligns the timestamped one
    // ("prudently" splits into other tokens), which moves a few boundaries by up to 0.08 s.
    ASSERT_EQ(words.size(), reference.size());
    EXPECT_NEAR(words.front().start, test::energyOnset(std::span(pcm).first(113600), whisper::sampleRate),
                0.1);
    for (std::size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(words[i].text);
        EXPECT_EQ(words[i].text, reference[i].at("word").get<std::string>());
        // The outer edges move off the quiet lead-in and tail the alignment gives the first and last word.
        if (i > 0) {
            EXPECT_NEAR(words[i].start, reference[i].at("start").get<double>(), 0.1);
        }
        if (i + 1 < words.size()) {
            EXPECT_NEAR(words[i].end, reference[i].at("end").get<double>(), 0.1);
        }
        ASSERT_TRUE(words[i].confidence);
        EXPECT_GT(*words[i].confidence, 0.3);
    }
}

// Word error rate over the five clips, clean and with white noise 16 dB below the speech.
TEST(WhisperRecognizer, WordErrorRateOnTheLibriVoxClips) {
    ASSERT_TRUE(fs::exists(test::librivox::folder)) << "pocketsphinx-testdata is not installed";
    const auto known = references();
    whisper::Recognizer recognizer(speechModel(), {});
    std::mt19937 random(7);
    for (const double snr : {std::numeric_limits<double>::infinity(), 16.0}) {
        std::size_t errors = 0, total = 0;
        for (const auto& number : clipNumbers) {
            auto samples = clip16k(number);
            if (std::isfinite(snr)) {
                double power = 0;
                for (float x : samples)
                    power += double(x) * x;
                power /= double(samples.size());
                std::normal_distribution<float> noise(0.0f, float(std::sqrt(power / std::pow(10, snr / 10))));
                for (auto& x : samples)
                    x += noise(random);
            }
            const auto heard = plainWordsOf(recognizer.recognize(samples));
            const auto& want = known.at(number);
            const auto e = editDistance(heard, want);
            errors += e, total += want.size();
            std::string text;
            for (const auto& w : heard)
                text += w + " ";
            std::printf("snr %.0f clip %s: %zu errors of %zu: %s\n", snr, number.c_str(), e, want.size(),
                        text.c_str());
        }
        const double rate = double(errors) / double(total);
        std::printf("snr %.0f: WER %.3f\n", snr, rate);
        EXPECT_LE(rate, std::isfinite(snr) ? 0.10 : 0.05);
    }
}

// The five clips joined with 0.7 s pauses, three times over (about 85 s): several windows, each starting
// where the last one's last complete segment ended.
TEST(WhisperRecognizer, LongRecordingsMoveThroughWindowsWithoutLosingOrRepeatingWords) {
    ASSERT_TRUE(fs::exists(test::librivox::folder)) << "pocketsphinx-testdata is not installed";
    const auto known = references();
    std::vector<float> joined;
    std::vector<std::string> want;
    std::vector<double> starts;
    for (int round = 0; round < 3; ++round)
        for (const auto& number : clipNumbers) {
            const auto samples = clip16k(number);
            starts.push_back(double(joined.size()) / whisper::sampleRate +
                             test::energyOnset(samples, whisper::sampleRate));
            joined.insert(joined.end(), samples.begin(), samples.end());
            joined.insert(joined.end(), std::size_t(0.7 * whisper::sampleRate), 0.0f);
            want.insert(want.end(), known.at(number).begin(), known.at(number).end());
        }
    whisper::Recognizer recognizer(speechModel(), {});
    std::vector<double> shares;
    const auto words = recognizer.recognize(joined, {}, [&](double share) { shares.push_back(share); });
    const auto heard = plainWordsOf(words);
    const double rate = double(editDistance(heard, want)) / double(want.size());
    std::printf("joined %.1f s: WER %.3f in %zu windows\n", double(joined.size()) / whisper::sampleRate, rate,
                shares.size());
    EXPECT_LE(rate, 0.06);
    EXPECT_GE(shares.size(), 3u);
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_EQ(shares.back(), 1.0);
    for (std::size_t i = 1; i < words.size(); ++i) {
        EXPECT_GE(words[i].start, words[i - 1].end) << words[i].text;
        EXPECT_GE(words[i].end, words[i].start) << words[i].text;
    }
    EXPECT_LE(words.back().end, double(joined.size()) / whisper::sampleRate);
    // Every clip's first word ("and", "he", "unless", "had", "he") near the clip's onset.
    const std::vector<std::string> firstWords = {"And", "He", "Unless", "Had", "He"};
    std::size_t from = 0;
    for (std::size_t c = 0; c < starts.size(); ++c) {
        SCOPED_TRACE("clip " + std::to_string(c));
        const auto nearest =
            std::min_element(words.begin() + static_cast<std::ptrdiff_t>(from), words.end(),
                             [&](const TranscriptWord& a, const TranscriptWord& b) {
                                 return std::abs(a.start - starts[c]) < std::abs(b.start - starts[c]);
                             });
        ASSERT_NE(nearest, words.end());
        EXPECT_NEAR(nearest->start, starts[c], 0.15) << nearest->text;
        from = static_cast<std::size_t>(nearest - words.begin());
    }
}

// However the token limit cuts a window's decoding (inside a segment, right after one, or inside the first),
// the next window goes on from the last word kept: a limit of 30 tokens stops most windows of the joined
// clips early.
TEST(WhisperRecognizer, WindowsCutAtTheTokenLimitGoOnWhereTheirWordsEnd) {
    ASSERT_TRUE(fs::exists(test::librivox::folder)) << "pocketsphinx-testdata is not installed";
    const auto known = references();
    std::vector<std::vector<float>> clips;
    std::vector<std::vector<std::string>> texts;
    for (const auto& number : clipNumbers) {
        clips.push_back(clip16k(number));
        texts.push_back(known.at(number));
    }
    const auto joined = test::speech::repeatedClips(clips, texts, 80, whisper::sampleRate);
    whisper::Settings settings;
    settings.maxTokens = 30;
    whisper::Recognizer recognizer(speechModel(), settings);
    const auto words = recognizer.recognize(joined.samples);
    const auto score = test::speech::score(words, joined.reference, joined.seconds(), joined.pauses);
    std::printf("%s\n", score.summary().c_str());
    EXPECT_GE(score.recoveredShare(), 0.95);
    EXPECT_LE(score.wordErrorRate(), 0.10);
    EXPECT_LT(score.longestSilentSpeech, 5.0);
    EXPECT_TRUE(score.invented.empty()) << score.invented.front();
    EXPECT_TRUE(score.misplaced.empty()) << score.misplaced.front();
}

// A decoding's segments, each a timestamp, the text's tokens and a timestamp (seconds).
struct Segments {
    std::vector<std::int64_t> tokens;
    std::vector<std::size_t> ends; // the token count after each segment
};

Segments segmentsOf(const std::string& text, const std::vector<std::pair<double, double>>& spans) {
    const auto words = speechModel()->vocabulary.encode(" " + text);
    Segments s;
    for (const auto& [from, to] : spans) {
        s.tokens.push_back(whisper::firstTimestamp + std::llround(from / whisper::secondsPerFrame));
        s.tokens.insert(s.tokens.end(), words.begin(), words.end());
        s.tokens.push_back(whisper::firstTimestamp + std::llround(to / whisper::secondsPerFrame));
        s.ends.push_back(s.tokens.size());
    }
    return s;
}

// 20 ms frames of a window `seconds` long, voiced within the spans.
std::vector<bool> voicedIn(double seconds, const std::vector<std::pair<double, double>>& spans) {
    std::vector<bool> voiced(std::size_t(seconds / whisper::secondsPerFrame));
    for (const auto& [from, to] : spans)
        for (auto f = std::size_t(from / whisper::secondsPerFrame);
             f < std::size_t(to / whisper::secondsPerFrame); ++f)
            voiced[f] = true;
    return voiced;
}

// A sentence said three times and a decoder's loop give the same repeated text; the window's sound tells
// them apart: each real copy has speech of its own, about as long as the first's, while a loop packs its
// copies into the sound of one, stalls its timestamps or runs past the speech.
TEST(WhisperRecognizer, RepeatedTextIsHeldOnlyWhereTheSoundHasRoomForEachCopy) {
    const std::string sentence = "And Mr. John Dashwood had then leisure to consider how much there might be "
                                 "prudently in his power to do for them.";
    // The clip's 7.1 s hold 5.6 s of voiced frames.
    const std::vector<std::pair<double, double>> threeCopies = {{0.3, 3.5},   {3.8, 6.2},   {7.8, 11.0},
                                                                {11.3, 13.7}, {15.3, 18.5}, {18.8, 21.2}};
    const std::vector<std::pair<double, double>> oneCopy = {{0.3, 3.5}, {3.8, 6.2}};
    struct Case {
        std::string name;
        std::vector<std::pair<double, double>> segments;
        std::vector<bool> voiced;
        std::size_t heldSegments;
    };
    const std::vector<Case> cases = {
        {"three copies, each over its own speech",
         {{0, 7.1}, {7.5, 14.6}, {15, 22.1}},
         voicedIn(23, threeCopies),
         3},
        {"three copies in the speech of one",
         {{0, 2.4}, {2.4, 4.8}, {4.8, 7.1}},
         voicedIn(23, threeCopies),
         0},
        {"timestamps that stall", {{0, 7.1}, {7.5, 7.52}, {7.52, 7.54}}, voicedIn(23, threeCopies), 1},
        {"copies past the speech", {{0, 7.1}, {7.5, 14.6}, {15, 22.1}}, voicedIn(23, oneCopy), 1},
        {"copies past the window", {{0, 7.1}, {7.5, 14.6}, {15, 29.9}}, voicedIn(15, oneCopy), 1},
        // Levels that don't tell pauses: the spans alone must be about as long as the first copy's.
        {"steady noise, copies as long as the first", {{0, 7.1}, {7.5, 14.6}, {15, 22.1}}, {}, 3},
        {"steady noise, copies far shorter than the first", {{0, 7.1}, {7.5, 9.5}, {9.5, 11.5}}, {}, 1},
    };
    whisper::Recognizer recognizer(speechModel(), {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = segmentsOf(sentence, c.segments);
        whisper::Recognizer::Decoded d;
        d.tokens = s.tokens;
        d.finished = true;
        const std::size_t windowFrames = c.voiced.empty() ? 1150 : c.voiced.size();
        EXPECT_EQ(recognizer.heldBySound(d, c.voiced, windowFrames),
                  c.heldSegments ? s.ends[c.heldSegments - 1] : 0);
    }
}

// The speech a window's text leaves unwritten: three takes of a sentence, each parted by a short pause of its
// own, 8 s apart. A take the decoder skipped, or wrote once over the sound of two, leaves its stretch with
// far too few letters; speech after the window's text is the next window's, unless the text ends inside it.
TEST(WhisperRecognizer, StretchesOfSpeechTheTextLeavesUnwrittenAreFound) {
    const std::string sentence = "And Mr. John Dashwood had then leisure to consider how much there might be "
                                 "prudently in his power to do for them.";
    std::vector<std::pair<double, double>> spans;
    for (double take : {0.0, 8.0, 16.0}) {
        spans.emplace_back(take + 0.3, take + 3.5);
        spans.emplace_back(take + 3.8, take + 6.5);
    }
    spans.emplace_back(23.2, 23.6); // a breath
    struct Case {
        std::string name;
        std::vector<std::pair<double, double>> segments;
        double end;
        std::string kinds; // of each stretch: (b)rief, (u)nwritten, (w)ritten
    };
    const std::vector<Case> cases = {
        {"every take written", {{0, 7}, {8, 15}, {16, 23}}, 24, "wwwb"},
        {"the second take skipped", {{0, 7}, {16, 23}}, 24, "wuwb"},
        {"the first two takes written once", {{0, 15}, {16, 23}}, 24, "uuwb"},
        {"one copy written over three takes, ending inside the last", {{0, 18}}, 18, "uuu"},
        {"the text ends before the last take", {{0, 7}, {8, 15}}, 15.5, "ww"},
    };
    whisper::Recognizer recognizer(speechModel(), {});
    const auto voiced = voicedIn(24, spans);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tokens = segmentsOf(sentence, c.segments).tokens;
        std::string kinds;
        for (const auto& s :
             recognizer.speechStretches(tokens, voiced, std::size_t(c.end / whisper::secondsPerFrame)))
            kinds += s.kind == whisper::Recognizer::Stretch::Kind::brief       ? 'b'
                     : s.kind == whisper::Recognizer::Stretch::Kind::unwritten ? 'u'
                                                                               : 'w';
        EXPECT_EQ(kinds, c.kinds);
    }
    EXPECT_TRUE(recognizer.speechStretches(segmentsOf(sentence, {{0, 7}}).tokens, {}, 1500).empty());
}

// 20 ms frames of 16 kHz samples with sound 30 dB or less under the loudest frame.
std::vector<bool> loudFrames(std::span<const float> samples) {
    std::vector<double> power(samples.size() / 320);
    for (std::size_t f = 0; f < power.size(); ++f)
        for (std::size_t i = 0; i < 320; ++i)
            power[f] += double(samples[f * 320 + i]) * samples[f * 320 + i];
    const double loudest = power.empty() ? 0 : *std::max_element(power.begin(), power.end());
    std::vector<bool> voiced(power.size());
    for (std::size_t f = 0; f < power.size(); ++f)
        voiced[f] = power[f] > loudest * 1e-3;
    return voiced;
}

// Takes of a line, 0.8 s apart, fill a window. Left alone, the decoder writes the line once over the sound of
// all of them; told where the stretches of speech are, it gives each take a segment of its own.
TEST(WhisperRecognizer, AWindowOfTakesGivesEachTakeItsOwnSegment) {
    ASSERT_TRUE(fs::exists(test::librivox::folder)) << "pocketsphinx-testdata is not installed";
    const auto kitchen =
        test::synthesizeSpeech("Our new kitchen has a window that looks out over the old stone bridge.");
    ASSERT_FALSE(kitchen.empty()) << "espeak-ng or sox is not installed";
    const std::vector<std::pair<std::vector<float>, std::string>> lines = {
        {Resample::toSixteenKilohertz(kitchen), "kitchen"}, {clip16k("0930"), "amiable"}};
    whisper::Recognizer recognizer(speechModel(), {});
    for (const auto& [take, word] : lines) {
        SCOPED_TRACE(word);
        std::vector<float> samples(std::size_t(0.2 * whisper::sampleRate), 0.0f);
        std::vector<double> starts;
        while (samples.size() + take.size() < whisper::windowSamples) {
            starts.push_back(double(samples.size()) / whisper::sampleRate);
            samples.insert(samples.end(), take.begin(), take.end());
            samples.insert(samples.end(), std::size_t(0.8 * whisper::sampleRate), 0.0f);
        }
        const auto d =
            recognizer.decodeWindow(recognizer.encode(whisper::logMel(samples)), {}, 0, loudFrames(samples));
        EXPECT_TRUE(d.finished);
        // The segments' openings, one at each take: in the pause before it (the decoder's times are coarse)
        // or its first second.
        std::vector<double> openings;
        for (std::size_t i = 0; i + 1 < d.tokens.size(); ++i)
            if (d.tokens[i] >= whisper::firstTimestamp && d.tokens[i + 1] < whisper::firstTimestamp)
                openings.push_back(double(d.tokens[i] - whisper::firstTimestamp) * whisper::secondsPerFrame);
        const auto text = whisper::detokenize(speechModel()->vocabulary, d.tokens);
        ASSERT_EQ(openings.size(), starts.size()) << text;
        for (std::size_t k = 0; k < starts.size(); ++k)
            EXPECT_TRUE(openings[k] > starts[k] - 1.1 && openings[k] < starts[k] + 1)
                << "take " << k + 1 << " at " << starts[k] << " s opens at " << openings[k] << " s: " << text;
        std::size_t said = 0;
        for (auto at = text.find(" " + word + " "); at != std::string::npos;
             at = text.find(" " + word + " ", at + 1))
            ++said;
        EXPECT_EQ(said, starts.size()) << text;
    }
}

// A take decoded again on its own is encoded over its own length and a second of quiet, at least 15 s, rather
// than a whole 30 s window: the words are the whole window's, and no time falls past the sound encoded.
TEST(WhisperRecognizer, AShortEncodingGivesTheWordsOfAWholeWindow) {
    ASSERT_TRUE(fs::exists(test::librivox::folder)) << "pocketsphinx-testdata is not installed";
    whisper::Recognizer recognizer(speechModel(), {});
    for (const auto& number : clipNumbers) {
        SCOPED_TRACE(number);
        const auto samples = clip16k(number);
        const std::size_t frames = std::max<std::size_t>(samples.size() / whisper::hopLength + 100, 1500);
        const auto features = whisper::logMel(samples);
        const auto whole = recognizer.decodeWindow(recognizer.encode(features), {}, 0);
        const auto cut = recognizer.encode(features, {}, frames);
        ASSERT_EQ(cut.shape(), (std::vector<std::int64_t>{1, std::int64_t(frames / 2 + frames % 2), 512}));
        const auto d = recognizer.decodeWindow(cut, {}, 0);
        EXPECT_EQ(d.frames, frames / 2 + frames % 2);
        EXPECT_EQ(whisper::detokenize(speechModel()->vocabulary, d.tokens),
                  whisper::detokenize(speechModel()->vocabulary, whole.tokens));
        for (auto t : d.tokens)
            EXPECT_LE(t, whisper::firstTimestamp + std::int64_t(d.frames));
        std::vector<std::size_t> text;
        for (std::size_t i = 0; i < d.tokens.size(); ++i)
            if (d.tokens[i] < whisper::endOfText) text.push_back(i);
        const auto words = recognizer.timeWords(d, text, samples.size(), 0);
        ASSERT_FALSE(words.empty());
        EXPECT_LE(words.back().end, double(samples.size()) / whisper::sampleRate + 0.02);
    }
}

// The raised-temperature decodings once wrote English with a Cyrillic letter in a word ("beныхe").
TEST(WhisperRules, TextIsWrittenInTheScriptsOfItsLanguage) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"And Mr. John Dashwood had then leisure, 12 % more!", "en", true},
        {"beныхe fruitavanly", "en", false},
        {"Ελλάδα", "en", false},
        {"Das Mädchen aß Crème brûlée.", "de", true},
        {"Привет, это iPhone.", "ru", true},
        {"Привет, это Ελλάδα.", "ru", false},
        {"日本語のテキストです。", "ja", true},
        {"한국어 텍스트", "ja", false},
        {"שלום", "yi", true}, // "yi" is also the name of a script
        {"", "en", true},
    };
    for (const auto& [text, language, written] : cases)
        EXPECT_EQ(whisper::writtenInScriptsOf(text, language), written) << text << " in " << language;
}

// Silence and steady sounds hold no words: the decoder alone would "hear" a stock phrase in them.
TEST(WhisperRecognizer, SilenceNoiseAndHumGiveNoWords) {
    const std::size_t n = 20 * whisper::sampleRate;
    std::mt19937 random(3);
    auto noise = [&](double dbfs) {
        std::vector<float> x(n);
        std::normal_distribution<float> d(0.0f, float(std::pow(10.0, dbfs / 20)));
        for (auto& v : x)
            v = d(random);
        return x;
    };
    std::vector<float> hum(n);
    for (std::size_t i = 0; i < n; ++i)
        hum[i] = float(0.3 * std::sin(2 * M_PI * 50 * double(i) / whisper::sampleRate));
    const std::vector<std::pair<std::string, std::vector<float>>> cases = {
        {"digital silence", std::vector<float>(n, 0.0f)},
        {"white noise at -10 dBFS", noise(-10)},
        {"white noise at -30 dBFS", noise(-30)},
        {"50 Hz hum", hum},
    };
    whisper::Recognizer recognizer(speechModel(), {});
    for (const auto& [name, samples] : cases) {
        const auto words = recognizer.recognize(samples);
        std::string text;
        for (const auto& w : words)
            text += w.text + " ";
        EXPECT_TRUE(words.empty()) << name << ": " << text;
    }
}

// Tighten needs the spoken fillers, which the model tends to leave out of fluent text: the prompt that
// holds some must keep every one (espeak's clearly spoken fillers survive without it too, so this catches
// a prompt that harms decoding rather than measuring its gain on human hesitations).
TEST(WhisperRecognizer, SpokenFillersSurviveWithTheHesitationPrompt) {
    ASSERT_TRUE(test::haveProgram("espeak-ng"));
    const std::vector<std::string> sentences = {
        "So, um, I think that, uh, we should go to the park.",
        "Um, maybe tomorrow, uh, if it is sunny.",
        "I was, uh, going to say that, um, the meeting is at noon.",
    };
    std::vector<float> speech;
    for (const auto& s : sentences) {
        const auto samples = Resample::toSixteenKilohertz(test::synthesizeSpeech(s));
        speech.insert(speech.end(), samples.begin(), samples.end());
        speech.insert(speech.end(), std::size_t(0.5 * whisper::sampleRate), 0.0f);
    }
    auto fillers = [&](const std::string& prompt) {
        whisper::Settings settings;
        settings.prompt = prompt;
        whisper::Recognizer recognizer(speechModel(), settings);
        const auto words = plainWordsOf(recognizer.recognize(speech));
        std::string text;
        for (const auto& w : words)
            text += w + " ";
        const auto n = std::count_if(words.begin(), words.end(), [](const std::string& w) {
            return w == "um" || w == "uh" || w == "umm" || w == "erm" || w == "uhm" || w == "hmm";
        });
        std::printf("prompt \"%s\": %zd of 6 fillers: %s\n", prompt.c_str(), n, text.c_str());
        return n;
    };
    const auto without = fillers("");
    const auto with = fillers("Umm, let me think like, hmm... Okay, here's what I'm, like, thinking.");
    EXPECT_EQ(with, 6);
    EXPECT_GE(with, without);
}

} // namespace
