/*
 * Tests speech recognition of 48 kHz float samples against the installed LibriVox clips and their
 * reference transcription. The tests cover the language chosen for each locale, the word error
 * rate, word times and punctuation, the shift that leading silence causes, long input, silent or
 * empty sound, and cancellation. The helpers load clips and reference words, score recognised
 * words by word edit distance, estimate where speech starts from frame energy, and list the speech
 * files in a folder. Several tests use that list to check that no temporary file outlives a run,
 * whether it succeeds, fails or is cancelled.
 */
#include "Cancellation.hpp"
#include "SpeechWords.hpp"
#include "TestSupport.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include <thread>

using namespace oskel;
namespace fs = std::filesystem;

namespace {

const fs::path librivox = "/usr/share/pocketsphinx/test/data/librivox";
const std::string clipPrefix = "sense_and_sensibility_01_austen_64kb-";

// The reference words of the LibriVox clips, by clip number ("0870" ...).
std::map<std::string, std::vector<std::string>> references() {
    // Each transcription line holds the words, then the clip name in parentheses. The sentence
    // markers are dropped, so only spoken words are counted.
    std::map<std::string, std::vector<std::string>> result;
    std::ifstream in(librivox / "transcription");
    for (std::string line; std::getline(in, line);) {
        // The last '(' separates the words from the clip name that ends the line.
        const auto open = line.rfind('(');
        std::istringstream words(line.substr(0, open));
        // The id skips the '(' and the clip prefix and keeps 4 characters:
        // "(sense_and_sensibility_01_austen_64kb-0870)" gives "0870".
        const std::string id = line.substr(open + 1 + clipPrefix.size(), 4);
        for (std::string w; words >> w;)
            if (w != "<s>" && w != "</s>") result[id].push_back(w);
    }
    return result;
}

std::vector<float> clip(const std::string& number) {
    // Clip number "0870" is read from sense_and_sensibility_01_austen_64kb-0870.wav in the
    // LibriVox folder.
    return test::readWithSox(librivox / (clipPrefix + number + ".wav"));
}

std::vector<std::string> plainWords(const Transcript& transcript) {
    // These are the words in the form compared with the reference words, and between two
    // transcripts.
    std::vector<std::string> words;
    for (const auto& w : transcript.words)
        words.push_back(Transcript::plain(w.text));
    return words;
}

std::size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // This is word-level Levenshtein distance kept in a single row: after row i, row[j] is the
    // distance between a's first i words and b's first j words. If a is empty the result is
    // b.size().
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diagonal holds the previous row's value at j-1 before this row overwrites it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The three options are deletion, insertion and substitution, where a substitution is
            // free if the words match. For example, {"a","b"} against {"a","c"} gives 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Where the sound first rises above a tenth of its loudest 10 ms frame, in seconds.
double energyOnset(const std::vector<float>& samples) {
    // 480 samples are 10 ms at 48 kHz.
    const std::size_t frame = 480;
    std::vector<double> energy;
    // A tail shorter than one frame gets no energy value.
    for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
        double sum = 0;
        for (std::size_t i = at; i < at + frame; ++i)
            sum += double(samples[i]) * samples[i];
        energy.push_back(sum);
    }
    const double loudest = *std::max_element(energy.begin(), energy.end());
    const auto first =
        std::find_if(energy.begin(), energy.end(), [&](double e) { return e >= loudest / 10; });
    // The frame index becomes seconds at 0.01 s per frame, so frame 37 gives 0.37 s. If every
    // frame is silent, the first frame already reaches a tenth of 0 and the result is 0.
    return double(first - energy.begin()) * frame / 48000.0;
}

std::vector<fs::path> speechFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    // Only the folder's own entries are listed, not its subfolders. A file counts if its name
    // contains "vantor-speech-" anywhere.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find("vantor-speech-") != std::string::npos)
            found.push_back(entry.path());
    return found;
}

} // namespace

TEST(SpeechWords, LanguageIsUSEnglishForEveryLocaleWhileTheModelIsInstalled) {
    for (const char* locale : {"en_US", "en-GB", "en", "de_DE", "fr-CA", "", "zh-Hans-CN"})
        EXPECT_EQ(SpeechWords::language(locale), "en-US") << locale;

    // Pointing the model path at an empty folder makes language() give no language and
    // transcribe() report unsupported. TMPDIR points at the same folder, so the last check finds
    // any speech file left behind.
    test::TempDir empty;
    test::ScopedEnv noModel("OSKEL_SPEECH_MODEL_PATH", empty.path().c_str());
    EXPECT_EQ(SpeechWords::language("en_US"), std::nullopt);
    test::ScopedEnv tmp("TMPDIR", empty.path().c_str());
    try {
        // The input is one second of a constant 0.1.
        SpeechWords::transcribe(std::vector<float>(48000, 0.1f), "en_US");
        FAIL() << "no error";
    } catch (const SpeechWords::Failure& failure) {
        EXPECT_EQ(failure.kind(), SpeechWords::Failure::Case::unsupported);
        EXPECT_STREQ(failure.what(),
                     "Speech recognition isn't available for this language on this computer.");
    }
    EXPECT_TRUE(speechFiles(empty.path()).empty());
}

