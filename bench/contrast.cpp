// Not a timing benchmark: how much of the noise the engine takes away the shaping chain keeps away. Real
// read speech (the LibriVox clips of pocketsphinx-testdata at 48 kHz, with 1.5 s pauses of noise alone
// between them) under pink and white noise at 5, 12 and 20 dB SNR goes through the real Vantor Clean engine
// and then through SoundRenderer::render under each style ("Keep original level"); Studio runs on Vantor
// Clean, as it does without the Pro model. For each, against the original (dB):
//   pauses: the level over the pauses' frames (where the clean speech is silent);
//   speech: the level over the frames where the clean speech talks (LevelAnalysis' speech gate on it);
//   contrast: how much speech over pauses grew, beside the engine alone at the same strength (the strength
//     mix with every other step neutral);
//   SI-SDR: against the clean speech, for the original, the engine alone and the style.
// Then strengths 0, 20 ... 100 and level amounts 0, 50, 100 (the style's other settings) on each recording:
// the loudest pauses against the original's, which must stay at or under 0 dB.
//   build/bench/bench_contrast [--no-sweep] [--cli] [--file F]
// --cli also runs the built `vantor clean` on each recording at each style and measures its file; --file
// runs it on F alone, a recording of speech with pauses of a second and more, whose pauses are found as
// the runs of a second or longer of frames within 3 dB of its floor.
#include "BenchSupport.hpp"
#include "Engines/CleanupJob.hpp"
#include "Engines/SoundRenderer.hpp"
#include "PinkNoise.hpp"
#include "Sound/LevelAnalysis.hpp"
#include "SpeechClips.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

using namespace oskel;

namespace {

constexpr int rate = 48'000;
constexpr std::size_t frameLength = rate / 50;
using oskel::bench::clipNumbers;
using oskel::bench::clipPath;
using oskel::bench::librivox;

using oskel::bench::readWithSox;

bool writeWithSox(const std::filesystem::path& file, std::span<const float> samples) {
    const std::string command =
        "sox -V1 -t raw -e floating-point -b 32 -r 48000 -c 1 - -b 24 '" + file.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe) return false;
    std::fwrite(samples.data(), sizeof(float), samples.size(), pipe);
    return pclose(pipe) == 0;
}

// What the built `vantor clean` makes of the file at the style; the file it wrote is removed again.
std::vector<float> cleanedByVantor(const std::string& file, const char* style) {
    const std::string command =
        std::string("'") + VANTOR_EXECUTABLE + "' clean '" + file + "' --style " + style;
    std::string path;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe))
            path += line;
        pclose(pipe);
    }
    while (!path.empty() && path.back() == '\n')
        path.pop_back();
    auto out = readWithSox(path);
    std::filesystem::remove(path);
    return out;
}

// Pink (Paul Kellet's filter) or white noise of unit power.
std::vector<double> noise(std::size_t count, bool pink, unsigned seed) {
    std::vector<double> y;
    if (pink) {
        y = test::kelletPink(count, seed);
    } else {
        std::mt19937 random(seed);
        std::normal_distribution<double> white(0, 1);
        y.resize(count);
        for (double& v : y)
            v = white(random);
    }
    double sum = 0;
    for (double v : y)
        sum += v * v;
    const double scale = 1 / std::sqrt(sum / static_cast<double>(count));
    for (double& v : y)
        v *= scale;
    return y;
}

double levelDB(double power) {
    return 10 * std::log10(power + 1e-20);
}

double levelOver(std::span<const float> x, const std::vector<bool>& frames) {
    return levelDB(LevelAnalysis::meanPower(x, rate, frames));
}

// Scale-invariant signal-to-distortion ratio of x against the reference, in dB.
double siSdr(std::span<const float> x, std::span<const float> reference) {
    double cross = 0, energy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        cross += static_cast<double>(x[i]) * reference[i];
        energy += static_cast<double>(reference[i]) * reference[i];
    }
    const double a = cross / energy;
    double target = 0, error = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = a * reference[i];
        target += t * t;
        error += (t - x[i]) * (t - x[i]);
    }
    return 10 * std::log10(target / error);
}

