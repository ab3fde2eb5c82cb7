/*
 * Runs a compiled network over float buffers the caller supplies. Network is a read-only view of
 * its Impl: tensor descriptions, mode, block size, state size, work estimate and kernels. A State
 * owns the per-run memory (arena, persistent state, scratch). When it is built, it flattens every
 * kernel's input and output pointers once and notes which slots must be pointed at the caller's
 * buffers on each run. run checks the frame count and the buffer sizes, then either runs every
 * kernel in order over the block, or runs a nested one-frame State once per frame on the same
 * state when a streaming block is less than half full.
 */
#include "Streaming/NetRuntime.hpp"

#include "Streaming/NetworkImpl.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace oskel::net {

// Multiplies the shape's dimensions together; an empty shape gives 1 and any zero dimension gives
// 0.
std::size_t TensorInfo::elementCount() const {
    std::size_t n = 1;
    for (auto d : shape)
        n *= static_cast<std::size_t>(d);
    return n;
}

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Network::~Network() = default;

const std::vector<TensorInfo>& Network::inputs() const {
    return impl_->inputs;
}
const std::vector<TensorInfo>& Network::outputs() const {
    return impl_->outputs;
}
Mode Network::mode() const {
    return impl_->mode;
}
std::int64_t Network::blockFrames() const {
    return impl_->blockFrames;
}

// Linear search that returns the first input whose name matches, or nullopt when none does;
// outputIndex does the same over the outputs.
std::optional<std::size_t> Network::inputIndex(std::string_view name) const {
    for (std::size_t i = 0; i < impl_->inputs.size(); ++i)
        if (impl_->inputs[i].name == name) return i;
    return std::nullopt;
}
std::optional<std::size_t> Network::outputIndex(std::string_view name) const {
    for (std::size_t i = 0; i < impl_->outputs.size(); ++i)
        if (impl_->outputs[i].name == name) return i;
    return std::nullopt;
}
// Converts the network's state size from floats to bytes.
std::size_t Network::stateBytes() const {
    return impl_->stateFloats * sizeof(float);
}
double Network::flopsPerRun() const {
    return impl_->flops;
}
std::size_t Network::kernelCount() const {
    return impl_->kernels.size();
}

struct State::Impl {
    // arena holds every non-constant value at its network offset, state is kernel memory that
    // persists across runs, and scratch is shared by all kernels within a run.
    std::vector<float> arena, state, scratch;
    std::vector<const float*> in; // per kernel input pointers, flattened
    std::vector<float*> out;
    // Per kernel, the index in `in` and `out` where that kernel's pointers begin.
    std::vector<std::size_t> inStart, outStart;
    // Per network value, a pointer to its constant data or to its place in the arena.
    std::vector<const float*> valuePtr;
    // Kernels read the caller's input buffers and write the caller's output buffers in place of the arena:
    // (slot in `in`, graph input) and (slot in `in` or `out`, graph output) pairs, repointed every run.
    std::vector<std::pair<std::size_t, std::size_t>> inputSlots, outputReadSlots, outputWriteSlots;
    std::vector<bool> outputDirect;   // per graph output: written in place, nothing to copy
    std::vector<int> outputFromInput; // per graph output: the graph input it is (a view of), or -1
    float* stateData = nullptr;       // this State's own state, or the block State's it runs frames for
    // Part-filled blocks: the one-frame network on this state, its frame buffers, and per tensor the
    // (outer, inner) sizes around its time axis (outer 0: the tensor has none).
    std::unique_ptr<State> single;
    std::vector<std::vector<float>> frameIn, frameOut;
    // Spans over frameIn and frameOut, built once so that each one-frame run passes them without
    // rebuilding.
    std::vector<std::span<const float>> frameInSpans;
    std::vector<std::span<float>> frameOutSpans;
    std::vector<std::pair<std::int64_t, std::int64_t>> inSplit, outSplit;
};

namespace {

using namespace detail;

// Gives the sizes before and after the time axis; for example, shape {2, 8, 3} with time axis 1
// gives (2, 3). A tensor without a time axis gives (0, 0), which run treats as copy-whole.
std::pair<std::int64_t, std::int64_t> splitAtTime(const TensorInfo& t) {
    if (t.timeAxis < 0) return {0, 0};
    const auto a = static_cast<std::size_t>(t.timeAxis);
    return {detail::product(t.shape, 0, a), detail::product(t.shape, a + 1)};
}

} // namespace

