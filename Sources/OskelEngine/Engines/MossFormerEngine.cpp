/*
 * Cleans a recording with a mask network over short-time spectra. The samples are bounded and
 * scaled, features for each chunk of frames go to the network, and the returned masks are blended
 * across overlapping chunks. Each finished frame is windowed, transformed, masked, transformed
 * back and overlap-added. The Transforms helper owns the FFTW buffers and plans under the planner
 * lock. Other members find the bundled model and remove an old downloaded copy.
 */
#include "Engines/MossFormerEngine.hpp"

#include "Cache/Paths.hpp"
#include "FftwPlanner.hpp"
#include "Sound/SampleBound.hpp"
#include "Values/EngineError.hpp"

#include <cmath>
#include <cstdlib>
#include <fftw3.h>
#include <map>
#include <numbers>
#include <stdexcept>
#include <system_error>

namespace oskel {

namespace fs = std::filesystem;
namespace Plan = MossFormerPlan;

// The real-input forward transform and its inverse, 1920 points. Of the full complex spectrum only bins
// 0...960 carry information for a real frame, and the inverse of a conjugate-symmetric spectrum is real, so
// the half-spectrum transforms give what the full complex ones would.
struct MossFormerEngine::Transforms {
    float* frame = nullptr;
    fftwf_complex* spectrum = nullptr;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    // Planning happens under the shared planner lock because FFTW's planner is not thread-safe.
    Transforms() {
        std::lock_guard lock(fftwPlannerMutex());
        frame = fftwf_alloc_real(Plan::window);
        spectrum = fftwf_alloc_complex(Plan::bins);
        if (frame && spectrum) {
            constexpr int n = static_cast<int>(Plan::window);
            forward = fftwf_plan_dft_r2c_1d(n, frame, spectrum, FFTW_ESTIMATE);
            inverse = fftwf_plan_dft_c2r_1d(n, spectrum, frame, FFTW_ESTIMATE);
        }
        if (!forward || !inverse) {
            release();
            throw EngineError::couldNotStart();
        }
    }
    ~Transforms() {
        std::lock_guard lock(fftwPlannerMutex());
        release();
    }
    Transforms(const Transforms&) = delete;
    Transforms& operator=(const Transforms&) = delete;

private:
    // Only called with the lock held; it copes with a part-built state where allocation or
    // planning failed.
    void release() {
        if (forward) fftwf_destroy_plan(forward);
        if (inverse) fftwf_destroy_plan(inverse);
        if (frame) fftwf_free(frame);
        if (spectrum) fftwf_free(spectrum);
        forward = inverse = nullptr;
        frame = nullptr;
        spectrum = nullptr;
    }
};

// The window is a symmetric Hamming window: 0.54 − 0.46·cos(2πn/(N−1)), so the first and last
// values are 0.08 and the middle is near 1.
MossFormerEngine::MossFormerEngine(MaskNetwork network, bool dither)
    : network_(std::move(network)), transforms_(std::make_unique<Transforms>()), window_(Plan::window),
      dither_(dither) {
    // A network that cannot be called is refused before any sound is processed.
    if (!network_) throw EngineError::couldNotStart();
    for (std::size_t n = 0; n < Plan::window; ++n)
        window_[n] =
            static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                      static_cast<double>(Plan::window - 1)));
}

MossFormerEngine::~MossFormerEngine() = default;

std::vector<float> MossFormerEngine::mask(std::span<const float> features) {
    // Both sizes are checked, so a network returning the wrong amount fails cleanly instead of
    // being read out of range.
    if (features.size() != featureValues) throw std::invalid_argument("a chunk holds 512 x 180 features");
    std::vector<float> result = network_(features);
    if (result.size() != maskValues) throw EngineError::couldNotStart();
    return result;
}

