/*
 * Finds the classifier's folder, reads raw float files, and turns 32 kHz sound into the network's
 * log-mel input. MelFrontEnd's constructor does all allocation and FFTW planning, under the shared
 * planner mutex. compute then reuses Impl's buffers on every call: it pre-emphasises the sound
 * into padded and reflects both ends. Then, for each frame, it windows, transforms, takes power,
 * sums the mel bands over their non-zero weights, and scales the logarithm, writing the result
 * band by band.
 */
#include "Speech/SoundClassifier.hpp"

#include "Cache/Paths.hpp"
#include "FftwPlanner.hpp"
#include "Insights/SoundLabels.hpp"

#include <Eigen/Core>
#include <cmath>
#include <fftw3.h>
#include <fstream>
#include <mutex>
#include <numbers>
#include <system_error>

namespace oskel::soundclass {

namespace fs = std::filesystem;

// A candidate counts only if the model file in it is a regular file; a filesystem error is treated
// as absent.
std::optional<fs::path> folder(const Bundle& bundle) {
    std::vector<fs::path> candidates;
    if (bundle.resourcesFolder) candidates.push_back(*bundle.resourcesFolder / folderName);
    if (auto development = Paths::developmentResources()) candidates.push_back(*development / folderName);
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate / modelFile, ec)) return candidate;
    }
    return std::nullopt;
}

std::vector<float> readFloats(const fs::path& file, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SoundClassifierError("Cannot open " + file.string());
    std::vector<float> values(count);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)));
    // A short file and a file with bytes left over are both rejected.
    if (static_cast<std::size_t>(in.gcount()) != count * sizeof(float) ||
        in.peek() != std::char_traits<char>::eof())
        throw SoundClassifierError(file.string() + " does not hold " + std::to_string(count) + " floats");
    return values; // the files are little-endian, as is every machine this runs on
}

struct MelFrontEnd::Impl {
    std::vector<float> matrix;                 // bands × bins
    std::vector<std::size_t> firstBin, endBin; // each band's non-zero weights
    std::vector<float> window;                 // windowLength, symmetric Hann
    std::vector<float> padded;                 // the pre-emphasised sound, reflected fftSize / 2 at each end
    std::vector<float> power;                  // bins
    std::vector<float> sums;                   // bands
    float* frame = nullptr;
    fftwf_complex* spectrum = nullptr;
    fftwf_plan plan = nullptr;

    ~Impl() {
        std::lock_guard lock(fftwPlannerMutex());
        if (plan) fftwf_destroy_plan(plan);
        if (frame) fftwf_free(frame);
        if (spectrum) fftwf_free(spectrum);
    }
};

MelFrontEnd::MelFrontEnd(std::span<const float> melMatrix, std::size_t samples)
    : samples_(samples), impl_(std::make_unique<Impl>()) {
    if (melMatrix.size() != bands * bins) throw SoundClassifierError("The mel matrix has the wrong size");
    // Reflecting 512 samples at each end needs more than 512 pre-emphasised samples.
    if (samples < fftSize / 2 + 2)
        throw SoundClassifierError("Too little sound for the classifier's front end");
    Impl& m = *impl_;
    m.matrix.assign(melMatrix.begin(), melMatrix.end());
    m.firstBin.assign(bands, 0);
    m.endBin.assign(bands, 0);
    for (std::size_t b = 0; b < bands; ++b) {
        const float* row = m.matrix.data() + b * bins;
        std::size_t first = bins, end = 0;
        for (std::size_t f = 0; f < bins; ++f)
            if (row[f] != 0) {
                if (first == bins) first = f;
                end = f + 1;
            }
        // A row with no non-zero weight gets the range [0, 0), so its sum is zero.
        m.firstBin[b] = first == bins ? 0 : first;
        m.endBin[b] = end;
    }
    m.window.resize(windowLength);
    for (std::size_t k = 0; k < windowLength; ++k)
        m.window[k] = static_cast<float>(
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(k) / (windowLength - 1)));
    // The samples − 1 pre-emphasised values, plus 512 reflected values at each end.
    m.padded.resize(samples - 1 + fftSize);
    m.power.resize(bins);
    m.sums.resize(bands);
    // FFTW planning is not thread-safe, so it shares one mutex with the destructor's cleanup.
    std::lock_guard lock(fftwPlannerMutex());
    m.frame = fftwf_alloc_real(fftSize);
    m.spectrum = fftwf_alloc_complex(bins);
    if (m.frame && m.spectrum)
        m.plan = fftwf_plan_dft_r2c_1d(static_cast<int>(fftSize), m.frame, m.spectrum, FFTW_ESTIMATE);
    if (!m.plan) throw SoundClassifierError("Could not plan the classifier's Fourier transform");
    // compute only ever writes the middle 800 values, at offset 112, so the 112 zeros on each side
    // stay zero for every frame.
    for (std::size_t k = 0; k < fftSize; ++k)
        m.frame[k] = 0;
}