State::State(std::shared_ptr<const Network> network)
    : network_(std::move(network)), impl_(std::make_unique<Impl>()) {
    if (!network_) throw Error("A run state needs a network");
    const auto& n = network_->impl();
    auto& s = *impl_;
    // All three buffers start zero-filled.
    s.arena.assign(n.arenaFloats, 0.0f);
    s.state.assign(n.stateFloats, 0.0f);
    s.scratch.assign(n.scratchFloats, 0.0f);
    // Impl sits behind a unique_ptr, so this pointer and the arena pointers below stay valid when
    // the State is moved.
    s.stateData = s.state.data();
    if (n.single) {
        // The nested State writes its kernels' state into this State's buffer, and its own state
        // vector is released.
        s.single = std::make_unique<State>(n.single);
        s.single->impl_->stateData = s.stateData;
        s.single->impl_->state = {};
        for (const auto& t : n.single->inputs()) {
            // Each frame buffer holds one frame of the one-frame network's tensor.
            s.frameIn.emplace_back(t.elementCount());
            s.inSplit.push_back(splitAtTime(t));
        }
        for (const auto& t : n.single->outputs()) {
            s.frameOut.emplace_back(t.elementCount());
            s.outSplit.push_back(splitAtTime(t));
        }
        s.frameInSpans.assign(s.frameIn.begin(), s.frameIn.end());
        s.frameOutSpans.assign(s.frameOut.begin(), s.frameOut.end());
    }
    s.valuePtr.resize(n.values.size());
    for (std::size_t v = 0; v < n.values.size(); ++v)
        s.valuePtr[v] = n.values[v].isConst ? n.values[v].f.data() : s.arena.data() + n.offset[v];
    // Which buffers belong to the caller: a graph input's, and a graph output's when no other graph output or
    // input shares it (those are still copied).
    auto rootOf = [&](int id) { return n.values[static_cast<std::size_t>(id)].root; };
    // inputOfRoot and outputOfRoot map a root value to the graph input or output that uses it;
    // claims counts how many graph inputs and outputs sit on each root.
    std::vector<int> inputOfRoot(n.values.size(), -1), outputOfRoot(n.values.size(), -1);
    std::vector<int> claims(n.values.size(), 0);
    for (std::size_t i = 0; i < n.inputIds.size(); ++i) {
        inputOfRoot[static_cast<std::size_t>(rootOf(n.inputIds[i]))] = static_cast<int>(i);
        ++claims[static_cast<std::size_t>(rootOf(n.inputIds[i]))];
    }
    for (std::size_t o = 0; o < n.outputIds.size(); ++o)
        if (!n.values[static_cast<std::size_t>(n.outputIds[o])].isConst) {
            const auto r = static_cast<std::size_t>(rootOf(n.outputIds[o]));
            // Only a buffer the output fills whole, from its start.
            if (product(n.values[r].shape) ==
                product(n.values[static_cast<std::size_t>(n.outputIds[o])].shape))
                outputOfRoot[r] = static_cast<int>(o);
            // Counted even when the output covers only part of its root, so any other output on
            // that root is never written in place.
            ++claims[r];
        }
    s.outputDirect.assign(n.outputIds.size(), false);
    // An output that is (a view of) an input comes from the caller's input.
    for (int id : n.outputIds) {
        const auto& v = n.values[static_cast<std::size_t>(id)];
        s.outputFromInput.push_back(v.isConst ? -1 : inputOfRoot[static_cast<std::size_t>(v.root)]);
    }
    // An output is direct only when the sole claim on its root is that output and it fills the
    // root whole. For example, an output sharing its root with an input has claims 2, so it is
    // copied from the caller's input after the run.
    for (std::size_t r = 0; r < n.values.size(); ++r)
        if (outputOfRoot[r] >= 0 && claims[r] == 1)
            s.outputDirect[static_cast<std::size_t>(outputOfRoot[r])] = true;
    auto callerInput = [&](int id) {
        return id >= 0 && !n.values[static_cast<std::size_t>(id)].isConst
                   ? inputOfRoot[static_cast<std::size_t>(rootOf(id))]
                   : -1;
    };
    // Gives an output index only for direct outputs. An input's root always carries the input's
    // claim, so no value maps to both a caller input and a direct output.
    auto callerOutput = [&](int id) {
        if (id < 0 || n.values[static_cast<std::size_t>(id)].isConst) return -1;
        const int o = outputOfRoot[static_cast<std::size_t>(rootOf(id))];
        return o >= 0 && s.outputDirect[static_cast<std::size_t>(o)] ? o : -1;
    };
    for (const auto& k : n.kernels) {
        s.inStart.push_back(s.in.size());
        for (int i : k->inputs) {
            if (const int c = callerInput(i); c >= 0) s.inputSlots.push_back({s.in.size(), c});
            if (const int c = callerOutput(i); c >= 0) s.outputReadSlots.push_back({s.in.size(), c});
            // A negative id marks an absent kernel input, which is passed as null.
            s.in.push_back(i >= 0 ? s.valuePtr[static_cast<std::size_t>(i)] : nullptr);
        }
        s.outStart.push_back(s.out.size());
        for (int o : k->outputs) {
            if (const int c = callerOutput(o); c >= 0) s.outputWriteSlots.push_back({s.out.size(), c});
            // valuePtr holds const pointers for all values; for non-constant values the writes
            // land in the arena.
            s.out.push_back(const_cast<float*>(s.valuePtr[static_cast<std::size_t>(o)]));
        }
    }
    // Starts every kernel's state from its reset value.
    reset();
}

State::~State() = default;
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;

