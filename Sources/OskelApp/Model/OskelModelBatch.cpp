// Batch processing: the queue, the destination of a run, and the run itself, one row at a time on a
// user-pool job (read, clean, shape, write), each row started by the previous row's continuation. A run
// works on a snapshot taken at its start and never touches the open recording.

#include "Files/Files.hpp"
#include "Kit/AppArgs.hpp"
#include "Kit/ProgressRelay.hpp"
#include "Media/AtomicFile.hpp"
#include "Model/OskelModel.hpp"
#include "Values/EngineError.hpp"

#include <QPointer>
#include <QString>
#include <algorithm>

namespace oskel {

namespace fs = std::filesystem;
using BatchProgress::Stage;

namespace {

// Paths are compared as written, made absolute and lexically normal; links are not followed.
fs::path normalForm(const fs::path& file) {
    std::error_code error;
    fs::path absolute = fs::absolute(file, error);
    return (error ? file : absolute).lexically_normal();
}

// A NaN from an engine counts as 0, as BatchProgress reads it.
double reported(double p) {
    return p > 0 ? p : 0.0;
}

// Writes through `write` into a hidden file beside `target`, then gives it exactly that name unless something
// took the name meanwhile (SaveError "File exists"); a failure leaves neither a partial nor a hidden file.
// The hidden file is made first with no more permission than `source` has, a mode the writers keep.
void writeNew(const fs::path& target, const fs::path& source,
              const std::function<void(const fs::path&)>& write) {
    const std::string extension = target.extension().string();
    // The hidden file keeps the extension: a movie's container follows it.
    HiddenFile hidden(target.parent_path(), target.filename().string(),
                      extension.size() > 1 ? extension.substr(1) : "tmp");
    try {
        makeEmptyFile(hidden.path(), newFileMode(source), target);
        write(hidden.path());
        publishAs(hidden.path(), target);
    } catch (const fs::filesystem_error& error) {
        throw SaveError(target, error.code());
    }
    hidden.published();
}

} // namespace

struct OskelModel::BatchRun {
    std::vector<BatchRecording> rows;
    SoundSettings settings;
    CleanupEngine engine = CleanupEngine::clean;
    fs::path modelURL;
    std::optional<fs::path> folder;
    bool reuseSaved = true;
    std::string message; // "Processing with … settings"
    std::size_t next = 0;
    JobHandle current; // the running row's job; empty before the first
};

// ---------------------------------------------------------------- the queue

void OskelModel::addBatchFiles() {
    if (isBatchRunning_) return;
    QPointer<OskelModel> self(this);
    panels().openRecordings(PanelPresentation::freeStanding, "Choose recordings to clean together",
                            [self](std::vector<fs::path> files) {
                                // An answer that arrives while a batch runs still joins the queue, outside
                                // that run.
                                if (!self || files.empty()) return;
                                std::vector<BatchRecording> items = self->batchItems_;
                                const std::size_t before = items.size();
                                for (const fs::path& chosen : files) {
                                    if (SupportedFiles::kind(chosen.filename().string()) == FileKind::other)
                                        continue;
                                    const fs::path file = normalForm(chosen);
                                    const bool queued = std::any_of(items.begin(), items.end(),
                                                                    [&](const BatchRecording& item) {
                                                                        return normalForm(item.file) == file;
                                                                    });
                                    if (queued) continue;
                                    BatchRecording item;
                                    item.file = file;
                                    items.push_back(std::move(item));
                                }
                                if (items.size() == before) return;
                                self->setBatchItems(std::move(items));
                                // The last run's outcome no longer speaks for the queue; a running batch
                                // writes its own lines.
                                if (!self->isBatchRunning_) self->setBatchMessage({});
                            });
}

void OskelModel::removeBatchItem(const Uuid& id) {
    if (isBatchRunning_) return;
    std::vector<BatchRecording> items = batchItems_;
    const auto gone =
        std::remove_if(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
    if (gone == items.end()) return;
    items.erase(gone, items.end());
    setBatchItems(std::move(items));
}

// ---------------------------------------------------------------- starting

void OskelModel::startBatch() {
    if (isBatchRunning_ || batchItems_.empty()) return;
    switch (exportDestination_) {
    case ExportDestination::nextToOriginal:
        runBatch(std::nullopt);
        return;
    case ExportDestination::folder:
        if (auto folder = usableExportFolder()) {
            runBatch(*folder);
            return;
        }
        break; // the banner is up; the panel follows
    case ExportDestination::ask:
        break;
    }
    QPointer<OskelModel> self(this);
    panels().chooseFolder(
        {std::nullopt, "Export here", "Choose a folder for the cleaned copies. Originals stay untouched."},
        PanelPresentation::freeStanding, [self](std::optional<fs::path> folder) {
            // A run that started meanwhile keeps its own destination.
            if (!self || !folder || self->isBatchRunning_ || self->batchItems_.empty()) return;
            self->runBatch(*folder);
        });
}

void OskelModel::runBatch(std::optional<fs::path> folder) {
    const auto modelURL = services.modelURL ? services.modelURL() : std::nullopt;
    if (!modelURL) {
        showError(EngineError::modelMissing().what());
        return;
    }
    auto run = std::make_shared<BatchRun>();
    run->rows = batchItems_;
    run->settings = sound_;
    run->engine = engineThatRuns(sound_.engine);
    run->modelURL = *modelURL;
    run->folder = std::move(folder);
    run->reuseSaved = !AppArgs::capturing();
    run->message = "Processing with " +
                   QString::fromUtf8(std::string(sound_.presetName()).c_str()).toLower().toStdString() +
                   " settings";
    setIsBatchRunning(true);
    setBatchTotal(static_cast<int>(run->rows.size()));
    setBatchFinished(0);
    setBatchMessage(run->message);
    nextBatchItem(std::move(run));
}

// ---------------------------------------------------------------- the run

void OskelModel::nextBatchItem(std::shared_ptr<BatchRun> run) {
    if (run->current.stopRequested() || run->next >= run->rows.size()) {
        const bool stopped = run->current.stopRequested();
        setIsBatchRunning(false);
        setBatchMessage(stopped ? "Batch stopped. Completed exports are kept."
                                : "Batch finished. Your originals are unchanged.");
        return;
    }
    const std::size_t index = run->next++;
    const BatchRecording& row = run->rows[index];
    const Uuid id = row.id;
    setBatchMessage("File " + std::to_string(index + 1) + " of " + std::to_string(run->rows.size()) +
                    " \u00B7 " + run->message);
    startBatchItem(id);

    ProgressRelayOf<Stage> relay(this, [this, id](const Stage& stage) { setBatchStage(id, stage); });
    auto report = relay.callback();
    auto thisJob = std::make_shared<JobHandle>();
    *thisJob = runJob(
        Jobs::user(), this,
        [load = services.load, clean = services.clean, render = services.render, writeWAV = services.writeWAV,
         writeMovie = services.writeBatchMovie, original = row.file, run = *run,
         report](std::stop_token stop) -> fs::path {
            // Only the arrays of this row exist while it works, and they go with this job.
            std::optional<CleanedAudio> cleaned;
            {
                LoadedRecording recording = load(original, stop);
                checkCancelled(stop);
                cleaned = clean(
                    recording, original, run.modelURL, run.engine, run.reuseSaved,
                    [report](double p) { report(Stage::cleaning(reported(p))); }, stop);
            }
            checkCancelled(stop);
            report(Stage::shaping());
            std::vector<float> shaped = render(*cleaned, run.settings, std::nullopt, stop, nullptr);
            const double offset = cleaned->audioStartOffset;
            cleaned.reset();
            checkCancelled(stop);
            // From here on a stop waits for the write: a copy being written is finished and kept.
            report(Stage::exporting(0));

            const std::string sourceName = original.filename().string();
            const bool video = SupportedFiles::kind(sourceName) == FileKind::video;
            const std::string name = video ? ExportNaming::suggestedVideoName(sourceName)
                                           : ExportNaming::suggestedName(sourceName);
            const fs::path folder = run.folder ? *run.folder : original.parent_path();
            // A dangling link holds its name too.
            const fs::path output = ExportNaming::uniqueURL(folder, name, [](const fs::path& candidate) {
                std::error_code error;
                return fs::symlink_status(candidate, error).type() != fs::file_type::not_found;
            });
            if (video) {
                writeNew(output, original, [&](const fs::path& file) {
                    writeMovie(original, shaped, offset, file,
                               [report](double p) { report(Stage::exporting(reported(p))); });
                });
            } else {
                writeNew(output, original, [&](const fs::path& file) { writeWAV(shaped, file); });
            }
            return output;
        },
        [this, run, id, thisJob, original = row.file](Expected<fs::path> result) {
            if (result.hasValue()) {
                setBatchStatus(id, "Exported", *result);
                rememberSession(original, run->settings);
                setBatchFinished(batchFinished_ + 1);
            } else if (result.isCancelled()) {
                setBatchStatus(id, "Cancelled", std::nullopt);
                nextBatchItem(run); // ends the run: its job was stopped
                return;
            } else {
                setBatchStatus(id, "Failed: " + exportFailure(result.error(), original, std::nullopt),
                               std::nullopt);
                setBatchFinished(batchFinished_ + 1);
            }
            nextBatchItem(run);
        });
    run->current = *thisJob;
    batchTask = *thisJob;
}

void OskelModel::startBatchItem(const Uuid& id) {
    std::vector<BatchRecording> items = batchItems_;
    bool found = false;
    for (auto& item : items) {
        if (item.id != id) continue;
        item.output.reset();
        item.progress = 0;
        item.status = BatchProgress::label(Stage::cleaning(0));
        found = true;
    }
    if (found) setBatchItems(std::move(items));
}

void OskelModel::setBatchStage(const Uuid& id, const Stage& stage) {
    auto row =
        std::find_if(batchItems_.begin(), batchItems_.end(), [&](const auto& item) { return item.id == id; });
    if (row == batchItems_.end() || !row->progress) return;
    std::string label = BatchProgress::label(stage);
    if (label == row->status) return;
    std::vector<BatchRecording> items = batchItems_;
    auto& changed = items[static_cast<std::size_t>(row - batchItems_.begin())];
    changed.progress = BatchProgress::fraction(stage);
    changed.status = std::move(label);
    setBatchItems(std::move(items));
}

void OskelModel::setBatchStatus(const Uuid& id, const std::string& status, std::optional<fs::path> output) {
    std::vector<BatchRecording> items = batchItems_;
    bool found = false;
    for (auto& item : items) {
        if (item.id != id) continue;
        item.status = status;
        item.output = output;
        item.progress.reset();
        found = true;
    }
    if (found) setBatchItems(std::move(items));
}

} // namespace oskel