// Real read speech against its reference text; the times must follow the sound.
TEST(SpeechWords, RecognisesTheLibriVoxClips) {
    ASSERT_TRUE(fs::exists(librivox)) << "pocketsphinx-testdata is not installed";
    // Decoders are independent: the clips run side by side.
    const auto refs = references();
    // The transcription is expected to hold exactly five clips.
    ASSERT_EQ(refs.size(), 5u);
    std::map<std::string, std::future<Transcript>> running;
    std::map<std::string, std::vector<float>> sounds;
    for (const auto& [number, reference] : refs) {
        sounds[number] = clip(number);
        ASSERT_FALSE(sounds[number].empty());
        // The task keeps a reference to its map entry. std::map entries stay put when later clips
        // are inserted, so all five decodes can run at once.
        running[number] = std::async(std::launch::async, [&samples = sounds[number]] {
            // The request asks for en_GB, yet the transcript must report en-US, as the language
            // test expects for every locale.
            return SpeechWords::transcribe(samples, "en_GB");
        });
    }
    std::size_t errors = 0, referenceWords = 0;
    for (const auto& [number, reference] : refs) {
        const auto& samples = sounds[number];
        const double duration = samples.size() / 48000.0;
        const auto transcript = running[number].get();
        EXPECT_EQ(transcript.localeIdentifier, "en-US");
        // Errors and reference words are summed over all clips, so the rate at 153 weights each
        // clip by its length.
        errors += editDistance(plainWords(transcript), reference);
        referenceWords += reference.size();
        std::cout << number << ": " << transcript.text() << "\n";

        ASSERT_FALSE(transcript.words.empty());
        double previousEnd = 0;
        for (const auto& w : transcript.words) {
            EXPECT_FALSE(w.text.empty());
            EXPECT_EQ(w.text.find(' '), std::string::npos);
            // Words must not overlap. The 1e-9 allows for rounding in the times.
            EXPECT_GE(w.start, previousEnd - 1e-9) << w.text;
            EXPECT_GE(w.end, w.start);
            // A word may end at most 10 ms past the sound's length.
            EXPECT_LE(w.end, duration + 0.01);
            ASSERT_TRUE(w.confidence.has_value());
            EXPECT_GE(*w.confidence, 0.0);
            EXPECT_LE(*w.confidence, 1.0);
            previousEnd = w.end;
        }
        // The first word must start within 0.2 s of where the energy first rises.
        EXPECT_NEAR(transcript.words.front().start, energyOnset(samples), 0.2) << number;
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(transcript.words.front().text.front())));
        EXPECT_EQ(transcript.words.back().text.back(), '.');
    }
    const double wer = double(errors) / referenceWords;
    std::cout << "word error rate " << wer << " (" << errors << " of " << referenceWords << ")\n";
    EXPECT_LT(wer, 0.32); // measured 0.28 (20 errors in 71 words)
}

TEST(SpeechWords, SilenceBeforeTheSpeechShiftsEveryWord) {
    ASSERT_TRUE(fs::exists(librivox));
    struct Case {
        std::string number;
        std::vector<float> samples, later;
        std::future<Transcript> plain, shifted;
    };
    std::vector<Case> cases(2);
    cases[0].number = "0880";
    cases[1].number = "0930";
    for (auto& c : cases) {
        c.samples = clip(c.number);
        // 2 × 48000 zero samples give two seconds of silence, followed by the clip.
        c.later.assign(2 * 48000, 0.0f);
        c.later.insert(c.later.end(), c.samples.begin(), c.samples.end());
        // Each lambda holds a reference to its Case. cases is not resized after this, so those
        // references stay valid.
        c.plain =
            std::async(std::launch::async, [&c] { return SpeechWords::transcribe(c.samples, "en_US"); });
        c.shifted =
            std::async(std::launch::async, [&c] { return SpeechWords::transcribe(c.later, "en_US"); });
    }
    for (auto& c : cases) {
        const auto plain = c.plain.get();
        const auto shifted = c.shifted.get();
        // This is an ASSERT, so the loop below never indexes past the shifted transcript's words.
        ASSERT_EQ(plainWords(shifted), plainWords(plain)) << c.number;
        for (std::size_t i = 0; i < plain.words.size(); ++i) {
            // Every start and end must move by 2 s, within 50 ms.
            EXPECT_NEAR(shifted.words[i].start, plain.words[i].start + 2, 0.05) << c.number << " " << i;
            EXPECT_NEAR(shifted.words[i].end, plain.words[i].end + 2, 0.05) << c.number << " " << i;
        }
    }
}

