// The single export of the open recording: where the file goes, the refusal of the original's own path,
// the write on a user-pool job, and the outcome the bottom bar shows. The snapshot of sound, cuts and
// start offset is taken on the GUI thread before any job starts, so later changes never reach a running
// export.

#include "Files/Files.hpp"
#include "Files/WAVWriter.hpp"
#include "Media/AtomicFile.hpp"
#include "Media/VideoExporter.hpp"
#include "Model/OskelModel.hpp"
#include "Transcript/CutList.hpp"
#include "Values/EngineError.hpp"

#include <QApplication>
#include <QPointer>
#include <stdexcept>

namespace oskel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view folderMissing =
    "Vantor can't find your export folder. Choose it again in Settings \u25B8 General.";

// A failed write names the file the user chose and gives the system's reason; engine errors carry
// their own sentence.
std::string exportFailure(const std::exception_ptr& failure, const fs::path& target) {
    try {
        std::rethrow_exception(failure);
    } catch (const SaveError& error) {
        return error.what();
    } catch (const fs::filesystem_error& error) {
        return SaveError(target, error.code()).what();
    } catch (...) {
        return failureMessage(failure);
    }
}

template <typename T> ExportOutcome outcomeOf(const Expected<T>& result, const fs::path& target) {
    if (result.hasValue()) return ExportOutcome::saved(target);
    if (result.isFailure()) return ExportOutcome::failed(exportFailure(result.error(), target));
    // Nothing stops an export; should one be stopped all the same, it ends as an unfinished one.
    return ExportOutcome::failed(failureMessage(std::make_exception_ptr(std::runtime_error("stopped"))));
}

// A dangling link is taken too: a direct export never writes through or over anything.
bool taken(const fs::path& file) {
    std::error_code error;
    return fs::exists(fs::symlink_status(file, error));
}

} // namespace

bool OskelModel::canExport() const {
    return phase_.kind == Phase::Kind::ready && !hasChanges() && !isExporting_ && cleaned;
}

FilePanels& OskelModel::panels() {
    if (!filePanels) filePanels = std::make_shared<QtFilePanels>(nullptr);
    return *filePanels;
}

void OskelModel::exportResult() {
    if (isVideo_)
        exportVideo();
    else
        exportAudioOnly();
}

void OskelModel::exportAudioOnly() {
    if (!canExport()) return;
    const std::string name = ExportNaming::suggestedName(exportSourceName());
    if (auto target = directExportURL(name)) {
        writeAudio(*target);
        return;
    }
    runSavePanel({name, std::nullopt, ContentType::wav, "wav", "Export cleaned audio", "Export"},
                 [this](const fs::path& target) { writeAudio(target); });
}

void OskelModel::exportVideo() {
    if (!canExport() || !sourceURL) return;
    const std::string source = exportSourceName();
    const std::string name = ExportNaming::suggestedVideoName(source);
    if (auto target = directExportURL(name)) {
        writeVideo(*target);
        return;
    }
    const bool quickTime = ExportNaming::videoContainerExtension(fileName_) == "mov";
    runSavePanel({name, sourceURL->parent_path(),
                  quickTime ? ContentType::quickTimeMovie : ContentType::mpeg4Movie,
                  quickTime ? "mov" : "mp4", "Export video with cleaned sound", "Export"},
                 [this](const fs::path& target) { writeVideo(target); });
}

std::optional<fs::path> OskelModel::directExportURL(const std::string& name) {
    std::optional<fs::path> folder;
    switch (exportDestination_) {
    case ExportDestination::ask:
        return std::nullopt;
    case ExportDestination::nextToOriginal:
        if (!sourceURL) return std::nullopt;
        folder = sourceURL->parent_path();
        break;
    case ExportDestination::folder:
        folder = usableExportFolder();
        if (!folder) return std::nullopt;
        break;
    }
    return ExportNaming::uniqueURL(*folder, name, taken);
}

std::optional<fs::path> OskelModel::usableExportFolder() {
    std::error_code error;
    if (exportFolder_ && fs::is_directory(*exportFolder_, error)) return exportFolder_;
    showError(std::string(folderMissing));
    return std::nullopt;
}

