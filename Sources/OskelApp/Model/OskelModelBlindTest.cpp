// The blind test on the model: its guards, the preparation of lettered versions at equal loudness (clean,
// shape and level per engine, then the original, each a job of its own) and switching the live player
// between them.

#include "Kit/AppArgs.hpp"
#include "Kit/ReleaseElsewhere.hpp"
#include "Model/BlindShuffle.hpp"
#include "Model/OskelModel.hpp"
#include "Sound/IntegratedLoudness.hpp"

#include <QMetaObject>
#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace oskel {

namespace {

// The letters cap a test at three versions: distinctEngines keeps at most this many, so
// made.size() never exceeds maxVersions and letters[k] in blindApply stays in range.
constexpr std::size_t maxVersions = 3;
constexpr std::array<const char*, maxVersions> letters{"A", "B", "C"};

// The first three distinct engines, in the order given: every version gets a letter.
std::vector<CleanupEngine> distinctEngines(const std::vector<CleanupEngine>& given) {
    std::vector<CleanupEngine> kept;
    // Example: given e1, e1, e2, e3, e4, the second e1 is skipped as a duplicate and e4 is dropped
    // as a fourth distinct engine, leaving e1, e2, e3.
    for (CleanupEngine engine : given)
        if (kept.size() < maxVersions && std::find(kept.begin(), kept.end(), engine) == kept.end())
            kept.push_back(engine);
    return kept;
}

// A permutation of 0..count-1, or nothing.
bool isOrder(std::vector<std::size_t> order, std::size_t count) {
    // The order is taken by value, so sorting it leaves the caller's vector alone. Example: {2, 0,
    // 1} sorts to {0, 1, 2} and passes; {0, 0, 1} fails at i = 1.
    if (order.size() != count) return false;
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < count; ++i)
        if (order[i] != i) return false;
    return true;
}

// The sound brought to the test's loudness; the input goes as soon as the result is there.
Samples level(Samples& sound, std::stop_token stop) {
    auto out = IntegratedLoudness::normalize(sampleSpan(sound), OskelModel::blindLoudness, stop);
    // The span is read in full by normalize before this reset, which drops this handle to the
    // input on the job's thread.
    sound.reset();
    return makeSamples(std::move(out));
}

} // namespace

// What a preparation captured when it started, and the versions made so far.
struct OskelModel::BlindPreparation {
    std::vector<CleanupEngine> engines;
    SoundSettings settings;
    ModelServices::Speech speech;
    bool reuseSaved = true;
    // Compared with insightsGeneration by blindCurrent and blindEnded; once the model's generation
    // moves on, every stage drops what it made.
    Generation gen = 0;
    LoadedRecording recording;
    std::filesystem::path url, modelURL;
    ModelServices services;
    // Levelled versions in engine order, filled one by one by blindLevel until blindApply shuffles
    // them into candidates or blindEnded releases them.
    std::vector<std::pair<CleanupEngine, Samples>> made;
};

// ---------------------------------------------------------------- starting

void OskelModel::startBlindTest(std::vector<CleanupEngine> engines) {
    // Every guard runs before playback is paused, so a refused start leaves the player as it was.
    if (!loaded || !sourceURL) return;
    const auto modelURL = services.modelURL ? services.modelURL() : std::nullopt;
    if (!modelURL) return;
    engines = distinctEngines(engines);
    // A test needs at least two distinct engines after duplicates and extras are dropped.
    if (engines.size() < 2) return;
    if (isBusy()) return;
    if (blindTest_ && blindTest_->status.kind == InsightStatus::Kind::working) return;

    if (player_) player_->pause();
    if (videoPlayer_) videoPlayer_->pause();
    setIsPlaying(false);

    // The old test's arrays are collected before setBlindTest replaces it, so they are handed to
    // releaseElsewhere at the end rather than dropped with the old test.
    const std::vector<Samples> retired = blindArrays();
    // Read before the replacement, because the new test starts with loaded unset.
    const bool playerHoldsTest = blindTest_ && blindTest_->loaded;
    BlindTest test;
    test.engines = engines;
    test.status = InsightStatus::working("Cleaning with " + std::to_string(engines.size()) + " engines…");
    setBlindTest(std::move(test));

    auto preparation = std::make_shared<BlindPreparation>();
    preparation->engines = std::move(engines);
    preparation->settings = sound_;
    preparation->speech = speechRanges();
    preparation->reuseSaved = !AppArgs::capturing();
    preparation->gen = insightsGeneration;
    preparation->recording = *loaded;
    preparation->url = *sourceURL;
    preparation->modelURL = *modelURL;
    preparation->services = services;

    // Stops the previous preparation's current stage; its continuation then fails blindCurrent and
    // ends quietly through blindEnded.
    blindJob.cancel();
    // Otherwise the next load would free the old test's version (an hour: 690 MB) here, on the GUI thread.
    if (playerHoldsTest) reloadAfterBlindTest();
    blindClean(std::move(preparation), 0);
    releaseElsewhere(retired);
}