// 25 s of read speech, longer than one chunk: times run on across the cut, and only the pause before a
// new sentence (0.53 s between the recognised words, not the clause breaks of 0.43 to 0.47 s) gets a
// full stop.
TEST(SpeechWords, LongSpeechIsCutAtAPauseAndPunctuatedAtSentencePauses) {
    ASSERT_TRUE(fs::exists(librivox));
    std::vector<float> all;
    std::vector<double> boundaries; // where each clip after the first begins
    for (const char* number : {"0870", "0880", "0890", "0920", "0930"}) {
        // Each boundary is taken before its clip is appended, so it is the second at which that
        // clip starts.
        if (!all.empty()) boundaries.push_back(all.size() / 48000.0);
        const auto samples = clip(number);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    // 21 × 48000 samples means more than 21 seconds of sound.
    ASSERT_GT(all.size(), 21u * 48000);
    const auto transcript = SpeechWords::transcribe(all, "en_US");
    std::cout << transcript.text() << "\n";
    const auto& words = transcript.words;

    ASSERT_GT(words.size(), 50u);
    for (std::size_t i = 1; i < words.size(); ++i)
        EXPECT_GE(words[i].start, words[i - 1].end - 1e-9);
    EXPECT_GT(words.back().end, 23.0);

    // The last word before each clip boundary, and whether it ends a sentence.
    const bool sentenceEnds[] = {true, false, false, false};
    for (std::size_t b = 0; b < boundaries.size(); ++b) {
        // after is the first word starting at or past the boundary. The two ASSERTs guarantee
        // there is a word on each side.
        auto after =
            std::find_if(words.begin(), words.end(), [&](const auto& w) { return w.start >= boundaries[b]; });
        ASSERT_NE(after, words.begin());
        ASSERT_NE(after, words.end());
        const auto& before = *(after - 1);
        EXPECT_EQ(before.text.back() == '.', sentenceEnds[b]) << before.text << " at " << boundaries[b];
        // The word after a boundary is capitalised exactly when the word before it took a full
        // stop.
        EXPECT_EQ(std::isupper(static_cast<unsigned char>(after->text.front())) != 0, sentenceEnds[b])
            << after->text;
    }
    const auto full =
        std::count_if(words.begin(), words.end(), [](const auto& w) { return w.text.back() == '.'; });
    // The whole transcript holds exactly two full stops.
    EXPECT_EQ(full, 2);
}

TEST(SpeechWords, NothingHeardInEmptyOrSilentSound) {
    test::TempDir folder;
    test::ScopedEnv tmp("TMPDIR", folder.path().c_str());
    std::vector<std::vector<float>> sounds;
    // The silent inputs are empty, one sample, 3 s and 45 s long. The 45 s one is longer than the
    // 25 s speech of the chunking test.
    for (std::size_t length : {0, 1, 3 * 48000, 45 * 48000})
        sounds.emplace_back(length, 0.0f);
    // A quiet room: white noise at about -50 dBFS.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.005f, 0.005f);
    // emplace_back returns the new element, so the 4 s of noise is filled in place.
    auto& room = sounds.emplace_back(4 * 48000);
    for (auto& x : room)
        x = noise(random);

    for (const auto& sound : sounds) {
        try {
            SpeechWords::transcribe(sound, "en_US");
            ADD_FAILURE() << sound.size() << " samples gave words";
        } catch (const SpeechWords::Failure& failure) {
            EXPECT_EQ(failure.kind(), SpeechWords::Failure::Case::nothingHeard);
            EXPECT_STREQ(failure.what(), "No speech was heard in this recording.");
        }
    }
    // Failing with nothing heard must still leave no speech file in TMPDIR.
    EXPECT_TRUE(speechFiles(folder.path()).empty());
}

TEST(SpeechWords, CancellingLeavesNoTemporaryFile) {
    ASSERT_TRUE(fs::exists(librivox));
    test::TempDir folder;
    test::ScopedEnv tmp("TMPDIR", folder.path().c_str());
    std::vector<float> long_;
    const auto samples = clip("0870");
    // Six copies of clip 0870 keep the recogniser busy long enough to be stopped mid-run.
    for (int i = 0; i < 6; ++i)
        long_.insert(long_.end(), samples.begin(), samples.end());

    std::stop_source before;
    before.request_stop();
    // A stop requested before the call starts still throws Cancelled, and no file is made.
    EXPECT_THROW(SpeechWords::transcribe(long_, "en_US", before.get_token()), Cancelled);
    EXPECT_TRUE(speechFiles(folder.path()).empty());

    // Stopped once the speech file is there, that is while the recogniser is at work.
    std::stop_source stop;
    auto run = std::async(std::launch::async,
                          [&] { return SpeechWords::transcribe(long_, "en_US", stop.get_token()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop polls every 2 ms, for at most 20 s, until a speech file appears. The stop is
    // requested even if the deadline passes first.
    while (speechFiles(folder.path()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.request_stop();
    EXPECT_THROW(run.get(), Cancelled);
    EXPECT_TRUE(speechFiles(folder.path()).empty());
}
