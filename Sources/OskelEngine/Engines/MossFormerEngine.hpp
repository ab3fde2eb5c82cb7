#pragma once

// The `pro` engine, Vantor Pro, on the MossFormer2 network; also where its model lies and the removal of the
// old download.

#include "Engines/Bundle.hpp"
#include "Sound/MossFormerFeatures.hpp"
#include "Values/Cancellation.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

namespace oskel {

// "Vantor Pro": the MossFormer2-SE-48K mask network run over a whole recording in overlapping chunks of 512
// frames. The masks of overlapping chunks are blended, applied to a 1920-point spectrum of every frame, and
// the sound is resynthesised by weighted overlap-add. Used by one task at a time, never shared.
class MossFormerEngine {
public:
    // The folder an earlier version downloaded the model into.
    static constexpr std::string_view folderName = "MossFormer2-SE-48K";
    static constexpr std::string_view packageName = "MossFormer2SE48K";
    // Inside the installed resources folder.
    static constexpr std::string_view modelPath = "Pro/MossFormer2SE48K.onnx";
    static constexpr std::size_t featureValues = MossFormerPlan::chunkFrames * MossFormerPlan::featureCount;
    static constexpr std::size_t maskValues = MossFormerPlan::chunkFrames * MossFormerPlan::bins;

    // The network behind the engine: one chunk's features (512 x 180, frame-major) in, its mask out
    // (512 x 961 values, frame-major). Throws on failure.
    using MaskNetwork = std::function<std::vector<float>(std::span<const float> features)>;

    // The model inside the bundle's resources, when something exists there.
    static std::optional<std::filesystem::path> bundledModel(const Bundle& bundle);

    // Whether the installed model is there and loads, so Pro can be offered. The file is loaded again only
    // when its size or time changed since the last check.
    static bool isAvailable();
    // The same for a given bundle, checked every time.
    static bool isAvailable(const Bundle& bundle);

    // Loads the model. Throws EngineError::couldNotStart when it cannot be read, is not a network this
    // runtime can run, or does not take "features" [1, 512, 180] and give "mask" [1, 512, 961].
    explicit MossFormerEngine(const std::filesystem::path& model, bool dither = true);
    // Runs on the given network instead of a model file.
    MossFormerEngine(MaskNetwork network, bool dither);
    ~MossFormerEngine();
    MossFormerEngine(const MossFormerEngine&) = delete;
    MossFormerEngine& operator=(const MossFormerEngine&) = delete;

    // Cleaned samples (mono, 48 kHz, -1...1), as many as given; non-finite samples are read as silence,
    // larger ones as plus or minus sampleBound.
    // Throws Cancelled when `stop` is requested (checked before each chunk), EngineError::couldNotStart when
    // the network fails, gives a mask of the wrong size or one that makes the sound non-finite. Progress is
    // reported after each chunk.
    std::vector<float> clean(std::span<const float> samples, const Progress& progress = {},
                             std::stop_token stop = {});

    // One chunk's mask, checked for size.
    std::vector<float> mask(std::span<const float> features);

    bool dither() const { return dither_; }

    // Deletes the old download folder under the data folder ($XDG_DATA_HOME, else ~/.local/share), and its
    // "Models" parent when that is left empty. Never fails.
    static void removeOldDownload();
    // The same under a given data folder (the one that holds "Vantor").
    static void removeOldDownload(const std::filesystem::path& dataFolder);
    // The user's data folder (Paths::dataHome()); always present.
    static std::optional<std::filesystem::path> dataFolder();

private:
    struct Transforms;

    MaskNetwork network_;
    MossFormerFeatures features_;
    std::unique_ptr<Transforms> transforms_;
    std::vector<float> window_; // symmetric Hamming, for analysis and synthesis
    bool dither_;
};

namespace mossformer {

// Loads a model file as a MaskNetwork; see MossFormerEngine's constructor for the errors.
MossFormerEngine::MaskNetwork loadNetwork(const std::filesystem::path& model);
MossFormerEngine::MaskNetwork loadNetwork(std::span<const std::byte> model);

} // namespace mossformer

} // namespace oskel