// ---------------------------------------------------------------- the preparation

bool OskelModel::blindCurrent(const JobHandle& stage, const BlindPreparation& preparation) const {
    // All three must hold: this stage not stopped, the same insights generation as at the start,
    // and a test still present.
    return !stage.stopRequested() && insightsGeneration == preparation.gen && blindTest_.has_value();
}

// Each engine runs through blindClean, blindShape and blindLevel; after the last engine blindLevel
// runs once more on the original, then blindApply. Each stage stores its handle in blindJob, so
// one cancel reaches whichever stage is running.
void OskelModel::blindClean(std::shared_ptr<BlindPreparation> preparation, std::size_t index) {
    const CleanupEngine engine = preparation->engines[index];
    // Shared so the show lambda and the continuation see the handle that runJob's result is
    // assigned into afterwards.
    auto thisJob = std::make_shared<JobHandle>();
    const std::string text = "Cleaning with engine " + std::to_string(index + 1) + " of " +
                             std::to_string(preparation->engines.size()) + "…";
    const auto show = [this, thisJob, preparation, text] {
        if (!blindCurrent(*thisJob, *preparation)) return;
        BlindTest test = *blindTest_;
        test.status = InsightStatus::working(text);
        setBlindTest(std::move(test));
    };
    // The first engine's text follows the start's once the preparation is under way, as every later one
    // follows the engine before. It is queued before the clean starts: queued after, a clean that ends at
    // once (a failing engine, a busy machine) can queue its end first, and the text then covers that end
    // for good.
    if (index == 0)
        QMetaObject::invokeMethod(this, show, Qt::QueuedConnection);
    else
        show();
    *thisJob = runJob(
        Jobs::user(), this,
        [clean = preparation->services.clean, recording = preparation->recording, url = preparation->url,
         model = preparation->modelURL, engine, reuse = preparation->reuseSaved](std::stop_token stop) {
            // Progress is ignored here; the status text changes only per engine.
            return clean(
                recording, url, model, engine, reuse, [](double) {}, stop);
        },
        [this, thisJob, preparation, index](Expected<CleanedAudio> result) {
            if (!blindCurrent(*thisJob, *preparation)) {
                // The stale cleaned array is handed to releaseElsewhere; std::exchange leaves
                // nullptr in the result.
                if (result.hasValue()) releaseElsewhere({std::exchange(result->wet, nullptr)});
                // Passing false keeps a stale preparation from overwriting the status of a newer
                // test.
                blindEnded(*preparation, {}, false);
                return;
            }
            if (!result.hasValue()) {
                // The message names the engine and is shown only when result.isFailure() holds;
                // other outcomes end without one.
                blindEnded(*preparation,
                           std::string(title(preparation->engines[index])) + ": " + result.errorMessage(),
                           result.isFailure());
                return;
            }
            blindShape(preparation, index, std::move(*result));
        });
    blindJob = *thisJob;
}

void OskelModel::blindShape(std::shared_ptr<BlindPreparation> preparation, std::size_t index,
                            CleanedAudio cleaned) {
    SoundSettings settings = preparation->settings;
    // Each version is shaped with the start's settings but this engine in place of the chosen one.
    settings.engine = preparation->engines[index];
    auto thisJob = std::make_shared<JobHandle>();
    *thisJob = runJob(
        Jobs::user(), this,
        [render = preparation->services.render, cleaned = std::move(cleaned), settings,
         speech = preparation->speech](std::stop_token stop) mutable {
            std::vector<float> spare;
            Samples shaped = makeSamples(render(cleaned, settings, speech, stop, &spare));
            // The cleaned sound goes as soon as the shaped one is there, on this thread.
            cleaned = {};
            // Checked after the cleaned audio is gone, so a stop still discards the shaped result
            // on the GUI side.
            checkCancelled(stop);
            return shaped;
        },
        [this, thisJob, preparation, index](Expected<Samples> result) {
            if (!blindCurrent(*thisJob, *preparation)) {
                if (result.hasValue()) releaseElsewhere({std::move(*result)});
                blindEnded(*preparation, {}, false);
                return;
            }
            if (!result.hasValue()) {
                blindEnded(*preparation,
                           std::string(title(preparation->engines[index])) + ": " + result.errorMessage(),
                           result.isFailure());
                return;
            }
            blindLevel(preparation, index, std::move(*result));
        });
    blindJob = *thisJob;
}

