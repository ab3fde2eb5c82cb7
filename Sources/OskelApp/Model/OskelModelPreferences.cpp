// The model's preferences: read once when it is made, written by each property's change observer.

#include "Cache/Paths.hpp"
#include "Files/Bookmark.hpp"
#include "Kit/AppArgs.hpp"
#include "Kit/SettingsStore.hpp"
#include "Model/CleanedSoundLimit.hpp"
#include "Model/OskelModel.hpp"

namespace oskel {

namespace {

// Each key names one entry in the preferences store, and loadPreferences reads the same key that
// the matching observer below writes. Changing a string means values already stored under the old
// key are no longer found.
constexpr std::string_view soundKey = "Vantor.sound-settings";
constexpr std::string_view customSoundKey = "Vantor.custom-sound-settings";
constexpr std::string_view startPageKey = "Vantor.general.startPage.v1";
constexpr std::string_view reopenKey = "Vantor.general.reopenLastRecording.v1";
constexpr std::string_view matchVolumeKey = "Vantor.listening.matchVolume.v1";
constexpr std::string_view soundViewKey = "Vantor.enhance.soundView.v1";
constexpr std::string_view captionsInVideosKey = "Vantor.export.captionsInVideos.v1";
constexpr std::string_view translateToKey = "Vantor.captions.translateTo.v1";
constexpr std::string_view wordFixesKey = "Vantor.transcript.wordFixes.v1";
constexpr std::string_view fixesNewTranscriptsKey = "Vantor.transcript.fixesNewTranscripts.v1";
constexpr std::string_view showTipKey = "Vantor.insights.showTip.v1";

// Copies the characters of the encoded JSON into a bytes value, which is the form decoded()
// expects to read back.
PrefBytes bytesOf(const std::string& text) {
    return PrefBytes(text.begin(), text.end());
}

// JSON is stored as bytes; a value of any other kind is not ours to decode.
template <typename Decode>
auto decoded(const PrefStore& defaults, std::string_view key, Decode decode)
    -> std::optional<decltype(decode(std::string_view{}))> {
    const auto value = defaults.get(key);
    if (!value) return std::nullopt;
    const auto bytes = value->bytes();
    if (!bytes) return std::nullopt;
    try {
        // The view points into the value read from the store and is valid only during this call,
        // so the decoder must not keep it.
        return decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (...) {
        // Any exception from the decoder counts as no stored value, so the caller keeps the
        // property's current setting.
        return std::nullopt;
    }
}

// A missing key and a value that has no text both give nullopt, and callers treat the two alike.
std::optional<std::string> textOf(const PrefStore& defaults, std::string_view key) {
    const auto value = defaults.get(key);
    return value ? value->text() : std::nullopt;
}

} // namespace

ModelStorage ModelStorage::standard() {
    // One store for the process, so the model and whoever else writes the file share QSettings' cache.
    static const auto defaults = [] {
        // The lambda runs only on the first call, so every model gets the same store and
        // CleanedSoundLimit::install is run once per process.
        auto store = std::make_shared<SettingsStore>(Paths::preferencesFile());
        // The cleaned-sound cache reads its limit from the same preferences from now on.
        CleanedSoundLimit::install(*store);
        return store;
    }();
    return {defaults, Paths::applicationSupport(),
            Paths::configHome() / "com.oskel.app" / "preferences.json"};
}

void OskelModel::storePreference(std::string_view key, const PrefValue& value) {
    // Returns without writing when there is no store or while AppArgs::capturing() holds, so the
    // observers below can call this unconditionally.
    if (!storage_.defaults || AppArgs::capturing()) return;
    storage_.defaults->set(key, value);
}

// Each entry is applied through its setter, and an entry that is missing or fails to decode leaves
// its property unchanged. There are exceptions: the reopen and clean-on-open flags fall back to
// false, and the export destination and folder are always set.
void OskelModel::loadPreferences() {
    if (!storage_.defaults) return;
    const PrefStore& d = *storage_.defaults;

    // The sound is loaded before the custom sound because the fallback below copies sound_. For
    // example, a stored sound on the "Custom" preset with no custom entry becomes the custom sound
    // as well.
    if (auto s = decoded(d, soundKey, SoundSettings::decode)) setSound(*s);
    if (auto s = decoded(d, customSoundKey, SoundSettings::decode))
        setCustomSound(*s);
    else if (sound_.presetName() == "Custom")
        setCustomSound(sound_);

    // A missing or unknown page name gives no page, so both the start page and the current page
    // stay as they are. A known page also becomes the current page if it is not already.
    if (auto page = WorkspacePages::fromStorageName(textOf(d, startPageKey))) {
        setStartPage(*page);
        if (page_ != *page) setPage(*page);
    }

    // Gives nullopt only for an absent key; otherwise the stored value's own userDefaultsBool()
    // conversion decides the result.
    const auto storedBool = [&](std::string_view key) -> std::optional<bool> {
        const auto value = d.get(key);
        if (!value) return std::nullopt;
        return value->userDefaultsBool();
    };
    // Unlike the optional flags below, these two are always set, to false when nothing is stored.
    setReopensLastRecording(storedBool(reopenKey).value_or(false));
    setCleansOnOpen(storedBool(cleansOnOpenDefaultsKey).value_or(false));
    if (auto b = storedBool(matchVolumeKey)) setMatchedListening(*b);

    // A missing key reaches fromRaw as an empty string, and the view is set only when fromRaw
    // returns a mode.
    if (auto view = fromRaw<SoundViewMode>(textOf(d, soundViewKey).value_or(""))) setSoundView(*view);
    if (auto b = storedBool(captionsInVideosKey)) setCaptionsInVideos(*b);
    // An empty string is what the TextOption observer stores for no language, so it is read here
    // as unset.
    if (auto language = textOf(d, translateToKey); language && !language->empty())
        setCaptionLanguage(language);
    if (auto fixes = decoded(d, wordFixesKey, WordFix::decodeList)) setWordFixes(std::move(*fixes));
    if (auto b = storedBool(fixesNewTranscriptsKey)) setFixesNewTranscripts(*b);
    if (auto b = storedBool(showTipKey)) setShowsInsightsTip(*b);

    // With no stored destination, exportDestination receives nullopt and its result is still
    // applied.
    const auto destination = textOf(d, exportDestinationDefaultsKey);
    setExportDestination(
        oskel::exportDestination(destination ? std::optional<std::string_view>(*destination) : std::nullopt));
    const auto folder = d.get(exportFolderDefaultsKey);
    const auto folderBytes = folder ? folder->bytes() : std::nullopt;
    // A missing folder, or one stored as something other than bytes, sets the export folder to
    // nullopt.
    setExportFolder(folderBytes ? oskel::exportFolder(*folderBytes) : std::nullopt);
}

void OskelModel::saveSound() {
    if (AppArgs::capturing()) return;
    storePreference(soundKey, bytesOf(sound_.encode()));
}

void OskelModel::saveCustomSound() {
    // With no custom sound set, nothing is written, and any earlier stored custom sound remains.
    if (AppArgs::capturing() || !customSound_) return;
    storePreference(customSoundKey, bytesOf(customSound_->encode()));
}

// ---------------------------------------------------------------- change observers

void OskelModel::observe(Prop prop, bool) {
    // Each listed property writes its own field under its key, and any other property writes
    // nothing.
    switch (prop) {
    case Prop::reopensLastRecording:
        storePreference(reopenKey, reopensLastRecording_);
        break;
    case Prop::cleansOnOpen:
        storePreference(cleansOnOpenDefaultsKey, cleansOnOpen_);
        break;
    case Prop::matchedListening:
        // The player follows even when nothing may be written.
        reloadListeningAudio();
        storePreference(matchVolumeKey, matchedListening_);
        break;
    case Prop::captionsInVideos:
        storePreference(captionsInVideosKey, captionsInVideos_);
        break;
    case Prop::fixesNewTranscripts:
        storePreference(fixesNewTranscriptsKey, fixesNewTranscripts_);
        break;
    case Prop::showsInsightsTip:
        storePreference(showTipKey, showsInsightsTip_);
        break;
    default:
        break;
    }
}

void OskelModel::observe(Prop, WorkspacePage) {
    // Whichever WorkspacePage property changed, the stored value is always the storage name of
    // startPage_.
    storePreference(startPageKey, std::string(WorkspacePages::storageName(startPage_)));
}

void OskelModel::observe(Prop, ExportDestination) {
    storePreference(exportDestinationDefaultsKey, std::string(rawValue(exportDestination_)));
}

void OskelModel::observe(Prop, const SoundSettings&) {
    // While the sound is on the "Custom" preset, each edit is copied into the custom slot before
    // sound_ is saved.
    if (sound_.presetName() == "Custom") setCustomSound(sound_);
    saveSound();
}

void OskelModel::observe(Prop, const std::optional<SoundSettings>&) {
    saveCustomSound();
}

void OskelModel::observe(Prop, SoundViewMode) {
    storePreference(soundViewKey, std::string(rawValue(soundView_)));
}

void OskelModel::observe(Prop, const std::vector<WordFix>&) {
    storePreference(wordFixesKey, bytesOf(WordFix::encodeList(wordFixes_)));
}

void OskelModel::observe(Prop, InsightTab previous) {
    // Readers of the seen tabs hear of every selection, also of a tab seen before.
    auto seen = seenInsightTabs_;
    seen.insert(insightTab_);
    seenInsightTabs_ = std::move(seen);
    notify(Prop::seenInsightTabs);
    // The tip is hidden only when the selection moved to another tab while the transcript's
    // insight status is ready. Selecting the same tab again leaves it shown.
    if (previous != insightTab_ && transcriptStatus_.kind == InsightStatus::Kind::ready)
        setShowsInsightsTip(false);
}

void OskelModel::observe(Prop, const TextOption&) {
    storePreference(translateToKey, captionLanguage_.value_or(""));
    // Any translated captions are dropped whenever the caption language changes.
    setTranslatedCaptions(std::nullopt);
}

} // namespace oskel
