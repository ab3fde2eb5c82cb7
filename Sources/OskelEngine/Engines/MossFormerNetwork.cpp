// The Pro mask network on our own runtime.
#include "Engines/MossFormerEngine.hpp"
#include "Streaming/NetRuntime.hpp"
#include "Values/EngineError.hpp"

#include <fstream>
#include <mutex>
#include <optional>
#include <iterator>

namespace oskel {

namespace fs = std::filesystem;

namespace mossformer {

namespace {

struct Runner {
    std::shared_ptr<const net::Network> network;
    net::State state;
    std::size_t maskIndex;
    std::vector<std::vector<float>> outputs; // one buffer per graph output

    explicit Runner(std::shared_ptr<const net::Network> loaded, std::size_t mask)
        : network(loaded), state(std::move(loaded)), maskIndex(mask) {
        for (const auto& output : network->outputs())
            outputs.emplace_back(output.elementCount());
    }

    std::vector<float> run(std::span<const float> features) {
        const std::span<const float> inputs[] = {features};
        std::vector<std::span<float>> targets(outputs.begin(), outputs.end());
        try {
            state.run(inputs, targets);
        } catch (const net::Error&) {
            throw EngineError::couldNotStart();
        }
        return outputs[maskIndex];
    }
};

} // namespace

MossFormerEngine::MaskNetwork loadNetwork(std::span<const std::byte> model) {
    std::shared_ptr<const net::Network> network;
    try {
        network = net::Network::load(
            model, {net::Mode::whole, static_cast<std::int64_t>(MossFormerPlan::chunkFrames)});
    } catch (const std::exception&) {
        // Whatever keeps the file from loading (not a model, unsupported operators, absurd sizes), the user
        // sees that Pro could not start.
        throw EngineError::couldNotStart();
    }
    // Exactly the contract: one input "features" [1, 512, 180], an output "mask" of 512 x 961 values.
    const auto input = network->inputIndex("features");
    const auto mask = network->outputIndex("mask");
    const std::vector<std::int64_t> featureShape{1, static_cast<std::int64_t>(MossFormerPlan::chunkFrames),
                                                 static_cast<std::int64_t>(MossFormerPlan::featureCount)};
    if (network->inputs().size() != 1 || !input || network->inputs()[*input].shape != featureShape || !mask ||
        network->outputs()[*mask].elementCount() != MossFormerEngine::maskValues)
        throw EngineError::couldNotStart();
    auto runner = std::make_shared<Runner>(std::move(network), *mask);
    return [runner](std::span<const float> features) { return runner->run(features); };
}

MossFormerEngine::MaskNetwork loadNetwork(const fs::path& model) {
    std::error_code ec;
    if (!fs::is_regular_file(model, ec)) throw EngineError::couldNotStart();
    std::ifstream file(model, std::ios::binary);
    if (!file) throw EngineError::couldNotStart();
    std::vector<char> text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) throw EngineError::couldNotStart();
    return loadNetwork(std::as_bytes(std::span(text)));
}

} // namespace mossformer

MossFormerEngine::MossFormerEngine(const fs::path& model, bool dither)
    : MossFormerEngine(mossformer::loadNetwork(model), dither) {}

bool MossFormerEngine::isAvailable(const Bundle& bundle) {
    const auto model = bundledModel(bundle);
    if (!model) return false;
    try {
        mossformer::loadNetwork(*model);
        return true;
    } catch (const EngineError&) {
        return false;
    }
}

bool MossFormerEngine::isAvailable() {
    // Asked whenever the engines are listed. A model installed or replaced while Vantor runs is loaded
    // once to check it; an unchanged file costs only a look at its size and time.
    struct Checked {
        fs::path file;
        std::uintmax_t size = 0;
        fs::file_time_type time;
        bool available = false;
    };
    static std::mutex mutex;
    static std::optional<Checked> checked;
    const auto model = bundledModel(Bundle::main());
    if (!model) return false;
    std::error_code ec;
    const auto size = fs::file_size(*model, ec);
    if (ec) return false;
    const auto time = fs::last_write_time(*model, ec);
    if (ec) return false;
    std::lock_guard lock(mutex);
    if (checked && checked->file == *model && checked->size == size && checked->time == time)
        return checked->available;
    bool available = false;
    try {
        mossformer::loadNetwork(*model);
        available = true;
    } catch (const EngineError&) {
    }
    checked = Checked{*model, size, time, available};
    return available;
}

} // namespace oskel