struct Recording {
    std::string name;
    std::vector<float> samples, clean;
    std::vector<bool> speech, pauses;
};

struct Measure {
    double pauses, speech, siSdr;
};

Measure measure(const Recording& r, std::span<const float> out) {
    return {levelOver(out, r.pauses) - levelOver(r.samples, r.pauses),
            levelOver(out, r.speech) - levelOver(r.samples, r.speech), siSdr(out, r.clean)};
}

SoundSettings engineAlone(double noise) {
    SoundSettings s;
    s.noise = noise;
    s.echo = s.clarity = s.level = s.sibilance = s.warmth = s.pauses = 0;
    s.removeRumble = false;
    s.output = OutputLoudness::original;
    return s;
}

} // namespace

int main(int argc, char** argv) {
    bool sweep = true, cli = false;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-sweep") == 0) sweep = false;
        if (std::strcmp(argv[i], "--cli") == 0) cli = true;
        if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) file = argv[++i];
    }
    if (file) {
        const auto original = readWithSox(file);
        const auto found = LevelAnalysis::analyzeFrames(original, rate);
        std::vector<bool> pauses(found.frameDB.size());
        for (std::size_t f = 0; f < pauses.size();) {
            std::size_t end = f;
            while (end < pauses.size() && found.frameDB[end] <= found.levels.floorDB + 3)
                ++end;
            if (end - f >= 50) std::fill(pauses.begin() + f, pauses.begin() + end, true);
            f = end > f ? end : f + 1;
        }
        std::printf("| style | `vantor clean`: pauses | speech |\n|---|---|---|\n");
        for (const char* style : {"natural", "studio", "light"}) {
            auto out = cleanedByVantor(file, style);
            out.resize(original.size());
            std::printf("| %s | %+.1f | %+.1f |\n", style,
                        levelOver(out, pauses) - levelOver(original, pauses),
                        levelOver(out, found.speech) - levelOver(original, found.speech));
        }
        return 0;
    }
    std::vector<float> speech;
    for (const auto& clip : clipNumbers) {
        const auto part = readWithSox(clipPath(clip));
        speech.insert(speech.end(), part.begin(), part.end());
        speech.resize(speech.size() + 3 * rate / 2, 0.0f);
    }
    if (speech.size() < 20 * rate) {
        std::fprintf(stderr, "needs sox and pocketsphinx-testdata (%s)\n", librivox.c_str());
        return 1;
    }
    const std::vector<bool> talking = LevelAnalysis::analyzeFrames(speech, rate).speech;
    std::vector<bool> silent(speech.size() / frameLength);
    for (std::size_t f = 0; f < silent.size(); ++f) {
        const auto frame = std::span(speech).subspan(f * frameLength, frameLength);
        silent[f] = std::all_of(frame.begin(), frame.end(), [](float x) { return x == 0; });
    }
    const double speechDB = LevelAnalysis::analyze(speech, rate).speechDB;

    std::vector<Recording> recordings;
    for (const bool pink : {true, false})
        for (const double snr : {5.0, 12.0, 20.0}) {
            const auto n = noise(speech.size(), pink, static_cast<unsigned>(snr) + (pink ? 0 : 100));
            const double scale = std::pow(10, (speechDB - snr) / 20);
            std::vector<float> mixed(speech.size());
            for (std::size_t i = 0; i < mixed.size(); ++i)
                mixed[i] = speech[i] + static_cast<float>(scale * n[i]);
            char name[48];
            std::snprintf(name, sizeof name, "%s %.0f dB", pink ? "pink" : "white", snr);
            recordings.push_back({name, std::move(mixed), speech, talking, silent});
        }

    const std::pair<const char*, SoundSettings> styles[] = {{"Natural", SoundSettings::natural},
                                                            {"Studio", SoundSettings::studio},
                                                            {"Light touch", SoundSettings::light}};
    const auto model = std::filesystem::path(OSKEL_SOURCE_DIR) / "Vendor" / "DeepFilterNet3_onnx.tar.gz";

    std::printf("| noise | style | pauses | speech | contrast gained (engine alone) | SI-SDR original → "
                "engine alone → style |\n|---|---|---|---|---|---|\n");
    std::vector<std::vector<float>> wets;
    for (const auto& r : recordings) {
        wets.push_back(CleanupJob::runEngine(CleanupEngine::clean, r.samples, model, {}, {}));
        const auto dry = makeSamples(std::vector<float>(r.samples));
        const auto wet = makeSamples(std::vector<float>(wets.back()));
        const double original = siSdr(r.samples, r.clean);
        for (const auto& [style, preset] : styles) {
            SoundSettings settings = preset;
            settings.engine = CleanupEngine::clean;
            const auto alone =
                measure(r, SoundRenderer::render(CleanedAudio{dry, wet}, engineAlone(preset.noise)));
            const auto shaped = measure(r, SoundRenderer::render(CleanedAudio{dry, wet}, settings));
            std::printf("| %s | %s | %+.1f | %+.1f | %+.1f (%+.1f) | %.1f → %.1f → %.1f |\n", r.name.c_str(),
                        style, shaped.pauses, shaped.speech, shaped.speech - shaped.pauses,
                        alone.speech - alone.pauses, original, alone.siSdr, shaped.siSdr);
            std::fflush(stdout);
        }
    }

    if (sweep) {
        std::printf("\n| noise | style | loudest pauses over strength 0…100 × level 0…100 | at |\n"
                    "|---|---|---|---|\n");
        for (std::size_t k = 0; k < recordings.size(); ++k) {
            const auto& r = recordings[k];
            const auto dry = makeSamples(std::vector<float>(r.samples));
            const auto wet = makeSamples(std::vector<float>(wets[k]));
            for (const auto& [style, preset] : styles) {
                double worst = -1e9, atNoise = 0, atLevel = 0;
                for (double strength = 0; strength <= 100; strength += 20)
                    for (double level = 0; level <= 100; level += 50) {
                        SoundSettings settings = preset;
                        settings.noise = strength;
                        settings.level = level;
                        const double pauses =
                            measure(r, SoundRenderer::render(CleanedAudio{dry, wet}, settings)).pauses;
                        if (pauses > worst) worst = pauses, atNoise = strength, atLevel = level;
                    }
                std::printf("| %s | %s | %+.2f | noise %.0f, level %.0f |\n", r.name.c_str(), style, worst,
                            atNoise, atLevel);
                std::fflush(stdout);
            }
        }
    }

    if (cli) {
        std::printf("\n| noise | style | `vantor clean`: pauses | speech |\n|---|---|---|---|\n");
        const auto folder = std::filesystem::temp_directory_path() / "vantor-contrast-bench";
        std::filesystem::create_directories(folder);
        for (const auto& r : recordings) {
            const auto source = folder / (r.name.substr(0, r.name.find(' ')) + "-" +
                                          r.name.substr(r.name.find(' ') + 1, 2) + ".wav");
            if (!writeWithSox(source, r.samples)) return 1;
            const auto original = readWithSox(source);
            Recording read = r;
            read.samples = original;
            for (const char* style : {"natural", "studio", "light"}) {
                auto out = cleanedByVantor(source.string(), style);
                out.resize(original.size());
                const auto m = measure(read, out);
                std::printf("| %s | %s | %+.1f | %+.1f |\n", r.name.c_str(), style, m.pauses, m.speech);
                std::fflush(stdout);
            }
        }
        std::filesystem::remove_all(folder);
    }
    return 0;
}
