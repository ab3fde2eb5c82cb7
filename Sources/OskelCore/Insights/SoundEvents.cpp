/*
 * Turns the sound classifier's windows into stretches of background sound, seconds per label and a
 * music share, and gives labels their display names. The constructor reads the windows once, in
 * start order. Each confident label that is neither music nor speech either extends its open
 * stretch or closes it and opens a new one. Seconds, music time and covered time count only the
 * part of a window past the latest end seen so far. After the last window, the open stretches are
 * closed, labels under minimumSeconds are dropped from both events and summary, and musicShare
 * divides music time by the larger of covered time and duration.
 */
#include "Insights/SoundEvents.hpp"

#include "Insights/SoundLabels.hpp"
#include "Transcript/TimeFormat.hpp"
#include "Transcript/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace oskel {

namespace {

// A label counts as speech when it starts with "speech", is in speechLabels, or SoundLabels puts
// it in the voice group. The constructor skips such labels entirely, so they never add seconds or
// stretches.
bool isSpeechLabel(std::string_view label) {
    const auto& labels = SoundEvents::speechLabels;
    return label.starts_with("speech") || std::find(labels.begin(), labels.end(), label) != labels.end() ||
           SoundLabels::group(label) == SoundLabels::SoundGroup::voice;
}

// Linear search of a small fixed table by exact, case-sensitive match. A label not in the table
// gives nullopt, and name() then builds the name from the label's pieces.
std::optional<std::string_view> fixedName(std::string_view label) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"air_conditioner", "Air conditioning"},
        {"typing", "Typing"},
        {"computer_keyboard", "Keyboard typing"},
        {"typewriter", "Typing"},
        {"mechanical_fan", "Fan"},
        {"vacuum_cleaner", "Vacuum cleaner"},
        {"dog_bark", "Dog barking"},
        {"dog_bow_wow", "Dog barking"},
        {"car_horn", "Car horn"},
        {"siren", "Siren"},
        {"wind", "Wind"},
        {"wind_noise_microphone", "Wind on the microphone"},
        {"rain", "Rain"},
        {"traffic_noise_roadway_noise", "Traffic"},
        {"engine", "Engine"},
        {"telephone_bell_ringing", "Phone ringing"},
        {"ringtone", "Phone ringing"},
        {"clock_tick", "Clock ticking"},
        {"hum", "Hum"},
        {"mains_hum", "Electrical hum"},
        {"crowd", "People in the background"},
        {"chatter", "People talking in the background"},
        {"door", "Door"},
        {"knock", "Knocking"},
        {"click", "Clicks"},
    };
    for (const auto& [key, name] : names)
        if (key == label) return name;
    return std::nullopt;
}

