/*
 * Implements the C entry points over the C++ network. df_create checks that its strings are UTF-8,
 * optionally sets up a log queue and logger, loads the model archive, builds the network and puts
 * it in a heap record whose address serves as the opaque handle. The frame calls run the network
 * on hop-sized spans and catch exceptions, so none reaches a C caller: a failure turns into silent
 * output and a NaN result. df_process_frames uses the handle's estimate buffer as its chunk size,
 * so each chunk except possibly the last is a whole number of blocks.
 */
#include "CApi.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

namespace {

namespace df = oskel::df;
namespace logging = oskel::df::logging;

void printError(const std::string& context, const char* cause) {
    std::cerr << context << ": " << cause << std::endl;
}

// Used when a null handle reaches a call that must return a value; abort never returns, which
// matches [[noreturn]].
[[noreturn]] void invalidPointer() {
    std::fputs("Invalid pointer\n", stderr);
    std::abort();
}

} // namespace

extern "C" ::DFState* df_create(const char* model_path, float attenuation_limit_db, const char* log_level) {
    // Exceptions that escape the inner handlers are caught below, so nothing propagates into C;
    // unknown exceptions return null without a message.
    try {
        if (!model_path) {
            std::cerr << "Could not load model from path: no path given" << std::endl;
            return nullptr;
        }
        const std::string path(model_path);
        // A non-empty result is the reason the path was rejected.
        if (auto problem = df::utf8Error(path)) {
            printError("Could not parse model_path", problem->c_str());
            return nullptr;
        }

        std::optional<logging::LogReceiver> receiver;
        if (log_level) {
            const std::string levelText(log_level);
            // A badly encoded log level only warns and carries on without logging, but a
            // well-encoded unknown level name makes creation fail.
            if (auto problem = df::utf8Error(levelText)) {
                std::cerr << "Could not parse log_level " << *problem << std::endl;
            } else {
                const auto level = logging::parseLevel(levelText);
                if (!level) {
                    std::cerr << "Could not parse log level" << std::endl;
                    return nullptr;
                }
                // The receiving end is stored in the state so messages can queue while the handle
                // lives. initLogger acts only once per process, so a later state's receiver
                // belongs to a queue that no logger writes to.
                auto [sender, queueEnd] = logging::makeLogQueue();
                receiver.emplace(std::move(queueEnd));
                logging::initLogger(std::move(sender), *level);
            }
        }

        // Fixed settings for mono input with the post filter off; only the attenuation limit comes
        // from the caller.
        df::DfNetworkOptions options;
        options.channels = 1;
        options.postFilterBeta = 0.0f;
        options.attenuationLimitDb = attenuation_limit_db;
        options.minLsnrDb = -15.0f;
        options.maxLsnrErbDb = 35.0f;
        options.maxLsnrDfDb = 35.0f;
        options.maskReduction = df::MaskReduction::max;
        options.postFilterEnabled = false;

        df::DfParams params;
        try {
            params = df::DfParams::load(path);
        } catch (const std::exception& error) {
            printError("Could not load model from path", error.what());
            return nullptr;
        }
        std::unique_ptr<df::DfNetwork> network;
        try {
            network = df::DfNetwork::create(std::move(params), options);
        } catch (const std::exception& error) {
            printError("Could not initialize DeepFilter runtime.", error.what());
            return nullptr;
        }
        // Runs of frames are cut into whole blocks where they can be, so each block reads the weights once.
        const std::size_t block = network->blockFrames();
        // The buffer holds the largest multiple of the block that fits in 256 frames, or one block
        // if a block is longer: block 20 gives 20*12 = 240, block 300 gives 300.
        std::vector<float> lsnrs(block * std::max<std::size_t>(1, 256 / block), 0.0f);
        auto* state = new df::capi::DFState{std::move(network), std::move(receiver), std::move(lsnrs)};
        // Because the C type is opaque, the handle is just the record's address, which fromHandle
        // casts back.
        return reinterpret_cast<::DFState*>(state);
    } catch (const std::exception& error) {
        printError("Could not initialize DeepFilter runtime.", error.what());
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

extern "C" uint64_t df_get_frame_length(::DFState* state) {
    if (!state) invalidPointer();
    return df::capi::fromHandle(state)->network->hopSize();
}

extern "C" float df_process_frame(::DFState* state, const float* input, float* output) {
    if (!state) invalidPointer();
    auto& network = *df::capi::fromHandle(state)->network;
    const std::size_t length = network.hopSize();
    try {
        // Each buffer must hold hopSize samples; the spans are built from the raw pointers with no
        // length check.
        return network.process(std::span<const float>(input, length), std::span<float>(output, length));
    } catch (const std::exception& error) {
        // No error channel: the frame comes back silent rather than half-processed.
        DF_LOG(logging::Level::error, "df::capi", std::string("Failed to process DF frame: ") + error.what());
        std::fill_n(output, length, 0.0f);
        // NaN takes the place of an LSNR estimate to mark the failure.
        return std::numeric_limits<float>::quiet_NaN();
    }
}

extern "C" uint64_t df_get_block_length(::DFState* state) {
    if (!state) invalidPointer();
    return df::capi::fromHandle(state)->network->blockFrames();
}

extern "C" float df_process_frames(::DFState* state, const float* input, float* output, uint64_t count) {
    if (!state) invalidPointer();
    auto& handle = *df::capi::fromHandle(state);
    auto& network = *handle.network;
    const std::size_t length = network.hopSize();
    // Zero frames, or a count whose total sample count would overflow size_t, return NaN without
    // touching either buffer.
    if (count == 0 || count > std::numeric_limits<std::size_t>::max() / length)
        return std::numeric_limits<float>::quiet_NaN();
    const auto frames = static_cast<std::size_t>(count);
    try {
        // Each chunk overwrites the first n estimates in the shared buffer, so after the loop only
        // the final chunk's estimates remain.
        const std::size_t chunk = handle.lsnrs.size();
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min(chunk, frames - done);
            network.processBlock(std::span<const float>(input + done * length, n * length),
                                 std::span<float>(output + done * length, n * length),
                                 std::span(handle.lsnrs).first(n));
            done += n;
        }
        // The last frame's estimate is at its index within the final chunk: with chunk 240 and 500
        // frames, the final chunk holds 20 frames and 499 % 240 = 19.
        return handle.lsnrs[(frames - 1) % chunk];
    } catch (const std::exception& error) {
        DF_LOG(logging::Level::error, "df::capi",
               std::string("Failed to process DF frames: ") + error.what());
        // Earlier chunks may already have written cleaned output, so the whole run is zeroed and
        // not just the failed chunk.
        std::fill_n(output, frames * length, 0.0f);
        return std::numeric_limits<float>::quiet_NaN();
    }
}

// Deleting null does nothing, so this call accepts a null handle; destroying the record releases
// the network and closes any log receiver.
extern "C" void df_free(::DFState* state) {
    delete df::capi::fromHandle(state);
}
