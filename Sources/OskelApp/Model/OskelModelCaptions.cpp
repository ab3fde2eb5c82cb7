// Captions of the open recording: saving them (or the transcript as text or Markdown), translating them on
// this computer, and the caption tracks a video export carries. Caption times follow the cut recording.

#include "Files/Files.hpp"
#include "Language/LanguageCodes.hpp"
#include "Model/OskelModel.hpp"
#include "Transcript/UnicodeText.hpp"

#include <algorithm>
#include <filesystem>

namespace oskel {

namespace fs = std::filesystem;

namespace {

const char* const translatingText = "Translating the captions\u2026";
const char* const untranslatedBanner =
    "The captions couldn't be translated, so the video has captions in the recording's language only.";

// The words as the cut recording has them: later words moved earlier, words inside a cut gone.
Transcript captionsTranscript(const Transcript& shown, const std::vector<ClosedRange>& cuts) {
    return cuts.empty() ? shown : shown.remapped(TimeMap(cuts));
}

ContentType contentType(CaptionFile file) {
    switch (file) {
    case CaptionFile::srt:
        return ContentType::subRip;
    case CaptionFile::vtt:
        return ContentType::webVTT;
    case CaptionFile::markdown:
        return ContentType::markdown;
    case CaptionFile::text:
        break;
    }
    return ContentType::plainText;
}

std::string translationFailure(const std::string& target) {
    return "Couldn't translate into " + languageName(target) +
           ". Check the languages with the button below, then try again.";
}

} // namespace

std::shared_ptr<const CaptionTranslator> OskelModel::captionTranslation() const {
    if (captionTranslator) return captionTranslator;
    return std::make_shared<const CaptionTranslator>(
        CaptionTranslator::standard([snapshot = languageModel.snapshot()]() -> std::optional<LocalModel> {
            if (snapshot->state != ModelAvailability::available) return std::nullopt;
            return LocalModel(snapshot->config);
        }));
}

void OskelModel::saveCaptions(CaptionFile file, bool translated) {
    if (!transcript_) return;
    // The export name's extension is the recording's own, when it has one.
    std::string base = exportSourceName();
    const std::string extension = fs::path(fileName_).extension().string();
    if (extension.size() > 1 && base.size() > extension.size() && base.ends_with(extension))
        base.resize(base.size() - extension.size());
    if (base.empty()) base = ExportNaming::fallbackName;

    std::string text;
    if (translated) {
        if (!translatedCaptions_) return;
        base += " (" + translatedCaptions_->languageTag + ")";
        text = file == CaptionFile::vtt ? Captions::vtt(translatedCaptions_->cues)
                                        : Captions::srt(translatedCaptions_->cues);
    } else {
        const Transcript words = captionsTranscript(*transcript_, approvedCuts());
        switch (file) {
        case CaptionFile::srt:
            text = Captions::srt(Captions::cues(words));
            break;
        case CaptionFile::vtt:
            text = Captions::vtt(Captions::cues(words));
            break;
        case CaptionFile::text:
            text = Captions::plainText(words);
            break;
        case CaptionFile::markdown:
            text = Captions::markdown(words, showNotes_ ? showNotes_->title : base);
            break;
        }
    }
    saveText(std::move(text), base + "." + std::string(fileExtension(file)), contentType(file),
             "Save captions");
}

void OskelModel::translateCaptions(std::function<void()> done) {
    const auto finishNow = [&done] {
        if (done) done();
    };
    if (!captionLanguage_ || !transcript_) return finishNow();
    // The cues are built in the job (tens of milliseconds for a long recording); here only whether there
    // will be any: a cue holds the words that survive the cuts, blank words left out.
    Transcript kept = captionsTranscript(*transcript_, approvedCuts());
    if (std::all_of(kept.words.begin(), kept.words.end(), [](const TranscriptWord& word) {
            return unicode::trim(word.text, unicode::isSpaceOrTab).empty();
        }))
        return finishNow();

    setTranslationStatus(InsightStatus::working(translatingText));
    const std::string source = bcp47Tag(transcript_->localeIdentifier);
    const std::string target = *captionLanguage_;
    const Generation gen = insightsGeneration;
    const Generation run = ++captionRuns_;
    struct Translated {
        std::vector<CaptionCue> cues;
        std::vector<std::string> texts;
    };

    captionsJob = runJob(
        Jobs::requests(), this,
        [translator = captionTranslation(), kept = std::move(kept), source, target](std::stop_token stop) {
            Translated out{Captions::cues(kept), {}};
            std::vector<std::string> texts;
            texts.reserve(out.cues.size());
            for (const CaptionCue& cue : out.cues)
                texts.push_back(cue.text);
            out.texts = translator->translate(texts, source, target, stop);
            return out;
        },
        [this, gen, run, approvals = approvedCutIDs_, shown = *transcript_, target,
         done = std::move(done)](Expected<Translated> result) {
            // A later translation decides the status while it runs.
            const bool latest = run == captionRuns_;
            if (result.hasValue()) {
                if (insightsGeneration == gen && approvedCutIDs_ == approvals && captionLanguage_ == target &&
                    transcript_ == shown) {
                    const auto& cues = result->cues;
                    CaptionTrack track{target, {}};
                    const std::size_t count = std::min(cues.size(), result->texts.size());
                    track.cues.reserve(count);
                    for (std::size_t i = 0; i < count; ++i)
                        track.cues.push_back({cues[i].start, cues[i].end, std::move(result->texts[i])});
                    setTranslatedCaptions(std::move(track));
                    setTranslationStatus(InsightStatus::ready());
                } else if (latest) {
                    setTranslationStatus(InsightStatus::idle());
                }
            } else if (insightsGeneration == gen && latest) {
                // Stopped only at quit: nothing to report then.
                setTranslationStatus(result.isCancelled()
                                         ? InsightStatus::idle()
                                         : InsightStatus::failed(translationFailure(target)));
            }
            if (done) done();
        });
}

void OskelModel::exportCaptionTracks(const std::vector<ClosedRange>& cuts,
                                     std::function<void(std::vector<CaptionTrack>)> then) {
    if (!captionsInVideos_ || !transcript_) return then({});
    // The recording's cues are built in a job, so the GUI thread never waits for them.
    runJob(
        Jobs::user(), this,
        [shown = *transcript_, cuts](std::stop_token) {
            return CaptionTrack{bcp47Tag(shown.localeIdentifier),
                                Captions::cues(captionsTranscript(shown, cuts))};
        },
        [this, then = std::move(then)](Expected<CaptionTrack> recorded) {
            if (!recorded.hasValue()) return then({});
            if (!captionLanguage_) return then({std::move(*recorded)});
            // Runs on the GUI thread, now or when the translation has landed; never once the model is gone.
            auto withTranslation = [this, recorded = std::move(*recorded), then]() mutable {
                if (translatedCaptions_ && captionLanguage_ &&
                    translatedCaptions_->languageTag == *captionLanguage_) {
                    then({std::move(recorded), *translatedCaptions_});
                    return;
                }
                showError(untranslatedBanner);
                then({std::move(recorded)});
            };
            if (translatedCaptions_) return withTranslation();
            translateCaptions(std::move(withTranslation));
        });
}

} // namespace oskel
