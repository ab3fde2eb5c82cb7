// The single export of the open recording: where the file goes, the refusal of the original's own path,
// the write on a user-pool job, and the outcome the bottom bar shows. The snapshot of sound, cuts and
// start offset is taken on the GUI thread before any job starts, so later changes never reach a running
// export.

#include "Cache/Paths.hpp"
#include "Files/Files.hpp"
#include "Kit/OwnFolders.hpp"
#include "Media/AtomicFile.hpp"
#include "Media/VideoExporter.hpp"
#include "Model/OskelModel.hpp"
#include "Transcript/CutList.hpp"
#include "Values/EngineError.hpp"

#include <QApplication>
#include <QPointer>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace oskel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view folderMissing =
    "Vantor can't find your export folder. Choose it again in Settings \u25B8 General.";

// A source that can't be read again names itself, as a failed write does: "The file “NAME” couldn't be
// opened", with the system's reason when there is one (above all a file that went away meanwhile).
std::string openFailure(const fs::path& source) {
    const std::string name = source.filename().string();
    std::string text =
        "The file \u201c" + (name.empty() ? source.string() : name) + "\u201d couldn't be opened";
    const int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return text + ": " + std::error_code(errno, std::generic_category()).message();
    ::close(fd);
    return text + ".";
}

} // namespace

// A failed write names the file the user chose and gives the system's reason; a bare file-system error,
// which names no file of ours, is told of `named`; an unreadable source names the source; other engine
// errors carry their own sentence.
std::string exportFailure(const std::exception_ptr& failure, const fs::path& named,
                          const std::optional<fs::path>& source) {
    try {
        std::rethrow_exception(failure);
    } catch (const SaveError& error) {
        return error.what();
    } catch (const fs::filesystem_error& error) {
        return SaveError(named, error.code()).what();
    } catch (const EngineError& error) {
        if (source && error.kind() == EngineError::Case::unreadableFile) return openFailure(*source);
        return failureMessage(failure);
    } catch (...) {
        return failureMessage(failure);
    }
}