void OskelModel::blindLevel(std::shared_ptr<BlindPreparation> preparation, std::size_t index,
                            Samples shaped) {
    // Past the last engine, the loaded original is levelled the same way.
    const bool original = index == preparation->engines.size();
    auto thisJob = std::make_shared<JobHandle>();
    *thisJob = runJob(
        Jobs::user(), this,
        [shaped = std::move(shaped)](std::stop_token stop) mutable { return level(shaped, stop); },
        [this, thisJob, preparation, index, original](Expected<Samples> result) {
            if (!blindCurrent(*thisJob, *preparation)) {
                if (result.hasValue()) releaseElsewhere({std::move(*result)});
                blindEnded(*preparation, {}, false);
                return;
            }
            if (!result.hasValue()) {
                const std::string lead =
                    original ? "" : std::string(title(preparation->engines[index])) + ": ";
                blindEnded(*preparation, lead + result.errorMessage(), result.isFailure());
                return;
            }
            if (original) {
                blindApply(preparation, std::move(*result));
                return;
            }
            // Appended in engine order; the index of the next stage follows from it.
            preparation->made.emplace_back(preparation->engines[index], std::move(*result));
            if (index + 1 < preparation->engines.size())
                blindClean(preparation, index + 1);
            else
                blindLevel(preparation, index + 1, preparation->recording.samples);
        });
    blindJob = *thisJob;
}

void OskelModel::blindApply(std::shared_ptr<BlindPreparation> preparation, Samples original) {
    const std::size_t count = preparation->made.size();
    // A blindOrder hook, when set, decides the order; anything that isn't a permutation falls back
    // to a random one. Example with three versions and order {2, 0, 1}: A gets made[2], B made[0],
    // C made[1].
    std::vector<std::size_t> order = blindOrder ? blindOrder(count) : BlindShuffle::randomOrder(count);
    if (!isOrder(order, count)) order = BlindShuffle::randomOrder(count);

    BlindTest test = *blindTest_;
    test.candidates.clear();
    for (std::size_t k = 0; k < count; ++k) {
        auto& [engine, samples] = preparation->made[order[k]];
        test.candidates.push_back({Uuid::random(), engine, letters[k], std::move(samples)});
    }
    preparation->made.clear();
    test.original = std::move(original);
    test.status = InsightStatus::ready();
    setBlindTest(std::move(test));
    // Loads letter A into the player without starting playback.
    playBlind(0, false);
}

void OskelModel::blindEnded(BlindPreparation& preparation, const std::string& failure, bool show) {
    std::vector<Samples> made;
    // Runs on every ending, stale or failed, so no version made so far outlives the preparation.
    for (auto& version : preparation.made)
        made.push_back(std::move(version.second));
    preparation.made.clear();
    releaseElsewhere(std::move(made));
    // When show is false, the generation moved on or the test is gone, the status is left as it
    // is.
    if (!show || insightsGeneration != preparation.gen || !blindTest_) return;
    BlindTest test = *blindTest_;
    test.status = InsightStatus::failed(failure);
    setBlindTest(std::move(test));
}

std::vector<Samples> OskelModel::blindArrays() const {
    if (!blindTest_) return {};
    // The original comes first, then every candidate; startBlindTest uses this to retire a test's
    // arrays.
    std::vector<Samples> arrays{blindTest_->original};
    for (const auto& candidate : blindTest_->candidates)
        arrays.push_back(candidate.samples);
    return arrays;
}

// ---------------------------------------------------------------- listening

void OskelModel::playBlind(std::optional<int> index, bool start) {
    // Only a ready test with a non-empty original can be played.
    if (!blindTest_ || blindTest_->status.kind != InsightStatus::Kind::ready ||
        sampleSpan(blindTest_->original).empty())
        return;
    BlindTest test = *blindTest_;
    // A missing or out-of-range index picks the original; with three candidates, -1 or 3 both play
    // it.
    const bool isCandidate = index && *index >= 0 && *index < static_cast<int>(test.candidates.size());
    const Samples sound =
        isCandidate ? test.candidates[static_cast<std::size_t>(*index)].samples : test.original;
    if (player_) {
        // The first switch loads and seeks to the current position; later ones crossfade so
        // playback continues.
        if (!test.loaded) {
            player_->load(sound, sound, SpeechLevels::unknown(), 1);
            player_->seek(position_);
        } else {
            player_->crossfade(sound);
        }
    }
    test.loaded = true;
    test.playing = index;
    setBlindTest(std::move(test));
    setListenMode(ListenMode::after);
    tellPlayerMode();
    // Toggles only when stopped, so a switch never pauses a playing test.
    if (start && !isPlaying_) togglePlayback();
}

void OskelModel::setBlindFavorite(std::optional<int> favorite) {
    if (!blindTest_) return;
    // A negative favorite counts as none.
    if (favorite && *favorite < 0) favorite.reset();
    // An unchanged favorite returns before setBlindTest, so no update is sent.
    if (blindTest_->favorite == favorite) return;
    BlindTest test = *blindTest_;
    test.favorite = favorite;
    setBlindTest(std::move(test));
}

void OskelModel::revealBlindTest() {
    // Revealing happens once; later calls change nothing.
    if (!blindTest_ || blindTest_->revealed) return;
    BlindTest test = *blindTest_;
    test.revealed = true;
    setBlindTest(std::move(test));
}

} // namespace oskel
