#pragma once

// The model's own value types: where the open recording stands, what the player plays, the pages and
// settings categories of the window, export outcomes, batch rows and the insight states.

#include "Sound/SoundSettings.hpp"
#include "Values/RawValue.hpp"
#include "Values/Samples.hpp"
#include "Values/Uuid.hpp"

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// Where the open recording stands. Two phases are equal when they are the same kind and, for cleaning,
// carry equal progress (a NaN progress never equals, so it always notifies).
struct Phase {
    enum class Kind { empty, loading, original, cleaning, ready };

    Kind kind = Kind::empty;
    double progress = 0; // cleaning only: the shown progress, 0...1

    static Phase empty() { return {Kind::empty, 0}; }
    static Phase loading() { return {Kind::loading, 0}; }
    static Phase original() { return {Kind::original, 0}; }
    static Phase cleaning(double progress) { return {Kind::cleaning, progress}; }
    static Phase ready() { return {Kind::ready, 0}; }

    // The phases in which the sound can be played, sought and looped.
    bool isPlayable() const { return kind == Kind::original || kind == Kind::ready; }
    // The recording is being read or cleaned.
    bool isBusy() const { return kind == Kind::loading || kind == Kind::cleaning; }

    bool operator==(const Phase& other) const {
        return kind == other.kind && (kind != Kind::cleaning || progress == other.progress);
    }
};

// Which sound the live player plays: the original (Before) or the cleaned sound (After).
enum class ListenMode { before, after };

enum class SoundViewMode { waveform, analysis };
template <> struct RawValues<SoundViewMode> {
    static constexpr std::array<std::pair<SoundViewMode, std::string_view>, 2> cases{
        {{SoundViewMode::waveform, "waveform"}, {SoundViewMode::analysis, "analysis"}}};
};

// The six pages of the main window; the raw value is the tab title.
enum class WorkspacePage { enhance, compare, batch, library, engines, settings };
template <> struct RawValues<WorkspacePage> {
    static constexpr std::array<std::pair<WorkspacePage, std::string_view>, 6> cases{
        {{WorkspacePage::enhance, "Enhance"},
         {WorkspacePage::compare, "Compare"},
         {WorkspacePage::batch, "Batch"},
         {WorkspacePage::library, "Recent"},
         {WorkspacePage::engines, "Audio engines"},
         {WorkspacePage::settings, "Settings"}}};
};

namespace WorkspacePages {
// The name the start-page preference stores: the case's own name, not its title.
std::string_view storageName(WorkspacePage page);
// The page stored under `name`; never the Settings page, which is not restored at launch.
std::optional<WorkspacePage> fromStorageName(const std::optional<std::string>& name);
// The pages the window may open on, in tab order: every page but Settings.
std::vector<WorkspacePage> startChoices();
} // namespace WorkspacePages

// The categories of the Settings page; the raw value is the sidebar title.
enum class SettingsCategory { general, appearance, updates, storage, about };
template <> struct RawValues<SettingsCategory> {
    static constexpr std::array<std::pair<SettingsCategory, std::string_view>, 5> cases{
        {{SettingsCategory::general, "General"},
         {SettingsCategory::appearance, "Appearance"},
         {SettingsCategory::updates, "Updates"},
         {SettingsCategory::storage, "Storage"},
         {SettingsCategory::about, "About"}}};
};

// The outcome of the last single export: the file written, or the text shown for a failure.
struct ExportOutcome {
    enum class Kind { saved, failed };

    Kind kind = Kind::saved;
    std::filesystem::path file; // saved
    std::string message;        // failed

    static ExportOutcome saved(std::filesystem::path file) { return {Kind::saved, std::move(file), {}}; }
    static ExportOutcome failed(std::string message) { return {Kind::failed, {}, std::move(message)}; }

    bool operator==(const ExportOutcome& other) const {
        return kind == other.kind && (kind == Kind::saved ? file == other.file : message == other.message);
    }
};

// One row of the batch queue. No equality: every assignment of the queue notifies.
struct BatchRecording {
    Uuid id = Uuid::random();
    std::filesystem::path file;
    std::string status = "In queue";
    std::optional<std::filesystem::path> output;
    std::optional<double> progress; // while the row is processed
};

