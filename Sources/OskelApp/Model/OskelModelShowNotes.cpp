// Show notes of the open recording: writing them with the language model (automatically after the first
// cleaned transcript, or on request), saving them as Markdown, copying them, and naming exports after
// their title. Results and progress land only while the recording that asked is still open.

#include "Files/Files.hpp"
#include "Language/ShowNotesWriter.hpp"
#include "Media/AtomicFile.hpp"
#include "Media/VideoExporter.hpp"
#include "Model/OskelModel.hpp"
#include "Values/EngineError.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <algorithm>
#include <filesystem>

namespace oskel {

namespace fs = std::filesystem;

namespace {

// Status and error texts shown in the show-notes banner and in error messages.
const char* const writingText = "Writing show notes\u2026";
const char* const unavailableText = "The on-device language model isn't available right now.";
const char* const couldNotWriteText =
    "The on-device language model couldn't write show notes for this recording.";
const char* const couldNotSaveText = "Vantor couldn't save that file: ";

// The system's reason alone ("Permission denied"): the banner's sentence already says what failed.
std::string saveFailureReason(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const fs::filesystem_error& error) {
        // A filesystem error gives only its error code's message, while any other exception goes
        // through failureMessage.
        return error.code().message();
    } catch (...) {
        return failureMessage(failure);
    }
}

// The suffix has no leading dot and is passed to the save panel, and any content type not listed
// gives an empty suffix.
std::string defaultSuffix(ContentType type) {
    switch (type) {
    case ContentType::markdown:
        return "md";
    case ContentType::subRip:
        return "srt";
    case ContentType::webVTT:
        return "vtt";
    case ContentType::plainText:
        return "txt";
    default:
        return {};
    }
}

} // namespace

void OskelModel::writeShowNotes() {
    if (!transcript_) return;
    // A second request while one is running is ignored rather than queued.
    if (showNotesStatus_.kind == InsightStatus::Kind::working) return;
    if (languageModel.state() != ModelAvailability::available) {
        setShowNotesStatus(
            InsightStatus::failed(languageModel.unavailableReason().value_or(unavailableText)));
        // followLanguageModel checks this flag and calls writeShowNotes again once the model
        // reports available.
        notesAwaitModel = true;
        languageModel.probe();
        return;
    }
    notesAwaitModel = false;
    // The completion and progress calls compare this generation with insightsGeneration and drop
    // their work when it has changed.
    const Generation gen = insightsGeneration;
    // The worker gets its own copy of the words, and the same copy is kept as the notes'
    // transcript so showNotesPredateFixes can compare against it later.
    Transcript words = *transcript_;
    setShowNotesStatus(InsightStatus::working(writingText));
    // Any earlier job is cancelled, and its completion then sees stopRequested() on its own handle
    // and discards its result.
    notesJob.cancel();

    // Read on the GUI thread only: the worker merely carries it into the calls it posts.
    auto self = std::make_shared<QPointer<OskelModel>>(this);
    ShowNotesWriter::Progress progress = [self, gen](std::size_t index, std::size_t count) {
        postToGui([self, gen, index, count] {
            OskelModel* model = self->data();
            // Parts are shown only for two or more. The index counts from 0 and is clamped: index
            // 1 of 3 shows "part 2 of 3", and index 5 of 3 shows "part 3 of 3".
            if (!model || model->insightsGeneration != gen || count < 2) return;
            model->setShowNotesStatus(InsightStatus::working(std::string(writingText) + " part " +
                                                             std::to_string(std::min(index + 1, count)) +
                                                             " of " + std::to_string(count)));
        });
    };
    // The snapshot is taken now, so the worker builds a client only if the model was available
    // when the request started.
    ShowNotesWriter::Setup setup{[snapshot = languageModel.snapshot()]() -> std::optional<LocalModel> {
                                     if (snapshot->state != ModelAvailability::available) return std::nullopt;
                                     return LocalModel(snapshot->config);
                                 },
                                 Jobs::quitToken(), nullptr};

    // The handle is shared with the completion so that it can tell whether this particular job was
    // stopped, and not merely whether a later one was.
    auto thisJob = std::make_shared<JobHandle>();
    *thisJob = runJob(
        Jobs::requests(), this,
        [words, setup = std::move(setup), progress = std::move(progress)](std::stop_token stop) {
            return ShowNotesWriter::notes(words, setup, progress, stop);
        },
        [this, thisJob, gen, words](Expected<std::optional<ShowNotes>> result) {
            if (thisJob->stopRequested() || insightsGeneration != gen || result.isCancelled()) return;
            // Both a failure and an empty result end in the same "couldn't write" status.
            if (result.hasValue() && *result) {
                languageModel.requestSucceeded();
                setShowNotes(std::move(**result));
                setNotesTranscript(words);
                setShowNotesStatus(InsightStatus::ready());
            } else {
                setShowNotesStatus(InsightStatus::failed(couldNotWriteText));
            }
        });
    notesJob = *thisJob;
}

