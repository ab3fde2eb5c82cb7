// Loading a Network: the model parsed, built once with a different frame count to find each value's time
// axis when streaming, then for real (and for one frame, when blocks may run part-filled).

#include "Onnx/OnnxModel.hpp"
#include "Streaming/NetRuntime.hpp"
#include "Streaming/NetworkBuilder.hpp"
#include "Streaming/NetworkImpl.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace oskel::net {

namespace {

using namespace detail;

// The probe build runs options.frames + 2 frames. A 3-frame block is probed at 5 frames, and the
// probe's per-value shapes go to the streaming builder so it can pick out each value's time axis.
constexpr std::int64_t probeFrames = 2;
// This upper bound applies only to streaming blocks; whole mode checks only that at least one
// frame is asked for.
constexpr std::int64_t maxBlockFrames = 4096;

std::shared_ptr<const Network> loadModel(std::span<const std::byte> bytes, const LoadOptions& options) {
    const onnx::Model model = onnx::parseModel(bytes);
    // An opsetVersion of 0 or less skips this check, so only versions 1 to 6 are refused here.
    if (model.opsetVersion > 0 && model.opsetVersion < 7)
        throw Error("Opset " + std::to_string(model.opsetVersion) + " is too old");
    // Whole mode builds once, with no probe and no shapes passed to the builder.
    if (options.mode == Mode::whole) {
        if (options.frames < 1) throw Error("Whole mode needs at least one frame");
        Builder b(model, options.frames, Mode::whole, nullptr);
        b.setCompactWeights(options.compactWeights);
        return std::make_shared<const Network>(b.build());
    }
    if (options.frames < 1 || options.frames > maxBlockFrames)
        throw Error("A streaming block holds 1 to " + std::to_string(maxBlockFrames) + " frames");
    // Build once with another number of frames to learn which axis of each value is time.
    Builder probe(model, options.frames + probeFrames, Mode::whole, nullptr);
    std::map<std::string, detail::Shape> shapes;
    // Only Error is rewrapped with the streaming explanation; any other exception from the probe
    // passes through unchanged.
    try {
        probe.build();
        shapes = probe.shapes();
    } catch (const Error& e) {
        throw Error(std::string("The network cannot run on several frames, so it cannot be streamed: ") +
                    e.what());
    }
    Builder b(model, options.frames, Mode::streaming, &shapes);
    b.setCompactWeights(options.compactWeights);
    auto impl = b.build();
    // The one-frame network is kept in impl->single only when its total state, its kernel count,
    // and each kernel's state size and state offset all equal this block's.
    if (options.frames > 1) {
        LoadOptions one = options;
        one.frames = 1;
        // The recursive call has frames == 1, so it skips this branch and the recursion stops one
        // level down; it parses the bytes and runs its own probe build again.
        auto single = loadModel(bytes, one);
        const auto& si = single->impl();
        bool same = si.stateFloats == impl->stateFloats && si.kernels.size() == impl->kernels.size();
        for (std::size_t k = 0; same && k < si.kernels.size(); ++k)
            same = si.kernels[k]->stateFloats == impl->kernels[k]->stateFloats &&
                   si.stateOffset[k] == impl->stateOffset[k];
        if (same) impl->single = std::move(single);
    }
    return std::make_shared<const Network>(std::move(impl));
}

} // namespace

// Running out of memory, as bad_alloc or length_error, becomes the library's Error; every other
// exception passes through unchanged.
std::shared_ptr<const Network> Network::load(std::span<const std::byte> bytes, const LoadOptions& options) {
    try {
        return loadModel(bytes, options);
    } catch (const std::bad_alloc&) {
        throw Error("The network needs more memory than is available");
    } catch (const std::length_error&) {
        throw Error("The network needs more memory than is available");
    }
}

std::shared_ptr<const Network> Network::loadFile(const std::filesystem::path& file,
                                                 const LoadOptions& options) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("Cannot open the network file " + file.string());
    // The whole file is read into memory before parsing.
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only a hard read error (badbit) is reported here; an empty file goes on to load.
    if (in.bad()) throw Error("Cannot read the network file " + file.string());
    return load(std::as_bytes(std::span(data)), options);
}

} // namespace oskel::net
