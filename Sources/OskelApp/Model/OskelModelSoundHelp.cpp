// The sound help: "Set up for me", the typed sound request and Undo. Each changes only the current
// settings; the language-model answers arrive on a requests job and are applied only while the recording
// and the settings they started from still hold.

#include "Model/OskelModel.hpp"
#include "Transcript/UnicodeText.hpp"

#include <algorithm>

namespace oskel {

namespace {

const char* const couldNotAnswer = "The on-device language model couldn't answer: ";

// What a typed request says when it found no server.
std::string unreachableText() {
    return couldNotAnswer + std::string(ModelError(ModelError::Kind::unreachable).what());
}

std::string joined(const std::vector<std::string>& reasons) {
    std::string out;
    for (const auto& reason : reasons) {
        if (!out.empty()) out += ' ';
        out += reason;
    }
    return out;
}

} // namespace

std::optional<LocalModel> OskelModel::languageModelClient(bool orUnanswered) const {
    const auto snapshot = languageModel.snapshot();
    if (!snapshot) return std::nullopt;
    const bool unanswered = orUnanswered && snapshot->state == ModelAvailability::notAnswering;
    if (snapshot->state != ModelAvailability::available && !unanswered) return std::nullopt;
    LocalModelConfig config = snapshot->config;
    // The probe found the model; naming it spares every request a listing.
    if (config.model.empty()) config.model = snapshot->modelId;
    return LocalModel(std::move(config));
}

void OskelModel::setUpForMe() {
    if (!recordingProfile_ || isBusy()) return;
    const auto engines = availableEngines();
    const bool pro = std::find(engines.begin(), engines.end(), CleanupEngine::pro) != engines.end();
    const SetupSuggestion suggestion =
        SetupAdvisor::suggest(*recordingProfile_, sounds_ ? &*sounds_ : nullptr, sound_, pro);
    if (suggestion.settings == sound_) {
        setHelpNote(std::string("These settings already suit this recording."));
        setHelpChanges({});
        return;
    }
    const SoundSettings previous = sound_;
    setSoundBeforeHelp(previous);
    setSound(suggestion.settings);
    setHelpChanges(SettingsChange::describe(previous, suggestion.settings));
    setHelpNote(joined(suggestion.reasons));

    const Generation gen = insightsGeneration;
    runJob(
        Jobs::requests(), this,
        [reasons = suggestion.reasons, client = languageModelClient(), limit = setupExplanationLimit,
         quit = Jobs::quitToken()](std::stop_token) {
            return SetupExplainer::sentence(reasons, client, quit, limit);
        },
        [this, gen, suggested = suggestion.settings](Expected<std::optional<std::string>> result) {
            if (!result.hasValue() || !*result) return;
            languageModel.requestSucceeded();
            if (gen != insightsGeneration || sound_ != suggested) return;
            setHelpNote(**result);
        });
}

void OskelModel::followLanguageModel() {
    // A request refused for want of a language model says why only while that still holds: set up, it goes.
    const auto follow = [this](const InsightStatus& status, void (OskelModel::*set)(InsightStatus)) {
        if (status.kind != InsightStatus::Kind::failed || !LanguageModelAvailability::isReason(status.text))
            return;
        const auto reason = languageModel.unavailableReason();
        (this->*set)(reason ? InsightStatus::failed(*reason) : InsightStatus::idle());
    };
    follow(askStatus_, &OskelModel::setAskStatus);
    // A server that comes up after the show notes were asked for writes them then, without "Try again".
    if (notesAwaitModel && languageModel.state() == ModelAvailability::available &&
        showNotesStatus_.kind == InsightStatus::Kind::failed) {
        writeShowNotes();
        return;
    }
    follow(showNotesStatus_, &OskelModel::setShowNotesStatus);
}

void OskelModel::followAnsweringModel() {
    if (askStatus_ == InsightStatus::failed(unreachableText())) setAskStatus(InsightStatus::idle());
}

void OskelModel::askForSound() {
    const std::string request(unicode::trim(askText_, unicode::isWhitespace));
    if (request.empty()) return;
    if (askStatus_.kind == InsightStatus::Kind::working) return;
    if (isBusy()) return;
    // A server the last probe missed may have started since (probes are a minute apart): the request
    // itself finds out, and says "couldn't be reached" when it is still away.
    auto client = languageModelClient(true);
    if (!client) {
        setAskStatus(InsightStatus::failed(languageModel.unavailableReason().value_or(
            "The on-device language model isn't available right now.")));
        languageModel.probe();
        return;
    }
    setAskStatus(InsightStatus::working("Working out the settings\u2026"));
    const SoundSettings before = sound_;
    const Generation gen = insightsGeneration;
    runJob(
        Jobs::requests(), this,
        [request, before, client = std::move(*client), limit = soundRequestLimit, quit = Jobs::quitToken()](
            std::stop_token) { return SettingsRequestReader::change(request, before, client, quit, limit); },
        [this, gen, before, request](Expected<SettingsChange> result) {
            if (gen != insightsGeneration) {
                setAskStatus(InsightStatus::idle());
                return;
            }
            if (result.isCancelled()) {
                setAskStatus(InsightStatus::idle());
                return;
            }
            if (result.isFailure()) {
                try {
                    std::rethrow_exception(result.error());
                } catch (const ModelTimeout&) {
                    setAskStatus(
                        InsightStatus::failed("The on-device language model took too long. Try again."));
                } catch (const ModelError& error) {
                    // Another user's server is a sentence of its own: nothing was asked of it.
                    setAskStatus(InsightStatus::failed(error.kind() == ModelError::Kind::otherUser
                                                           ? std::string(error.what())
                                                           : couldNotAnswer + std::string(error.what())));
                    languageModel.requestFailed();
                } catch (...) {
                    setAskStatus(InsightStatus::failed(couldNotAnswer + failureMessage(result.error())));
                }
                return;
            }
            languageModel.requestSucceeded();
            if (sound_ != before) {
                setAskStatus(InsightStatus::idle());
                return;
            }
            const SoundSettings changed = result->applied(before);
            if (result->isEmpty() || changed == before) {
                setAskStatus(
                    InsightStatus::failed("Vantor couldn't tell what to change. Try naming the sound, "
                                          "like \u201Cless hiss\u201D or \u201Cwarmer voice\u201D."));
                return;
            }
            setSoundBeforeHelp(before);
            setSound(changed);
            setHelpChanges(SettingsChange::describe(before, changed));
            setHelpNote("Changed for \u201C" + request + "\u201D.");
            setAskStatus(InsightStatus::ready());
            setAskText({});
        });
}

void OskelModel::undoHelp() {
    if (!soundBeforeHelp_) return;
    const SoundSettings back = *soundBeforeHelp_;
    setSound(back);
    setSoundBeforeHelp(std::nullopt);
    setHelpNote(std::nullopt);
    setHelpChanges({});
}

} // namespace oskel