void State::reset() {
    const auto& n = network_->impl();
    // Kernels with no state are skipped; each other kernel resets its own slice, at
    // stateOffset[k], of the shared state.
    for (std::size_t k = 0; k < n.kernels.size(); ++k)
        if (n.kernels[k]->stateFloats) n.kernels[k]->resetState(impl_->stateData + n.stateOffset[k]);
}

void State::run(std::span<const std::span<const float>> inputs, std::span<const std::span<float>> outputs) {
    // Without a frame count, a run processes a full block.
    run(inputs, outputs, network_->blockFrames());
}

void State::run(std::span<const std::span<const float>> inputs, std::span<const std::span<float>> outputs,
                std::int64_t frames) {
    const auto& n = network_->impl();
    auto& s = *impl_;
    // A whole-mode network accepts exactly blockFrames; a streaming one accepts 1 to blockFrames.
    if (frames != n.blockFrames && (n.mode != Mode::streaming || frames < 1 || frames > n.blockFrames))
        throw Error(n.mode == Mode::streaming
                        ? "A run takes 1 to " + std::to_string(n.blockFrames) + " frames, not " +
                              std::to_string(frames)
                        : "A whole-mode run takes all " + std::to_string(n.blockFrames) + " frames");
    if (inputs.size() != n.inputs.size())
        throw Error("The network takes " + std::to_string(n.inputs.size()) + " inputs, not " +
                    std::to_string(inputs.size()));
    if (outputs.size() != n.outputs.size())
        throw Error("The network gives " + std::to_string(n.outputs.size()) + " outputs, not " +
                    std::to_string(outputs.size()));
    // Buffers are always sized for a full block, even when fewer frames run.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].size() != n.inputs[i].elementCount())
            throw Error("Input '" + n.inputs[i].name + "' needs " +
                        std::to_string(n.inputs[i].elementCount()) + " values, not " +
                        std::to_string(inputs[i].size()));
    for (std::size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i].size() != n.outputs[i].elementCount())
            throw Error("Output '" + n.outputs[i].name + "' holds " +
                        std::to_string(n.outputs[i].elementCount()) + " values, not " +
                        std::to_string(outputs[i].size()));
    // A block less than half full costs less as that many one-frame runs.
    if (s.single && 2 * frames < n.blockFrames) {
        // For example, with a block of 8, a 3-frame run (6 < 8) takes this path, while a 4-frame
        // run (8 is not < 8) runs as a block.
        const std::int64_t block = n.blockFrames;
        // For each frame t: gather frame t of every input, run one frame, then scatter the results
        // to frame t of every output.
        for (std::int64_t t = 0; t < frames; ++t) {
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                const auto [outer, inner] = s.inSplit[i];
                if (outer == 0) {
                    std::copy(inputs[i].begin(), inputs[i].end(), s.frameIn[i].begin());
                    continue;
                }
                // For example, with block 8, outer 2, inner 3 and t 5, o = 1 reads 3 values from
                // offset (1*8+5)*3 = 39 into offset 3.
                for (std::int64_t o = 0; o < outer; ++o)
                    std::copy_n(inputs[i].begin() + (o * block + t) * inner, inner,
                                s.frameIn[i].begin() + o * inner);
            }
            s.single->run(s.frameInSpans, s.frameOutSpans);
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                const auto [outer, inner] = s.outSplit[i];
                // An output without a time axis is overwritten on each frame, so it ends up
                // holding the last frame's values.
                if (outer == 0) {
                    std::copy(s.frameOut[i].begin(), s.frameOut[i].end(), outputs[i].begin());
                    continue;
                }
                for (std::int64_t o = 0; o < outer; ++o)
                    std::copy_n(s.frameOut[i].begin() + o * inner, inner,
                                outputs[i].begin() + (o * block + t) * inner);
            }
        }
        // In outputs with a time axis, frames from `frames` onward are left as they were.
        return;
    }
    // Slots are repointed on every run because the caller may pass different buffers each time; no
    // slot is in both inputSlots and outputReadSlots.
    for (const auto& [slot, i] : s.inputSlots)
        s.in[slot] = inputs[i].data();
    for (const auto& [slot, o] : s.outputReadSlots)
        s.in[slot] = outputs[o].data();
    for (const auto& [slot, o] : s.outputWriteSlots)
        s.out[slot] = outputs[o].data();
    // Kernels run in network order, so each reads values that earlier kernels wrote; all of them
    // share one scratch buffer.
    for (std::size_t k = 0; k < n.kernels.size(); ++k)
        n.kernels[k]->runFrames(s.in.data() + s.inStart[k], s.out.data() + s.outStart[k],
                                s.stateData + n.stateOffset[k], s.scratch.data(), frames);
    // Outputs not written in place are copied whole, either from the caller's input they view or
    // from the arena or constant data.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (s.outputDirect[i]) continue;
        const int from = s.outputFromInput[i];
        const float* src = from >= 0 ? inputs[static_cast<std::size_t>(from)].data()
                                     : s.valuePtr[static_cast<std::size_t>(n.outputIds[i])];
        std::copy(src, src + outputs[i].size(), outputs[i].begin());
    }
}

} // namespace oskel::net