MelFrontEnd::~MelFrontEnd() = default;

void MelFrontEnd::compute(std::span<const float> sound, std::span<float> out) {
    const std::size_t count = frames();
    if (sound.size() != samples_ || out.size() != bands * count)
        throw SoundClassifierError("Wrong buffer size for the classifier's front end");
    Impl& m = *impl_;
    const std::size_t length = samples_ - 1, pad = fftSize / 2;
    float* y = m.padded.data() + pad;
    // Pre-emphasis yields one value fewer than the sound: y[i] = x[i+1] − 0.97·x[i].
    for (std::size_t i = 0; i < length; ++i)
        y[i] = sound[i + 1] - preEmphasis * sound[i];
    // Reflected at the ends, without repeating the edge sample.
    for (std::size_t i = 1; i <= pad; ++i) {
        // For example, y[−1] = y[1] and y[length] = y[length − 2]. Reading y[length − 1 − 512]
        // needs length above 512, which is why the constructor demands 514 samples.
        y[-static_cast<std::ptrdiff_t>(i)] = y[i];
        y[length - 1 + i] = y[length - 1 - i];
    }

    // Frame t is centred on sample t·hop; its window sits in the middle of the transform.
    const std::size_t offset = (fftSize - windowLength) / 2;
    for (std::size_t t = 0; t < count; ++t) {
        // padded index t·hop is y[t·hop − 512], so the 1024-point frame is centred on y[t·hop].
        const float* in = m.padded.data() + t * hop + offset;
        for (std::size_t k = 0; k < windowLength; ++k)
            m.frame[offset + k] = in[k] * m.window[k];
        fftwf_execute(m.plan);
        for (std::size_t f = 0; f < bins; ++f)
            m.power[f] = m.spectrum[f][0] * m.spectrum[f][0] + m.spectrum[f][1] * m.spectrum[f][1];
        for (std::size_t b = 0; b < bands; ++b) {
            const auto first = static_cast<Eigen::Index>(m.firstBin[b]);
            const auto width = static_cast<Eigen::Index>(m.endBin[b]) - first;
            // The dot product runs only over the band's non-zero range, which gives the same sum
            // as the full row.
            m.sums[b] = Eigen::Map<const Eigen::VectorXf>(m.matrix.data() + b * bins + first, width)
                            .dot(Eigen::Map<const Eigen::VectorXf>(m.power.data() + first, width));
        }
        Eigen::Map<Eigen::ArrayXf> sums(m.sums.data(), bands);
        // Computes (ln(sum + 1e-5) + 4.5) / 5; the 1e-5 keeps a silent band finite.
        sums = ((sums + 1e-5f).log() + 4.5f) / 5.0f; // in place: nothing allocated per frame
        for (std::size_t b = 0; b < bands; ++b)
            out[b * count + t] = m.sums[b];
    }
}

} // namespace oskel::soundclass