void OskelModel::runSavePanel(const FilePanels::SaveRequest& request, std::function<void(fs::path)> then) {
    const auto presentation =
        QApplication::activeWindow() ? PanelPresentation::sheet : PanelPresentation::freeStanding;
    QPointer<OskelModel> self(this);
    panels().saveFile(request, presentation, [self, then = std::move(then)](std::optional<fs::path> target) {
        if (self && target) then(*target);
    });
}

void OskelModel::writeAudio(const fs::path& target) {
    if (!cleaned) return;
    if (sourceURL && VideoExporter::sameFile(target, *sourceURL)) {
        showError(EngineError::wouldOverwriteOriginal().what());
        return;
    }
    Samples wet = cleaned->wet;
    std::vector<ClosedRange> cuts = approvedCuts();
    setIsExporting(true);
    setExportOutcome(std::nullopt);
    runJob(
        Jobs::user(), this,
        [wet = std::move(wet), cuts = std::move(cuts), target](std::stop_token) {
            // Without cuts the shared sound is written as it is; the encoded bytes go out a block at a time.
            std::vector<float> shortened;
            std::span<const float> sound = sampleSpan(wet);
            if (!cuts.empty()) {
                shortened = CutList::apply(sound, sampleRate, cuts);
                sound = shortened;
            }
            PendingFile file(target);
            WAVWriter::stream24(sound, sampleRate, 1, [&file](std::span<const std::uint8_t> bytes) {
                file.append(std::as_bytes(bytes));
            });
            file.commit();
        },
        [this, target](Expected<void> result) { finishExport(outcomeOf(result, target)); });
}

void OskelModel::writeVideo(const fs::path& target) {
    if (!cleaned || !sourceURL) return;
    Samples wet = cleaned->wet;
    std::vector<ClosedRange> cuts = approvedCuts();
    const double offset = audioStartOffset;
    const fs::path source = *sourceURL;
    setIsExporting(true);
    setExportOutcome(std::nullopt);
    runJob(
        Jobs::user(), this,
        [wet = std::move(wet), cuts](std::stop_token) {
            if (cuts.empty()) return wet;
            return makeSamples(CutList::apply(sampleSpan(wet), sampleRate, cuts));
        },
        [this, cuts, offset, source, target](Expected<Samples> sound) {
            if (!sound.hasValue()) {
                finishExport(outcomeOf(sound, target));
                return;
            }
            QPointer<OskelModel> self(this);
            exportCaptionTracks(cuts, [self, sound = *sound, cuts, offset, source,
                                       target](std::vector<CaptionTrack> tracks) {
                if (!self) return;
                runJob(
                    Jobs::user(), self.data(),
                    [sound, cuts, offset, source, target, tracks = std::move(tracks)](std::stop_token) {
                        // Its progress has no reader: a single export shows no fraction.
                        VideoExporter::exportVideo(source, sampleSpan(sound), offset, target, tracks, cuts);
                    },
                    [self, target](Expected<void> result) {
                        if (self) self->finishExport(outcomeOf(result, target));
                    });
            });
        });
}

void OskelModel::exportCaptionTracks(const std::vector<ClosedRange>&,
                                     std::function<void(std::vector<CaptionTrack>)> then) {
    then({});
}

void OskelModel::finishExport(ExportOutcome outcome) {
    setExportOutcome(std::move(outcome));
    setIsExporting(false);
}

void OskelModel::revealExportedFile() {
    if (!exportOutcome_ || exportOutcome_->kind != ExportOutcome::Kind::saved) return;
    if (!desktop) desktop = std::make_shared<SystemDesktop>();
    desktop->reveal(exportOutcome_->file);
}

void OskelModel::chooseExportFolder() {
    QPointer<OskelModel> self(this);
    panels().chooseFolder({exportFolder_, "Choose", "Choose where to save cleaned recordings."},
                          PanelPresentation::freeStanding, [self](std::optional<fs::path> folder) {
                              if (!self || !folder) return;
                              self->setExportFolder(*folder);
                              // A folder whose bookmark can't be made still applies until quit.
                              try {
                                  self->storePreference(exportFolderDefaultsKey,
                                                        exportFolderBookmark(*folder));
                              } catch (...) {
                              }
                              self->setExportDestination(ExportDestination::folder);
                          });
}

} // namespace oskel
