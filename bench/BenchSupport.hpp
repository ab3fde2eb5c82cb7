#pragma once

// Shared by the benchmark programs: test sound, sound read through sox, real-time counters, thread CPU time,
// resident memory and the libebur128 reference run.

#include <array>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <ebur128.h>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace oskel::bench {

// Uniform white noise in [-0.03, 0.03) with a slow square tone on top, so engines have work to do.
inline std::vector<float> noisySound(double seconds, double sampleRate = 48000) {
    std::vector<float> out(static_cast<std::size_t>(seconds * sampleRate));
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    for (std::size_t i = 0; i < out.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        float v = static_cast<float>(state >> 40) / 16777216.0f;
        out[i] =
            (v + v - 1.0f) * 0.03f + ((i / 4800) % 2 ? 0.1f : -0.1f) * static_cast<float>((i % 110) < 55);
    }
    return out;
}

// Mono 16-bit PCM WAV of `minutes` of noisySound, written a minute at a time so an hour never sits in
// memory. False when the file can't be written.
inline bool writeNoisyWav(const std::string& file, int minutes, int rate = 48000) {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(std::size_t(minutes) * 60 * rate * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * 2));
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    const std::vector<float> minute = noisySound(60, rate);
    std::vector<std::int16_t> pcm(minute.size());
    for (std::size_t i = 0; i < minute.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(std::fmax(-1.0f, std::fmin(1.0f, minute[i])) * 32767);
    for (int m = 0; m < minutes; ++m)
        out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    return static_cast<bool>(out);
}

// Speech-like sound: bursts of shaped noise in 4 Hz syllables, talking for `talkSeconds` of every
// `periodSeconds`, over a quiet hiss.
inline std::vector<float> speechLikeSound(double seconds, unsigned seed, double periodSeconds,
                                          double talkSeconds, int sampleRate = 48000) {
    std::vector<float> x(static_cast<std::size_t>(seconds * sampleRate));
    std::mt19937 random(seed);
    std::normal_distribution<double> white(0, 1);
    double low = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        low = 0.97 * low + 0.03 * white(random);
        const double t = static_cast<double>(i) / sampleRate;
        const double syllables = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
        const bool talking = std::fmod(t, periodSeconds) < talkSeconds;
        x[i] = static_cast<float>((talking ? 0.3 * syllables * (low * 4 + 0.2 * white(random)) : 0) +
                                  0.001 * white(random));
    }
    return x;
}

// The 32-bit floats a shell command writes to its standard output (empty when it can't run).
inline std::vector<float> floatsFrom(const std::string& command) {
    std::vector<float> samples;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<float, 4096> buffer;
        while (const std::size_t n = std::fread(buffer.data(), sizeof(float), buffer.size(), pipe))
            samples.insert(samples.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        pclose(pipe);
    }
    return samples;
}

// Any file sox reads, as mono 48 kHz floats (empty when sox or the file is missing).
inline std::vector<float> readWithSox(const std::filesystem::path& file) {
    return floatsFrom("sox -V1 '" + file.string() +
                      "' -t raw -e floating-point -b 32 -r 48000 -c 1 - 2>/dev/null");
}

// "x_realtime": seconds of sound per wall second; "rtf": its inverse (processing time / sound duration).
inline void setRealTimeCounters(benchmark::State& state, double soundSecondsPerIteration) {
    const double audio = soundSecondsPerIteration * static_cast<double>(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    state.counters["rtf"] =
        benchmark::Counter(audio, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// CPU time of the calling thread: the machine is shared, and time others take must not count.
inline double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Integrated loudness of mono sound by libebur128: the independent meter and the reference run.
inline double ebur128Loudness(const std::vector<float>& x, unsigned long sampleRate = 48000) {
    ebur128_state* meter = ebur128_init(1, sampleRate, EBUR128_MODE_I);
    ebur128_add_frames_float(meter, x.data(), x.size());
    double loudness = 0;
    ebur128_loudness_global(meter, &loudness);
    ebur128_destroy(&meter);
    return loudness;
}

// From /proc/self/status, in bytes: "VmRSS:" (resident now) or "VmHWM:" (its high-water mark).
inline long long resident(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string(field).size()) * 1024;
    return -1;
}

// Resets the high-water mark to the resident size now.
inline bool resetPeak() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    return static_cast<bool>(refs);
}

} // namespace oskel::bench
