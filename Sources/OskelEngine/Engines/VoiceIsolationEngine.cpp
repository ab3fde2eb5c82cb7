/*
 * Removes noise from 48 kHz mono samples with the WebRTC audio processing library, set up for
 * noise suppression alone at its strongest level. Suppressor feeds its input to the library one
 * fixed block at a time and hands the output out in pieces of any size the caller asks for.
 * renderAligned pulls input length plus latency frames through a render function in slices,
 * checking for a stop and reporting progress as it goes. It then drops the leading latency frames
 * so that output lines up with input, and rejects any non-finite result. clean joins the two.
 */
#include "Engines/VoiceIsolationEngine.hpp"

#include "Sound/SampleBound.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace oskel {

namespace {

using Engine = VoiceIsolationEngine;

// The strongest suppression the library offers.
constexpr auto suppressionLevel = webrtc::NoiseSuppression::kVeryHigh;

// ProcessStream takes exactly one chunk per call, so a block must hold kChunkSizeMs of audio at
// the engine's rate.
static_assert(Engine::blockFrames == webrtc::AudioProcessing::kChunkSizeMs * Engine::sampleRate / 1000);

// Noise suppression alone: no gain control, high-pass, echo canceller or level tools (all off from
// creation), and neither the adaptive gain manager nor the experimental suppressor, which would add delay.
std::unique_ptr<webrtc::AudioProcessing> makeProcessor() {
    webrtc::Config config;
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) throw EngineError::couldNotStart();
    webrtc::NoiseSuppression* ns = apm->noise_suppression();
    webrtc::StreamConfig mono(Engine::sampleRate, 1);
    // Input, output and both reverse streams are all mono at the engine's rate.
    webrtc::ProcessingConfig streams({mono, mono, mono, mono});
    if (!ns || ns->set_level(suppressionLevel) != webrtc::AudioProcessing::kNoError ||
        ns->Enable(true) != webrtc::AudioProcessing::kNoError ||
        apm->Initialize(streams) != webrtc::AudioProcessing::kNoError)
        throw EngineError::couldNotStart();
    return apm;
}

} // namespace

namespace voice_isolation {

struct Suppressor::State {
    std::unique_ptr<webrtc::AudioProcessing> apm = makeProcessor();
    webrtc::StreamConfig stream{Engine::sampleRate, 1};
    std::span<const float> input;
    std::size_t read = 0; // input frames consumed
    std::array<float, Engine::blockFrames> inBlock{};
    std::array<float, Engine::blockFrames> outBlock{};
    // Starting at a full count marks the block as used up, so the first render call processes a
    // block before it copies anything.
    std::size_t outUsed = Engine::blockFrames; // frames of outBlock already handed out

    void processNextBlock() {
        // read grows by whole blocks and can pass the input's end, so this yields zero once the
        // input is used up.
        std::size_t available = read < input.size() ? std::min(input.size() - read, inBlock.size()) : 0;
        // The suppressor turns its input into 16-bit values: a NaN there is undefined and breaks its
        // estimates for good.
        copyBounded(input.subspan(std::min(read, input.size()), available), inBlock);
        // Zeros fill out the last partial block and every block after the input ends, so the
        // latency tail can still be rendered.
        std::fill(inBlock.begin() + static_cast<std::ptrdiff_t>(available), inBlock.end(), 0.0f);
        read += inBlock.size();
        const float* source = inBlock.data();
        float* destination = outBlock.data();
        if (apm->ProcessStream(&source, stream, stream, &destination) != webrtc::AudioProcessing::kNoError)
            throw EngineError::couldNotStart();
        outUsed = 0;
    }
};

Suppressor::Suppressor(std::span<const float> input) : state_(std::make_unique<State>()) {
    state_->input = input;
}

Suppressor::~Suppressor() = default;

void Suppressor::render(std::span<float> out) {
    State& s = *state_;
    std::size_t done = 0;
    while (done < out.size()) {
        // A block is processed only when the previous one has been fully handed out, so one call
        // may span several blocks.
        if (s.outUsed == s.outBlock.size()) s.processNextBlock();
        std::size_t n = std::min(out.size() - done, s.outBlock.size() - s.outUsed);
        std::copy_n(s.outBlock.begin() + static_cast<std::ptrdiff_t>(s.outUsed), n,
                    out.begin() + static_cast<std::ptrdiff_t>(done));
        s.outUsed += n;
        done += n;
    }
}

// For example, with n = 1000 and a latency of 480, 1480 frames are rendered and the first 480 are
// dropped, leaving 1000 that line up with the input.
std::vector<float> renderAligned(std::span<const float> samples, std::size_t latency,
                                 const RenderNext& renderNext, const Progress& progress,
                                 std::stop_token stop) {
    const std::size_t n = samples.size();
    const std::size_t total = n + latency;
    std::vector<float> result;
    result.reserve(total);
    while (result.size() < total) {
        checkCancelled(stop);
        std::size_t done = result.size();
        std::size_t count = std::min(total - done, Engine::sliceFrames);
        result.resize(done + count);
        renderNext(std::span<float>(result).subspan(done, count));
        report(progress, static_cast<double>(result.size()) / static_cast<double>(total));
    }
    result.erase(result.begin(),
                 result.begin() + static_cast<std::ptrdiff_t>(std::min(latency, result.size())));
    // A shorter result after the latency is dropped means the render function fell short.
    if (result.size() < n) throw EngineError::couldNotStart();
    result.resize(n);
    if (!std::all_of(result.begin(), result.end(), [](float v) { return std::isfinite(v); }))
        throw EngineError::couldNotStart();
    // Because the test is compile-time, no blending loop is built when processedShare is 1.
    // Otherwise each output sample is mixed with its original in that proportion.
    if constexpr (Engine::processedShare < 1.0) {
        for (std::size_t i = 0; i < n; ++i)
            result[i] = static_cast<float>(Engine::processedShare * result[i] +
                                           (1.0 - Engine::processedShare) * samples[i]);
    }
    return result;
}

} // namespace voice_isolation

bool VoiceIsolationEngine::isAvailable() {
    // A processor is built and discarded once, on the first call, and every later call reuses that
    // answer.
    static const bool available = [] {
        try {
            makeProcessor();
            return true;
        } catch (const EngineError&) {
            return false;
        }
    }();
    return available;
}

std::vector<float> VoiceIsolationEngine::clean(std::span<const float> samples, const Progress& progress,
                                               std::stop_token stop) const {
    // Empty input returns at once, without building a processor.
    if (samples.empty()) return {};
    voice_isolation::Suppressor suppressor(samples);
    return voice_isolation::renderAligned(
        samples, latencyFrames, [&](std::span<float> out) { suppressor.render(out); }, progress, stop);
}

} // namespace oskel
