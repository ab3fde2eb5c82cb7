// Not a timing benchmark: whether "Keep original level" keeps the voice's level. Real read speech (the
// LibriVox clips of pocketsphinx-testdata), clean, loud and under pink noise, is rendered under each preset
// with the loudness target "original", once with the noisy mix standing in for the engine output (the case
// where the noise stays in) and once after the real Vantor Clean engine. The table gives, for original and
// result (dBFS; LUFS for loudness):
//   speech: the original's speech level by LevelAnalysis, and the result's level over the same frames;
//   talk: the level over the frames where the clean speech talks (a noisy recording's own speech gate sits
//     above its noise and takes only the loudest syllables);
//   floor: LevelAnalysis' noise floor (10th percentile of the frame levels);
//   pauses: the level over the frames where the clean speech pauses.
//   build/bench/bench_keptlevel [--no-engine] [--minutes N] [--level P]
// N: length of the long recording (default 5); P: a "Volume balance" percent for every preset instead of
// its own.
#include "BenchSupport.hpp"
#include "Engines/CleanupJob.hpp"
#include "Engines/SoundRenderer.hpp"
#include "PinkNoise.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "Sound/LevelAnalysis.hpp"
#include "SpeechClips.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

using namespace oskel;

namespace {

constexpr int rate = 48'000;
using oskel::bench::clipNumbers;
using oskel::bench::clipPath;
using oskel::bench::librivox;

using oskel::bench::readWithSox;

// Pink noise (Paul Kellet's filter) of the given power in dBFS.
std::vector<float> pinkNoise(std::size_t count, double powerDB, unsigned seed) {
    return test::scaledToRms(test::kelletPink(count, seed), std::pow(10, powerDB / 20));
}

// Speech with pink noise whose power lies snrDB under the speech level.
std::vector<float> underNoise(const std::vector<float>& speech, double snrDB, unsigned seed) {
    const double speechDB = LevelAnalysis::analyze(speech, rate).speechDB;
    auto out = pinkNoise(speech.size(), speechDB - snrDB, seed);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] += speech[i];
    return out;
}

struct Recording {
    std::string name;
    std::vector<float> samples;
    std::vector<float> speech; // the clean speech in it
};

// The 20 ms frames (as LevelAnalysis cuts them) where the clean speech talks, by LevelAnalysis' own speech
// gate on it, and where it pauses (6 dB or less over its floor, digital silence included).
struct Frames {
    std::vector<bool> speech, pauses;
};

double levelDB(double power) {
    return 10 * std::log10(power + 1e-12);
}

Frames knownFrames(std::span<const float> speech) {
    auto found = LevelAnalysis::analyzeFrames(speech, rate);
    constexpr std::size_t frameLength = rate / 50;
    Frames frames{std::move(found.speech), std::vector<bool>(speech.size() / frameLength)};
    for (std::size_t f = 0; f < frames.pauses.size(); ++f) {
        const double power =
            LevelAnalysis::sumOfSquares(speech.subspan(f * frameLength, frameLength)) / frameLength;
        frames.pauses[f] = levelDB(power) <= found.levels.floorDB + 6;
    }
    return frames;
}

double levelOver(std::span<const float> x, const std::vector<bool>& chosen) {
    return levelDB(LevelAnalysis::meanPower(x, rate, chosen));
}

