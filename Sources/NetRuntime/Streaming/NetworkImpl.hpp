#pragma once

// What a loaded Network holds: its values (constants and planned run-time tensors), its prepared kernels
// and the buffer plan that States are made from. Internal to NetRuntime.

#include "Kernels/Kernels.hpp"
#include "Streaming/NetRuntime.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oskel::net {

namespace detail {

enum class DType { f32, i64 };

struct Value {
    std::string name;
    DType type = DType::f32;
    Shape shape;
    bool isConst = false;
    std::vector<float> f;
    std::vector<std::int64_t> i;
    int root = -1; // dynamic values: the value whose buffer this one shares
    // Streaming analysis.
    int timeAxis = -1;
    bool aggregate = false;   // summarises all frames (a GRU's last state): not frame-local
    std::int64_t history = 0; // earlier frames carried in front of the current one
};

} // namespace detail

struct Network::Impl {
    Mode mode = Mode::streaming;
    std::vector<TensorInfo> inputs, outputs;
    std::vector<detail::Value> values;
    std::vector<std::unique_ptr<detail::Kernel>> kernels;
    std::vector<int> inputIds, outputIds;
    std::vector<std::size_t> offset;      // arena offset per dynamic value
    std::vector<std::size_t> stateOffset; // per kernel
    std::size_t arenaFloats = 0, stateFloats = 0, scratchFloats = 0;
    double flops = 0;
    std::int64_t blockFrames = 1;
    // Streaming blocks: the same graph planned for one frame, whose per-stream state is laid out exactly as
    // this one's, so a part-filled block can run frame by frame on the same state.
    std::shared_ptr<const Network> single;
};

} // namespace oskel::net
