#pragma once

// Helpers shared by the noise-removal library's tests: a configuration like the shipped model's,
// scripted stand-ins for the three networks, signals and a scale-invariant SDR.

#include "DfNetwork.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace oskel::test {

inline std::string modelConfig(const std::string& extraDf = "", const std::string& model = "deepfilternet3") {
    return "[train]\nmodel = " + model +
           "\n\n[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\n"
           "nb_df = 96\nnorm_tau = 1\nmin_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\n" +
           extraDf + "\n[deepfilternet]\nconv_lookahead = 2\nconv_ch = 64\n";
}

// What the scripted networks return; tests change it between frames.
struct NetScript {
    float lsnr = 0.0f;
    std::vector<float> gains = std::vector<float>(32, 1.0f);
    std::vector<float> coefs = std::vector<float>(96 * 5 * 2, 0.0f);
    int encoderRuns = 0, erbRuns = 0, dfRuns = 0;
    std::vector<float> lastFeatErb, lastFeatSpec;

    // Deep-filter taps that pass the target frame through unchanged.
    void identityTaps(std::size_t nbDf = 96, std::size_t order = 5, std::size_t tap = 2) {
        coefs.assign(nbDf * order * 2, 0.0f);
        for (std::size_t k = 0; k < nbDf; ++k)
            coefs[(k * order + tap) * 2] = 1.0f;
    }
};

class ScriptedNets final : public df::DfNets {
public:
    explicit ScriptedNets(std::shared_ptr<NetScript> script) : script_(std::move(script)) {}
    float encode(std::span<const float> featErb, std::span<const float> featSpec) override {
        ++script_->encoderRuns;
        script_->lastFeatErb.assign(featErb.begin(), featErb.end());
        script_->lastFeatSpec.assign(featSpec.begin(), featSpec.end());
        return script_->lsnr;
    }
    std::span<const float> decodeErb() override {
        ++script_->erbRuns;
        return script_->gains;
    }
    std::span<const float> decodeDf() override {
        ++script_->dfRuns;
        return script_->coefs;
    }

private:
    std::shared_ptr<NetScript> script_;
};

inline std::unique_ptr<df::DfNetwork> scriptedNetwork(const std::shared_ptr<NetScript>& script,
                                                      df::DfNetworkOptions options = {},
                                                      const std::string& config = modelConfig()) {
    df::DfParams params;
    params.config = df::parseIni(config);
    return df::DfNetwork::create(std::move(params), options,
                                 [script](df::DfParams&, const df::NetSizes&, const df::DfNetworkOptions&) {
                                     return std::make_unique<ScriptedNets>(script);
                                 });
}

// Runs whole frames through a network; the tail is padded with zeros.
inline std::vector<float> runFrames(df::DfNetwork& network, const std::vector<float>& input,
                                    std::vector<float>* lsnrs = nullptr) {
    const std::size_t hop = network.hopSize();
    std::vector<float> frame(hop), out((input.size() + hop - 1) / hop * hop);
    for (std::size_t start = 0; start < input.size(); start += hop) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), std::min(hop, input.size() - start),
                    frame.begin());
        const float lsnr = network.process(frame, std::span(out).subspan(start, hop));
        if (lsnrs) lsnrs->push_back(lsnr);
    }
    return out;
}

// xorshift32, as a deterministic source of uniform noise in [-amplitude, amplitude].
inline std::vector<float> whiteNoise(std::size_t count, float amplitude, std::uint32_t seed = 0x9E3779B9u) {
    std::vector<float> out(count);
    std::uint32_t x = seed;
    for (auto& v : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = amplitude * (static_cast<float>(x) / 4294967295.0f * 2.0f - 1.0f);
    }
    return out;
}

// Brown (integrated, gently leaky) noise normalised to a peak of 1.
inline std::vector<float> brownNoise(std::size_t count, std::uint32_t seed = 0x1234567u) {
    auto white = whiteNoise(count, 1.0f, seed);
    std::vector<float> out(count);
    double y = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        y = 0.999 * y + 0.02 * white[i];
        out[i] = static_cast<float>(y);
        peak = std::max(peak, std::fabs(y));
    }
    for (auto& v : out)
        v = static_cast<float>(v / peak);
    return out;
}