namespace {

ExportOutcome outcomeOf(const Expected<fs::path>& result, const fs::path& target,
                        const std::optional<fs::path>& source = std::nullopt) {
    if (result.hasValue()) return ExportOutcome::saved(*result);
    if (result.isFailure()) return ExportOutcome::failed(exportFailure(result.error(), target, source));
    // Nothing stops an export; should one be stopped all the same, it ends as an unfinished one.
    return ExportOutcome::failed(failureMessage(std::make_exception_ptr(std::runtime_error("stopped"))));
}

// Writes `target` through `write`: in its place (a file there is replaced, as the panel asked, and keeps its
// mode), or into a hidden file beside it that then takes the target's name (with `asNew` the first free name
// for it, never a file that appeared while it was written). A new file gets no more permission than
// `source`: the hidden file is made first with that mode, which the writers keep. Failures name the target,
// never the hidden file. Returns the file written.
fs::path writeExport(const fs::path& target, bool asNew, const fs::path& source,
                     const std::function<void(const fs::path&)>& write) {
    std::error_code ignored;
    if (!asNew && fs::symlink_status(target, ignored).type() != fs::file_type::not_found) {
        write(target);
        return target;
    }
    const fs::path folder = target.parent_path();
    const std::string name = target.filename().string();
    // The hidden file keeps the extension: the movie's container follows it.
    const std::string extension = target.extension().string();
    HiddenFile hidden(folder, name, extension.size() > 1 ? extension.substr(1) : "tmp");
    try {
        makeEmptyFile(hidden.path(), newFileMode(source), target);
        write(hidden.path());
        if (!asNew) publishAs(hidden.path(), target);
    } catch (const fs::filesystem_error& error) {
        throw SaveError(target, error.code());
    }
    fs::path published = asNew ? publishNewFile(hidden.path(), folder, name) : target;
    hidden.published();
    return published;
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
    if (auto folder = directExportFolder()) {
        writeAudio(*folder / name, true);
        return;
    }
    // Beside the recording, as a direct export would be; the panel falls back to Music or home.
    runSavePanel({name, sourceFolder(), ContentType::wav, "wav", "Export cleaned audio", "Export"},
                 [this](const fs::path& target) { writeAudio(target, false); });
}

void OskelModel::exportVideo() {
    if (!canExport() || !sourceURL) return;
    const std::string source = exportSourceName();
    const std::string name = ExportNaming::suggestedVideoName(source);
    if (auto folder = directExportFolder()) {
        writeVideo(*folder / name, true);
        return;
    }
    const bool quickTime = ExportNaming::videoContainerExtension(fileName_) == "mov";
    runSavePanel({name, sourceFolder(), quickTime ? ContentType::quickTimeMovie : ContentType::mpeg4Movie,
                  quickTime ? "mov" : "mp4", "Export video with cleaned sound", "Export"},
                 [this](const fs::path& target) { writeVideo(target, false); });
}

std::optional<fs::path> OskelModel::directExportFolder() {
    switch (exportDestination_) {
    case ExportDestination::ask:
        return std::nullopt;
    case ExportDestination::nextToOriginal:
        return sourceFolder();
    case ExportDestination::folder:
        return usableExportFolder();
    }
    return std::nullopt;
}

std::optional<fs::path> OskelModel::sourceFolder() const {
    if (!sourceURL) return std::nullopt;
    fs::path folder = sourceURL->parent_path();
    if (OwnFolders::isStandardInputRun(folder, Paths::temporary())) return std::nullopt;
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::nullopt;
    return folder;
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

void OskelModel::writeAudio(const fs::path& target, bool asNew) {
    if (!cleaned) return;
    // A new file is never the original.
    if (!asNew && sourceURL && VideoExporter::sameFile(target, *sourceURL)) {
        showError(EngineError::wouldOverwriteOriginal().what());
        return;
    }
    Samples wet = cleaned->wet;
    std::vector<ClosedRange> cuts = approvedCuts();
    // Without a source (sound made in memory) the new file is the owner's alone.
    const fs::path source = sourceURL ? *sourceURL : fs::path();
    setIsExporting(true);
    setExportOutcome(std::nullopt);
    runJob(
        Jobs::user(), this,
        [wet = std::move(wet), cuts = std::move(cuts), target, asNew, source, write = services.writeWAV,
         writeCut = services.writeCutWAV](std::stop_token) {
            // The cuts are taken out as the file is written: an hour's shortened copy, made and let go, costs
            // the whole process (the window too) hundreds of thousands of page faults and a long unmap.
            return writeExport(target, asNew, source, [&](const fs::path& file) {
                if (cuts.empty())
                    write(sampleSpan(wet), file);
                else
                    writeCut(sampleSpan(wet), cuts, file);
            });
        },
        [this, target](Expected<fs::path> result) { finishExport(outcomeOf(result, target)); });
}

void OskelModel::writeVideo(const fs::path& target, bool asNew) {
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
        [this, cuts, offset, source, target, asNew](Expected<Samples> sound) {
            if (!sound.hasValue()) {
                finishExport(outcomeOf(sound.isFailure() ? Expected<fs::path>::failure(sound.error())
                                                         : Expected<fs::path>::cancelled(),
                                       target, source));
                return;
            }
            QPointer<OskelModel> self(this);
            // The sound moves on to the writing job, so a shortened copy is let go there, not here.
            exportCaptionTracks(cuts, [self, sound = std::move(*sound), cuts, offset, source, target,
                                       asNew](std::vector<CaptionTrack> tracks) mutable {
                if (!self) return;
                runJob(
                    Jobs::user(), self.data(),
                    [sound = std::move(sound), cuts, offset, source, target, asNew,
                     tracks = std::move(tracks), write = self->services.writeMovie](std::stop_token) {
                        return writeExport(target, asNew, source, [&](const fs::path& file) {
                            write(source, sampleSpan(sound), offset, file, tracks, cuts);
                        });
                    },
                    [self, target, source](Expected<fs::path> result) {
                        if (self) self->finishExport(outcomeOf(result, target, source));
                    });
            });
        });
}

void OskelModel::finishExport(ExportOutcome outcome) {
    setExportOutcome(std::move(outcome));
    setIsExporting(false);
}

void OskelModel::revealExportedFile() {
    if (!exportOutcome_ || exportOutcome_->kind != ExportOutcome::Kind::saved) return;
    desktopPort().reveal(exportOutcome_->file);
}

Desktop& OskelModel::desktopPort() {
    if (!desktop) desktop = std::make_shared<SystemDesktop>();
    // What the desktop couldn't show or open is said in the banner, not left as a click that did nothing.
    desktop->setFailureHandler([self = QPointer<OskelModel>(this)](const std::string& sentence) {
        if (self) self->showError(sentence);
    });
    return *desktop;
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