// Upper-cases one character given as its UTF-8 bytes. A one-byte character is mapped by ASCII
// range only, so "d" becomes "D" while "1" or "-" stays as it is. Longer sequences go through ICU
// with the root locale, whose result may have a different byte length than the input.
std::string upperCased(std::string_view character) {
    if (character.size() == 1) {
        char c = character[0];
        return std::string(1, c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(character.data(), static_cast<int32_t>(character.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// The stretch of one label that later windows may still extend; start and end are in seconds.
struct OpenEvent {
    double start = 0;
    double end = 0;
};

} // namespace

std::string SoundEvent::id() const {
    return label + "-" + TimeFormat::wholeMilliseconds(start);
}

std::string SoundEvent::name() const {
    return SoundEvents::name(label);
}

bool SoundEvents::isMusicLike(std::string_view label) {
    return label == "music" || label == "singing" || label.ends_with("_music") ||
           label.starts_with("music_") || SoundLabels::group(label) == SoundLabels::SoundGroup::music;
}

std::string SoundEvents::name(std::string_view label) {
    // Names from the fixed table win even over a label whose pieces would read the same.
    if (auto fixed = fixedName(label)) return std::string(*fixed);
    std::string joined;
    // The bound is "<=" so the piece after the last underscore is taken. Empty pieces from
    // doubled, leading or trailing underscores are skipped. For example, "glass__break_" gives
    // "glass" and "break", joined as "glass break", then "Glass break".
    for (std::size_t i = 0; i <= label.size();) {
        std::size_t next = std::min(label.find('_', i), label.size());
        if (next > i) {
            if (!joined.empty()) joined += ' ';
            joined += label.substr(i, next - i);
        }
        i = next + 1;
    }
    const std::string_view first = unicode::firstCharacter(joined);
    // Only the first character changes; the rest of the joined text keeps its case.
    return upperCased(first) + joined.substr(first.size());
}

SoundEvents::SoundEvents(std::span<const SoundWindow> windows, double duration) {
    std::vector<const SoundWindow*> sorted;
    sorted.reserve(windows.size());
    // Windows are kept by pointer into the caller's span, which must outlive only this
    // constructor.
    for (const auto& window : windows)
        if (std::isfinite(window.start) && std::isfinite(window.end)) sorted.push_back(&window);
    // Stable, so windows with equal starts keep their input order, which decides which of them
    // adds fresh time first.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SoundWindow* a, const SoundWindow* b) { return a->start < b->start; });

    // Windows of one label this close together belong to one stretch; it follows the classifier's hop.
    double gap = 1.5;
    // The hop is read from the first two windows only. Starts 0 and 0.5 give a gap of 0.75 s. A
    // hop under 0.1, including 0 for two windows with equal starts, gives 0.15 s. With fewer than
    // two windows the gap stays 1.5 s.
    if (sorted.size() >= 2) {
        const double hop = sorted[1]->start - sorted[0]->start;
        gap = hop >= 0.1 ? 1.5 * hop : 0.15;
    }

    // Starts at minus infinity so the first window counts in full.
    double latestEnd = -std::numeric_limits<double>::infinity();
    double music = 0, covered = 0;
    // At most one open stretch per label; a closed stretch moves to closed when a later window of
    // that label starts too far after it.
    std::map<std::string, OpenEvent, std::less<>> open;
    std::map<std::string, double, std::less<>> seconds;
    std::vector<SoundEvent> closed;

    for (const SoundWindow* window : sorted) {
        // An end before the start is raised to the start, so such a window adds no time and only a
        // zero-length stretch.
        const double start = window->start, end = std::max(window->start, window->end);
        // Only the part no earlier window covered counts, so overlapping windows count time once.
        const double fresh = std::max(end - std::max(start, latestEnd), 0.0);
        // A label's seconds end with the recording, as its stretches do: the last window runs past the end,
        // and counting that would make the label longer than its one stretch over the whole recording.
        const double heard =
            duration > 0 ? std::max(std::min(end, duration) - std::max(start, latestEnd), 0.0) : fresh;
        bool hasMusic = false;
        for (const auto& [label, confidence] : window->labels) {
            // Written as a negation so a NaN confidence is skipped as well.
            if (!(confidence >= sureEnough)) continue;
            // Music labels only mark the window for music time; they never get seconds or
            // stretches.
            if (isMusicLike(label)) {
                hasMusic = true;
                continue;
            }
            if (isSpeechLabel(label)) continue;
            // The label's seconds are added before any stretch is made, so every label in closed
            // has an entry in seconds.
            seconds[label] += heard;
            // Where the label's sound lies in the window, when the labeler knows it more closely.
            double from = start, to = end;
            if (auto extent = window->extents.find(label); extent != window->extents.end()) {
                const auto [first, last] = extent->second;
                if (std::isfinite(first) && std::isfinite(last) && first <= last) {
                    // Example: in a window 10–12, an extent 10.5–11.2 gives a stretch piece
                    // 10.5–11.2, while an extent 9–13 is clamped to 10–12.
                    from = std::clamp(first, start, end);
                    to = std::clamp(last, from, end);
                }
            }
            auto it = open.find(label);
            // Example: with an open stretch ending at 12 and a gap of 0.75, a piece starting at
            // 12.6 extends it, but one starting at 13 closes it.
            if (it != open.end() && from <= it->second.end + gap) {
                it->second.end = std::max(it->second.end, to);
                continue;
            }
            if (it != open.end()) {
                closed.push_back({label, it->second.start, it->second.end});
                // The label's entry is reused for the new stretch, so closed can hold several
                // stretches of one label.
                it->second = {from, to};
            } else {
                open.emplace(label, OpenEvent{from, to});
            }
        }
        // A window adds its fresh time once, however many music labels it has.
        if (hasMusic) music += fresh;
        covered += fresh;
        latestEnd = std::max(latestEnd, end);
    }
    // Stretches still open after the last window end where their last piece did.
    for (const auto& [label, event] : open)
        closed.push_back({label, event.start, event.end});

    // find never reaches end here, since each closed label got its seconds entry when its stretch
    // was made. Short labels lose every stretch, not only short stretches.
    auto listed = [&](const std::string& label) { return seconds.find(label)->second >= minimumSeconds; };
    for (auto& event : closed)
        if (listed(event.label)) events.push_back(std::move(event));
    // The events are ordered by start, then by label.
    std::sort(events.begin(), events.end(), [](const SoundEvent& a, const SoundEvent& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.label < b.label;
    });

    for (const auto& [label, total] : seconds)
        if (total >= minimumSeconds) summary.push_back({label, total});
    // The map gives the labels in order, so a stable sort keeps equal seconds by label.
    std::stable_sort(summary.begin(), summary.end(),
                     [](const LabelSeconds& a, const LabelSeconds& b) { return a.seconds > b.seconds; });

    musicSeconds = music;
    // The divisor is the largest of covered time, duration and 0.001, so an empty input with zero
    // duration gives 0, not a division by zero. Example: 30 s of music, 100 s covered and a
    // duration of 120 give 0.25.
    musicShare = std::min(music / std::max(std::max(covered, duration), 0.001), 1.0);
}

bool SoundEvents::operator==(const SoundEvents& other) const {
    return events == other.events && musicShare == other.musicShare &&
           std::ranges::equal(summary, other.summary, [](const LabelSeconds& a, const LabelSeconds& b) {
               return a.label == b.label;
           });
}

} // namespace oskel