std::string loudnessText(std::span<const float> x) {
    const auto lufs = IntegratedLoudness::measure(x);
    if (!lufs) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", *lufs);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    bool withEngine = true;
    double minutes = 5;
    std::optional<double> level; // every preset's "Volume balance" percent instead of its own
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-engine") == 0) withEngine = false;
        if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) minutes = std::atof(argv[++i]);
        if (std::strcmp(argv[i], "--level") == 0 && i + 1 < argc) level = std::atof(argv[++i]);
    }

    std::vector<std::vector<float>> parts;
    std::vector<float> read;
    for (const auto& clip : clipNumbers) {
        auto part = readWithSox(clipPath(clip));
        read.insert(read.end(), part.begin(), part.end());
        if (!part.empty()) parts.push_back(std::move(part));
    }
    if (parts.empty()) {
        std::fprintf(stderr, "needs sox and pocketsphinx-testdata (%s)\n", librivox.c_str());
        return 1;
    }
    // The long one: the clips again and again with pauses of 0.3 to 2 s between them, as in a talk, 6 dB
    // quieter than the clips, under pink noise 12 dB down.
    std::vector<float> talk;
    {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> pause(3 * rate / 10, 2 * rate);
        const auto count = static_cast<std::size_t>(minutes * 60 * rate);
        for (std::size_t k = 0; talk.size() < count; ++k) {
            for (float x : parts[k % parts.size()])
                talk.push_back(0.5f * x);
            talk.resize(talk.size() + static_cast<std::size_t>(pause(random)), 0.0f);
        }
        talk.resize(count);
    }
    char longName[64];
    std::snprintf(longName, sizeof longName, "talk %.0f min, -6 dB, pink 12 dB", minutes);
    float peak = 0;
    for (float x : read)
        peak = std::max(peak, std::fabs(x));
    std::vector<float> loud(read);
    for (float& x : loud)
        x *= 0.891f / peak;
    const Recording recordings[] = {
        {"clean read speech", read, read},
        {"loud: peaks at -1 dBFS", loud, loud},
        {"pink noise 20 dB", underNoise(read, 20, 1), read},
        {"pink noise 10 dB", underNoise(read, 10, 2), read},
        {longName, underNoise(talk, 12, 3), talk},
    };
    const std::pair<const char*, SoundSettings> presets[] = {{"Natural", SoundSettings::natural},
                                                             {"Studio", SoundSettings::studio},
                                                             {"Light", SoundSettings::light}};
    const auto model = std::filesystem::path(OSKEL_SOURCE_DIR) / "Vendor" / "DeepFilterNet3_onnx.tar.gz";

    std::printf("| recording | preset | engine | speech | Δ | talk | Δ | floor | Δ | pauses | Δ | LUFS |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& recording : recordings) {
        const auto dry = makeSamples(std::vector<float>(recording.samples));
        const auto own = LevelAnalysis::analyzeFrames(recording.samples, rate);
        const Frames frames = knownFrames(recording.speech);
        const double speechBefore = levelDB(own.power);
        const double talkBefore = levelOver(recording.samples, frames.speech);
        const double pausesBefore = levelOver(recording.samples, frames.pauses);
        struct Wet {
            const char* engine;
            Samples samples;
        };
        Wet wets[] = {{"none", dry}, {"Clean", nullptr}};
        // The Pro engine's model is seldom installed: every preset gets Vantor Clean's output.
        if (withEngine)
            wets[1].samples =
                makeSamples(CleanupJob::runEngine(CleanupEngine::clean, recording.samples, model, {}, {}));
        for (const auto& [engine, wet] : std::span(wets, withEngine ? 2 : 1)) {
            for (const auto& [preset, settings] : presets) {
                auto chosen = settings;
                chosen.output = OutputLoudness::original;
                if (level) chosen.level = *level;
                const auto out = SoundRenderer::render(CleanedAudio{dry, wet}, chosen);
                const double speechAfter = levelOver(out, own.speech);
                const double talkAfter = levelOver(out, frames.speech);
                const double floorAfter = LevelAnalysis::analyze(out, rate).floorDB;
                const double pausesAfter = levelOver(out, frames.pauses);
                std::printf(
                    "| %s | %s | %s | %.1f → %.1f | %+.1f | %.1f → %.1f | %+.1f | %.1f → %.1f | %+.1f | "
                    "%.1f → %.1f | %+.1f | %s → %s |\n",
                    recording.name.c_str(), preset, engine, speechBefore, speechAfter,
                    speechAfter - speechBefore, talkBefore, talkAfter, talkAfter - talkBefore,
                    own.levels.floorDB, floorAfter, floorAfter - own.levels.floorDB, pausesBefore,
                    pausesAfter, pausesAfter - pausesBefore, loudnessText(recording.samples).c_str(),
                    loudnessText(out).c_str());
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
