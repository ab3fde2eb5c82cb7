#pragma once

// Ten minutes of real read speech for the benchmarks: the LibriVox clips of pocketsphinx-testdata brought to
// 48 kHz and joined with 0.7 s pauses, clean or with white noise below the speech.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace oskel::bench {

inline const std::filesystem::path librivox = "/usr/share/pocketsphinx/test/data/librivox";

inline const std::vector<std::string> clipNumbers = {"0870", "0880", "0890", "0920", "0930"};

inline std::filesystem::path clipPath(const std::string& number) {
    return librivox / ("sense_and_sensibility_01_austen_64kb-" + number + ".wav");
}

// The clips are 16-bit mono 16 kHz WAV with a 44-byte header; each is raised to 48 kHz by linear
// interpolation (the recogniser's own resampler filters above 7 kHz anyway). Empty when it is missing.
inline std::vector<float> readClip(const std::string& number) {
    const auto path = clipPath(number);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    std::fseek(file, 44, SEEK_SET);
    std::vector<std::int16_t> pcm;
    std::int16_t block[4096];
    while (std::size_t n = std::fread(block, 2, 4096, file))
        pcm.insert(pcm.end(), block, block + n);
    std::fclose(file);
    std::vector<float> out;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const float a = pcm[i] / 32768.0f, b = (i + 1 < pcm.size() ? pcm[i + 1] : pcm[i]) / 32768.0f;
        for (int k = 0; k < 3; ++k)
            out.push_back(a + (b - a) * k / 3.0f);
    }
    return out;
}

// The words of a clip as its reference transcription writes them.
inline std::vector<std::string> clipWords(const std::string& number) {
    std::ifstream in(librivox / "transcription");
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);) {
        if (line.find("-" + number + ")") == std::string::npos) continue;
        std::istringstream parts(line.substr(0, line.rfind('(')));
        for (std::string w; parts >> w;)
            if (w != "<s>" && w != "</s>") words.push_back(w);
    }
    return words;
}

// The clips joined.
inline std::vector<float> readClips() {
    std::vector<float> out;
    for (const auto& number : clipNumbers) {
        const auto clip = readClip(number);
        if (clip.empty()) return {};
        out.insert(out.end(), clip.begin(), clip.end());
    }
    return out;
}

// Ten minutes: the clips over and over, each followed by 0.7 s of silence; noise `snrDb` below the speech
// power when finite.
inline std::vector<float> tenMinutes(double snrDb) {
    const auto clips = readClips();
    if (clips.empty()) return {};
    std::vector<float> out;
    while (out.size() < 600 * 48000) {
        out.insert(out.end(), clips.begin(), clips.end());
        out.insert(out.end(), std::size_t(0.7 * 48000), 0.0f);
    }
    out.resize(600 * 48000);
    if (std::isfinite(snrDb)) {
        double power = 0;
        for (float x : clips)
            power += double(x) * x;
        power /= double(clips.size());
        std::mt19937 random(1);
        std::normal_distribution<float> noise(0.0f, float(std::sqrt(power / std::pow(10.0, snrDb / 10))));
        for (auto& x : out)
            x += noise(random);
    }
    return out;
}

} // namespace oskel::bench