inline double power(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return to > from ? sum / static_cast<double>(to - from) : 0.0;
}

inline double decibels(double powerRatio) {
    return 10.0 * std::log10(powerRatio);
}

// speech + noise scaled to the given speech-to-noise ratio (by mean power).
inline std::vector<float> mix(const std::vector<float>& speech, const std::vector<float>& noise,
                              double snrDb) {
    const double gain =
        std::sqrt(power(speech) / (power(noise, 0, speech.size()) * std::pow(10.0, snrDb / 10.0)));
    std::vector<float> out(speech.size());
    for (std::size_t i = 0; i < speech.size(); ++i)
        out[i] = speech[i] + static_cast<float>(gain * noise[i]);
    return out;
}

// Scale-invariant signal-to-distortion ratio of estimate against reference, in dB (means removed).
inline double siSdr(const std::vector<float>& reference, const std::vector<float>& estimate) {
    const std::size_t n = std::min(reference.size(), estimate.size());
    double meanR = 0.0, meanE = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        meanR += reference[i], meanE += estimate[i];
    meanR /= static_cast<double>(n);
    meanE /= static_cast<double>(n);
    double dot = 0.0, rr = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += (reference[i] - meanR) * (estimate[i] - meanE);
        rr += (reference[i] - meanR) * (reference[i] - meanR);
    }
    const double alpha = dot / rr;
    double target = 0.0, noise = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = alpha * (reference[i] - meanR);
        const double e = (estimate[i] - meanE) - t;
        target += t * t;
        noise += e * e;
    }
    return 10.0 * std::log10(target / noise);
}

} // namespace oskel::test

#include "TestSupport.hpp"
#include "logging/Logging.hpp"

#include <fstream>

namespace oskel::test {

// Installs a trace-level DfLogger for this test program on first use and returns what it queued since.
inline std::vector<df::logging::DfLogMessage> drainLibraryLog() {
    static df::logging::LogReceiver receiver = [] {
        auto [sender, queueEnd] = df::logging::makeLogQueue();
        df::logging::initLogger(std::move(sender), df::logging::Level::trace);
        return std::move(queueEnd);
    }();
    std::vector<df::logging::DfLogMessage> out;
    while (auto message = receiver.tryReceive())
        out.push_back(std::move(*message));
    return out;
}

inline std::filesystem::path shippedModel() {
    return sourceDir() / "Vendor" / "DeepFilterNet3_onnx.tar.gz";
}

// Speech in white noise at 5 dB SNR, then a second of digital silence, then a second of noise too quiet
// to count as sound (-80 dBFS), then the speech again: every per-hop decision of the library comes up.
// Empty when espeak-ng or sox is missing.
inline std::vector<float> speechWithSilences() {
    auto speech = synthesizeSpeech("Blocks of frames must sound the same as single frames.");
    if (speech.empty()) return {};
    for (auto& v : speech)
        v *= 0.5f;
    const auto noisy = mix(speech, whiteNoise(speech.size(), 1.0f, 99u), 5.0);
    auto out = noisy;
    out.resize(out.size() + 48000, 0.0f);
    const auto quiet = whiteNoise(48000, 1.7e-4f, 5u);
    out.insert(out.end(), quiet.begin(), quiet.end());
    out.insert(out.end(), noisy.begin(), noisy.end());
    return out;
}

// Largest difference between the two signals, relative to the first's peak.
inline float relativeDifference(const std::vector<float>& reference, const std::vector<float>& other) {
    float peak = 0.0f, worst = 0.0f;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        peak = std::max(peak, std::fabs(reference[i]));
        worst = std::max(worst, std::fabs(reference[i] - other.at(i)));
    }
    return worst / peak;
}

} // namespace oskel::test