bool OskelModel::showNotesPredateFixes() const {
    // True when the notes were written from text that differs from the current transcript, for
    // example after a word fix was applied.
    return showNotes_ && notesTranscript_ && transcript_ && notesTranscript_->text() != transcript_->text();
}

std::string OskelModel::showNotesMarkdown() const {
    // Dereferences showNotes_ without checking it, so callers must check it first, as
    // saveShowNotes and copyShowNotes do.
    return showNotes_->markdown(fileName_, duration_, showNotesDate());
}

void OskelModel::saveShowNotes() {
    if (!showNotes_) return;
    std::string text = showNotesMarkdown();
    // A title whose stem is S gives the file name "S.md", and a title with no usable stem gives
    // "Show notes.md".
    const std::string name = ExportNaming::fileStem(showNotes_->title).value_or("Show notes") + ".md";
    saveText(std::move(text), name, ContentType::markdown, "Save show notes");
}

void OskelModel::copyShowNotes() {
    if (!showNotes_) return;
    QGuiApplication::clipboard()->setText(QString::fromStdString(showNotesMarkdown()));
}

std::string OskelModel::exportSourceName() const {
    if (namesExportsAfterTitle_ && showNotes_) {
        if (const auto stem = ExportNaming::fileStem(showNotes_->title)) {
            const std::string extension = fs::path(fileName_).extension().string(); // ".mov", "." or none
            // With the file name "talk.mov" and the stem "Interview" the result is
            // "Interview.mov". With "talk." the extension is only ".", and the result is
            // "Interview".
            return extension.size() > 1 ? *stem + extension : *stem;
        }
    }
    return fileName_;
}

bool OskelModel::isBeingRead(const fs::path& file) const {
    if (sourceURL && VideoExporter::sameFile(file, *sourceURL)) return true;
    // Batch items count only while a batch is running, but the open recording always counts.
    if (!isBatchRunning_) return false;
    return std::ranges::any_of(
        batchItems_, [&](const BatchRecording& item) { return VideoExporter::sameFile(file, item.file); });
}

void OskelModel::saveText(std::string text, const std::string& name, ContentType type,
                          const std::string& title) {
    runSavePanel({name, sourceFolder(), type, defaultSuffix(type), title, {}}, [this, text = std::move(text)](
                                                                                   const fs::path& target) {
        // The panel has asked before replacing a file, but not whether that file is the recording itself.
        if (isBeingRead(target)) {
            showError(EngineError::wouldOverwriteOriginal().what());
            return;
        }
        // The file is written off the GUI thread. Success stays silent, and only a failure reaches
        // the user, as an error message.
        runJob(
            Jobs::user(), this,
            [text, target](std::stop_token) { writeFileAtomically(target, std::string_view(text)); },
            [this](Expected<void> result) {
                if (result.isFailure()) showError(couldNotSaveText + saveFailureReason(result.error()));
            });
    });
}

} // namespace oskel