// A shaped cleaned sound, and what the original is multiplied by to be heard at its loudness.
struct PreviewAudio {
    Samples samples;
    float matchedScale = 1;
    std::optional<double> loudness; // LUFS; absent when it cannot be measured
    std::vector<float> peaks;       // the shaped sound's overview peaks (1,200 buckets)
};

// What every render of one cleanup needs of the same original: measured by the first and kept, so a
// re-render does not scan the hour-long original again.
struct OriginalMeasures {
    std::weak_ptr<const std::vector<float>> of; // the original they describe; never keeps it alive
    std::optional<double> loudness;             // LUFS
    std::vector<float> peaks;                   // the overview's, as WaveformPeaks::peaks makes them

    bool describes(const Samples& original) const { return original && of.lock() == original; }
};

// The state of one insight job.
struct InsightStatus {
    enum class Kind { working, failed, idle, ready };

    Kind kind = Kind::idle;
    std::string text; // working: the status line; failed: the message

    static InsightStatus working(std::string text) { return {Kind::working, std::move(text)}; }
    static InsightStatus failed(std::string text) { return {Kind::failed, std::move(text)}; }
    static InsightStatus idle() { return {Kind::idle, {}}; }
    static InsightStatus ready() { return {Kind::ready, {}}; }

    bool operator==(const InsightStatus& other) const {
        return kind == other.kind && ((kind != Kind::working && kind != Kind::failed) || text == other.text);
    }
};

// The tabs of the insight panel; the raw value is the tab title.
enum class InsightTab { words, check, sounds, tighten, notes, captions };
template <> struct RawValues<InsightTab> {
    static constexpr std::array<std::pair<InsightTab, std::string_view>, 6> cases{
        {{InsightTab::words, "Words"},
         {InsightTab::check, "Word check"},
         {InsightTab::sounds, "Sounds"},
         {InsightTab::tighten, "Tighten"},
         {InsightTab::notes, "Show notes"},
         {InsightTab::captions, "Captions"}}};
};

// The formats captions and the transcript are saved in; the raw value is the save button's title.
enum class CaptionFile { srt, vtt, text, markdown };
template <> struct RawValues<CaptionFile> {
    static constexpr std::array<std::pair<CaptionFile, std::string_view>, 4> cases{
        {{CaptionFile::srt, "SubRip (.srt)"},
         {CaptionFile::vtt, "WebVTT (.vtt)"},
         {CaptionFile::text, "Plain text (.txt)"},
         {CaptionFile::markdown, "Markdown (.md)"}}};
};
// "srt", "vtt", "txt" or "md".
constexpr std::string_view fileExtension(CaptionFile file) {
    switch (file) {
    case CaptionFile::srt:
        return "srt";
    case CaptionFile::vtt:
        return "vtt";
    case CaptionFile::text:
        return "txt";
    case CaptionFile::markdown:
        return "md";
    }
    return {};
}

// Engines compared without knowing which is which.
struct BlindTest {
    struct Candidate {
        Uuid id = Uuid::random();
        CleanupEngine engine = CleanupEngine::clean;
        std::string letter;
        Samples samples; // shaped, 48 kHz mono, at -20 LUFS

        bool operator==(const Candidate& other) const {
            return id == other.id && engine == other.engine && letter == other.letter &&
                   sameSamples(samples, other.samples);
        }
    };

    std::vector<CleanupEngine> engines;
    std::vector<Candidate> candidates;
    Samples original; // at -20 LUFS
    InsightStatus status = InsightStatus::idle();
    std::optional<int> playing; // candidate index; absent = the original
    bool loaded = false;
    std::optional<int> favorite;
    bool revealed = false;

    bool operator==(const BlindTest& other) const {
        return engines == other.engines && candidates == other.candidates &&
               sameSamples(original, other.original) && status == other.status && playing == other.playing &&
               loaded == other.loaded && favorite == other.favorite && revealed == other.revealed;
    }
};

} // namespace oskel
