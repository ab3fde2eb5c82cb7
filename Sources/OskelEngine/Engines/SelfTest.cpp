/*
 * Checks that the installed noise-removal models really lower noise. A fixed pseudo-random noise
 * signal is cleaned by the regular model and, when a Pro model path is set, by the Pro model. The
 * RMS drop over a measurement window is compared with minimum decibel thresholds. Setup pairs
 * model paths with cleaning functions, so tests can pass their own, while installed() wires in the
 * bundled engines. run writes success lines to out and failures to err, returning 0 or 1.
 */
#include "Engines/SelfTest.hpp"

#include "Engines/Bundle.hpp"
#include "Engines/DeepFilterEngine.hpp"
#include "Engines/ModelLocator.hpp"
#include "Engines/MossFormerEngine.hpp"
#include "Values/EngineError.hpp"
#include "Values/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <system_error>

namespace oskel::SelfTest {

namespace fs = std::filesystem;

std::vector<float> testSignal() {
    std::vector<float> out(signalLength);
    // Xorshift64 from a fixed nonzero seed, so every run produces the same test signal.
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    for (auto& sample : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 24 bits over 2^24 give v in [0, 1). For example, 8388608 gives 0.5, which maps
        // to a sample of 0.
        const float v = static_cast<float>(state >> 40) / 16777216.0f;
        // Rescales v to [-0.03, 0.03).
        sample = (v + v - 1.0f) * 0.03f;
    }
    return out;
}

double windowRMS(std::span<const float> samples) {
    double sum = 0.0;
    // Only the samples from windowStart to windowEnd count, so the input must reach windowEnd.
    for (std::size_t i = windowStart; i < windowEnd; ++i) {
        const double x = samples[i];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(windowEnd - windowStart));
}

double reductionDB(double inputRMS, double outputRMS) {
    // std::max keeps a NaN output, so a broken result can never pass as a huge reduction.
    return 20.0 * std::log10(inputRMS / std::max(outputRMS, 1e-9));
}

std::string decimalText(double value) {
    return NumberText::shortest(value);
}

Setup installed() {
    Setup setup;
    setup.cleanModel = ModelLocator::modelURL(Bundle::main());
    setup.clean = [](const fs::path& model, std::span<const float> signal) {
        DeepFilterEngine engine(model, 100.0f);
        return engine.clean(signal);
    };
    setup.proModel = MossFormerEngine::bundledModel(Bundle::main());
    setup.pro = [](const fs::path& model, std::span<const float> signal) {
        std::optional<MossFormerEngine> engine;
        try {
            engine.emplace(model, /*dither=*/true);
        } catch (const EngineError&) {
            // A constructor failure becomes ProModelUnusable, so run reports it as a missing
            // install. Errors thrown later by clean are not converted.
            throw ProModelUnusable();
        }
        return engine->clean(signal);
    };
    return setup;
}

namespace {

int fail(std::ostream& err, const std::string& message) {
    err << "SELF-TEST FAILED: " << message << '\n';
    err.flush();
    return 1;
}

bool usable(std::span<const float> audio) {
    return audio.size() == signalLength &&
           std::all_of(audio.begin(), audio.end(), [](float x) { return std::isfinite(x); });
}

bool isInstalledFile(const fs::path& model) {
    std::error_code error;
    // With the error_code overload, an unreadable or missing path yields false instead of
    // throwing.
    return fs::is_regular_file(model, error);
}

} // namespace

int run(const Setup& setup, std::ostream& out, std::ostream& err) {
    if (!setup.cleanModel) return fail(err, "the noise-removal model was not found");
    try {
        const std::vector<float> signal = testSignal();
        const std::vector<float> cleaned = setup.clean(*setup.cleanModel, signal);
        if (cleaned.size() != signalLength) return fail(err, "the cleaned audio has a different length");
        const double inputRMS = windowRMS(signal);
        const double cleanReduction = reductionDB(inputRMS, windowRMS(cleaned));
        // The negated test also fails a NaN reduction.
        if (!(cleanReduction > cleanMinimumDB))
            return fail(err, "noise only dropped by " + decimalText(cleanReduction) + " dB");

        std::optional<double> proReduction;
        // Without a Pro model path, the Pro check is skipped rather than failed.
        if (setup.proModel) {
            // Something sits where the model belongs but it is no model file (a folder, say).
            if (!setup.pro || !isInstalledFile(*setup.proModel))
                return fail(err, "Vantor Pro's model was not installed");
            const std::vector<float> pro = setup.pro(*setup.proModel, signal);
            if (!usable(pro)) return fail(err, "Vantor Pro returned unusable audio");
            proReduction = reductionDB(inputRMS, windowRMS(pro));
            if (!(*proReduction > proMinimumDB))
                return fail(err,
                            "Vantor Pro only lowered the noise by " + decimalText(*proReduction) + " dB");
        }

        if (proReduction)
            out << "PRO SELF-TEST OK: noise reduced by " << static_cast<long long>(*proReduction)
                << " dB with the installed Vantor Pro model\n";
        else
            out << "PRO SELF-TEST SKIPPED: no Vantor Pro model is installed\n";
        out << "SELF-TEST OK: noise reduced by " << static_cast<long long>(cleanReduction) << " dB\n";
        out.flush();
        return 0;
    } catch (const ProModelUnusable&) {
        return fail(err, "Vantor Pro's model was not installed");
    } catch (const std::exception& error) {
        // Any other exception's message becomes the failure text, and run still returns 1.
        return fail(err, error.what());
    }
}

int run() {
    return run(installed(), std::cout, std::cerr);
}

} // namespace oskel::SelfTest
