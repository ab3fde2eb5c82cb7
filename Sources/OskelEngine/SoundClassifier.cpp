/*
 * Finds the sound classifier's model folder, reads its raw float files, and turns a fixed-length
 * sound into log mel band values. MelFrontEnd's constructor checks the mel matrix and the sound
 * length, records each band's range of non-zero weights, builds a symmetric Hann window and plans
 * one FFTW real transform. compute reuses that plan for every frame: it pre-emphasises the sound,
 * reflects it at the ends, windows each frame into the middle of the transform buffer, takes the
 * power spectrum and sums each band's weights. Planning and plan destruction both hold one
 * process-wide mutex, but executing the plan does not.
 */
#include "SoundClassifier.hpp"

#include "SoundLabels.hpp"

#include <cmath>
#include <fftw3.h>
#include <fstream>
#include <mutex>
#include <numbers>
#include <system_error>

namespace oskel::soundclass {

namespace fs = std::filesystem;

namespace {

// FFTW's planner is not thread-safe; executing an existing plan on new arrays is.
std::mutex& plannerMutex() {
    // A function-local static is built on first use, even when several threads get there at once,
    // and every MelFrontEnd shares it.
    static std::mutex mutex;
    return mutex;
}

} // namespace

std::optional<fs::path> folder(const Bundle& bundle) {
    std::vector<fs::path> candidates;
    if (bundle.resourcesFolder) candidates.push_back(*bundle.resourcesFolder / folderName);
#ifdef OSKEL_SOURCE_ROOT
    candidates.push_back(fs::path(OSKEL_SOURCE_ROOT) / "Vendor" / folderName);
#endif
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // The first folder that holds the model file wins, so bundled resources come before the
        // source tree. The error_code makes an unreadable path count as missing instead of
        // throwing.
        if (fs::is_regular_file(candidate / modelFile, ec)) return candidate;
    }
    return std::nullopt;
}

std::vector<float> readFloats(const fs::path& file, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SoundClassifierError("Cannot open " + file.string());
    std::vector<float> values(count);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)));
    // A short read and any trailing bytes are both rejected, so the file must hold exactly count
    // floats.
    if (static_cast<std::size_t>(in.gcount()) != count * sizeof(float) || in.peek() != std::char_traits<char>::eof())
        throw SoundClassifierError(file.string() + " does not hold " + std::to_string(count) + " floats");
    return values; // the files are little-endian, as is every machine this runs on
}

struct MelFrontEnd::Impl {
    std::vector<float> matrix;                 // bands × bins
    std::vector<std::size_t> firstBin, endBin; // each band's non-zero weights
    std::vector<float> window;                 // windowLength, symmetric Hann
    std::vector<float> emphasised;             // samples - 1
    std::vector<float> power;                  // bins
    float* frame = nullptr;
    fftwf_complex* spectrum = nullptr;
    fftwf_plan plan = nullptr;

    ~Impl() {
        std::lock_guard lock(plannerMutex());
        if (plan) fftwf_destroy_plan(plan);
        if (frame) fftwf_free(frame);
        if (spectrum) fftwf_free(spectrum);
    }
};

MelFrontEnd::MelFrontEnd(std::span<const float> melMatrix, std::size_t samples)
    : samples_(samples), impl_(std::make_unique<Impl>()) {
    if (melMatrix.size() != bands * bins) throw SoundClassifierError("The mel matrix has the wrong size");
    // Reflecting 512 samples at each end needs more than 512 pre-emphasised samples.
    if (samples < fftSize / 2 + 2) throw SoundClassifierError("Too little sound for the classifier's front end");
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
        // A band with no non-zero weight gets the empty range [0, 0). Its sum stays 0, so its
        // value is (log(1e-5) + 4.5) / 5.
        m.firstBin[b] = first == bins ? 0 : first;
        m.endBin[b] = end;
    }
    m.window.resize(windowLength);
    for (std::size_t k = 0; k < windowLength; ++k)
        m.window[k] = static_cast<float>(
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(k) / (windowLength - 1)));
    m.emphasised.resize(samples - 1);
    m.power.resize(bins);
    std::lock_guard lock(plannerMutex());
    m.frame = fftwf_alloc_real(fftSize);
    m.spectrum = fftwf_alloc_complex(bins);
    // If either allocation fails, the plan stays null and the throw below fires. The lock guard is
    // released first during unwinding, so Impl's destructor can take the mutex again and free
    // whatever was allocated.
    if (m.frame && m.spectrum)
        m.plan = fftwf_plan_dft_r2c_1d(static_cast<int>(fftSize), m.frame, m.spectrum, FFTW_ESTIMATE);
    if (!m.plan) throw SoundClassifierError("Could not plan the classifier's Fourier transform");
    // compute writes only the windowLength middle samples of each frame. The zeroed padding on
    // either side must therefore be set once here and stay zero.
    for (std::size_t k = 0; k < fftSize; ++k) m.frame[k] = 0;
}

MelFrontEnd::~MelFrontEnd() = default;

void MelFrontEnd::compute(std::span<const float> sound, std::span<float> out) {
    const std::size_t count = frames();
    if (sound.size() != samples_ || out.size() != bands * count)
        throw SoundClassifierError("Wrong buffer size for the classifier's front end");
    Impl& m = *impl_;
    const std::size_t length = samples_ - 1;
    // emphasised[i] pairs sound[i + 1] with sound[i], so it holds one value fewer than the sound.
    for (std::size_t i = 0; i < length; ++i) m.emphasised[i] = sound[i + 1] - preEmphasis * sound[i];

    // The frame's window sits in the middle of the transform, which is centred on t·hop of the sound.
    const auto pad = static_cast<std::ptrdiff_t>(fftSize / 2);
    const auto offset = static_cast<std::ptrdiff_t>((fftSize - windowLength) / 2);
    const auto last = static_cast<std::ptrdiff_t>(length) - 1;
    for (std::size_t t = 0; t < count; ++t) {
        const std::ptrdiff_t begin = static_cast<std::ptrdiff_t>(t * hop) - pad + offset;
        for (std::size_t k = 0; k < windowLength; ++k) {
            std::ptrdiff_t i = begin + static_cast<std::ptrdiff_t>(k);
            // For example, i = -3 reads index 3, and i = last + 2 reads index last - 2.
            if (i < 0) i = -i; // reflected at the ends, without repeating the edge sample
            else if (i > last) i = 2 * last - i;
            m.frame[static_cast<std::size_t>(offset) + k] = m.emphasised[static_cast<std::size_t>(i)] * m.window[k];
        }
        fftwf_execute(m.plan);
        for (std::size_t f = 0; f < bins; ++f)
            m.power[f] = m.spectrum[f][0] * m.spectrum[f][0] + m.spectrum[f][1] * m.spectrum[f][1];
        for (std::size_t b = 0; b < bands; ++b) {
            const float* row = m.matrix.data() + b * bins;
            float sum = 0;
            for (std::size_t f = m.firstBin[b]; f < m.endBin[b]; ++f) sum += row[f] * m.power[f];
            // The 1e-5 keeps silent bands finite. out is band-major: band b's frames lie
            // consecutively, starting at b * count.
            out[b * count + t] = (std::log(sum + 1e-5f) + 4.5f) / 5.0f;
        }
    }
}

} // namespace oskel::soundclass