std::vector<float> MossFormerEngine::clean(std::span<const float> samples, const Progress& progress,
                                           std::stop_token stop) {
    const std::size_t n = samples.size();
    if (n == 0) return {};
    // The padded buffer has room for every whole frame, and its tail stays zero.
    const auto [paddedSamples, frames] = Plan::padded(n);
    std::vector<float> x(paddedSamples, 0.0f);
    // A broken sample would spread through its frames' features and spectra: read it as silence, and an
    // absurd one as the largest the engines take.
    for (std::size_t i = 0; i < n; ++i)
        x[i] = boundedSample(samples[i]) * Plan::scale;
    const std::vector<std::size_t> starts = Plan::chunkStarts(frames);
    // acc gathers the windowed output frames and norm the squared window at each sample; their
    // ratio undoes the overlap of windows.
    std::vector<float> acc(paddedSamples, 0.0f);
    std::vector<float> norm(paddedSamples, 0.0f);
    // Blended masks of the frames that later chunks may still add to.
    std::map<std::size_t, std::vector<float>> pending;
    std::size_t done = 0;
    std::vector<float> features(featureValues);
    Transforms& fft = *transforms_;
    constexpr float inverseScale = 1.0f / static_cast<float>(Plan::window);

    // Each gain scales both the real and imaginary parts of its bin, changing the level but not
    // the phase. The inverse is unnormalised, so it is divided by the window length, then windowed
    // again before being added.
    auto synthesize = [&](std::size_t frame, const std::vector<float>& gains) {
        float* at = &x[frame * Plan::hop];
        for (std::size_t t = 0; t < Plan::window; ++t)
            fft.frame[t] = at[t] * window_[t];
        fftwf_execute(fft.forward);
        for (std::size_t b = 0; b < Plan::bins; ++b) {
            fft.spectrum[b][0] *= gains[b];
            fft.spectrum[b][1] *= gains[b];
        }
        fftwf_execute(fft.inverse);
        float* sum = &acc[frame * Plan::hop];
        float* power = &norm[frame * Plan::hop];
        for (std::size_t t = 0; t < Plan::window; ++t) {
            sum[t] += fft.frame[t] * inverseScale * window_[t];
            power[t] += window_[t] * window_[t];
        }
    };

    for (std::size_t k = 0; k < starts.size(); ++k) {
        checkCancelled(stop);
        const std::size_t start = starts[k];
        features_.features(x, start, start + Plan::chunkFrames, frames, dither_, features);
        const std::vector<float> chunkMask = mask(features);
        for (std::size_t l = 0; l < Plan::chunkFrames; ++l) {
            const std::size_t f = start + l;
            // Frames below done were already synthesised, so late contributions to them are
            // dropped.
            if (f < done) continue;
            const float w = Plan::weight(k, f, starts);
            // Written as !(w > 0) so a NaN weight is skipped along with zero and negative ones.
            if (!(w > 0)) continue;
            auto& row = pending[f];
            if (row.empty()) row.assign(Plan::bins, 0.0f);
            const float* m = &chunkMask[l * Plan::bins];
            for (std::size_t b = 0; b < Plan::bins; ++b)
                row[b] += w * m[b];
        }
        // Frames below the next chunk's start are synthesised now and leave pending; the last
        // chunk flushes every frame.
        const std::size_t limit = k + 1 < starts.size() ? starts[k + 1] : frames;
        for (auto it = pending.begin(); it != pending.end() && it->first < limit;) {
            synthesize(it->first, it->second);
            it = pending.erase(it);
        }
        done = limit;
        // Progress moves once per chunk, e.g. 1/4, 2/4, 3/4 and 1 for four chunks.
        report(progress, static_cast<double>(k + 1) / static_cast<double>(starts.size()));
    }

    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A sample no window reached has a norm of about 0 and gives silence, not a division by 0.
        // Dividing by scale undoes the scaling applied on the way in.
        out[i] = norm[i] > 1e-11f ? acc[i] / norm[i] / Plan::scale : 0.0f;
        // Only a network giving unusable masks gets here.
        if (!std::isfinite(out[i])) throw EngineError::couldNotStart();
    }
    return out;
}

std::optional<fs::path> MossFormerEngine::bundledModel(const Bundle& bundle) {
    // Without a resources folder there is nothing to look in.
    if (!bundle.resourcesFolder) return std::nullopt;
    fs::path model = *bundle.resourcesFolder / modelPath;
    std::error_code ec;
    if (!fs::exists(model, ec)) return std::nullopt;
    return model;
}

std::optional<fs::path> MossFormerEngine::dataFolder() {
    return Paths::dataHome();
}

void MossFormerEngine::removeOldDownload() {
    if (auto folder = dataFolder()) removeOldDownload(*folder);
}

void MossFormerEngine::removeOldDownload(const fs::path& data) {
    // Removes the named model folder under the data home, then the Models folder too if that
    // leaves it empty.
    const fs::path models = data / "Vantor" / "Models";
    const fs::path folder = models / folderName;
    std::error_code ec;
    // A link there goes, not what it points to.
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    fs::remove_all(folder, ec);
    fs::directory_iterator listing(models, ec);
    // If the folder cannot be listed, it is left in place.
    if (ec) return;
    // A listing that starts at the end iterator means the folder is empty.
    if (listing == fs::directory_iterator()) fs::remove(models, ec);
}

} // namespace oskel
