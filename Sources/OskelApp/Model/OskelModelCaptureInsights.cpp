// The workspace capture's demonstration insights: a short English transcript spread over the open
// recording, two background-sound windows, one word-check place, Tighten's suggestions and show notes.

#include "Insights/SoundEvents.hpp"
#include "Insights/Tighten.hpp"
#include "Kit/AppArgs.hpp"
#include "Model/OskelModel.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace oskel {

void OskelModel::showCaptureInsights() {
    if (!AppArgs::capturing()) return;
    static constexpr std::array<std::string_view, 13> texts{"Thanks", "for",   "joining", "us.",   "Um,",
                                                            "today",  "we're", "talking", "about", "the",
                                                            "the",    "new",   "studio."};
    const double d = duration();
    // Even slots from 0.1 s, each word filling four fifths of its own; very short recordings keep a
    // minimum slot, so the words may run past the end.
    const double slot = std::max((d - 0.2) / static_cast<double>(texts.size()), 0.05);
    const double length = 0.8 * slot;
    std::vector<TranscriptWord> words;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const double start = 0.1 + static_cast<double>(i) * slot;
        words.push_back({std::string(texts[i]), start, std::max(start, start + length), 0.9});
    }
    const Transcript transcript(words, "en-US");
    setRecognizedTranscript(transcript);
    setTranscript(transcript);
    setOriginalTranscript(transcript);
    setTranscriptStatus(InsightStatus::ready());

    const std::array<SoundWindow, 2> windows{SoundWindow{0.2, 1.2, {{"typing", 0.8}, {"speech", 0.9}}, {}},
                                             SoundWindow{0.7, 1.7, {{"typing", 0.7}, {"speech", 0.9}}, {}}};
    setSounds(SoundEvents(windows, d));
    setSoundsStatus(InsightStatus::ready());

    // "talking about": the eighth and ninth words.
    const auto& placed = transcript.words;
    setWordIssues(
        {WordCheckIssue{placed[7].start, placed[8].end, "talking about", WordCheckIssue::Kind::lessClear}});
    setWordCheckStatus(InsightStatus::ready());

    setCutSuggestions(Tighten::suggestions(transcript, d));

    setShowNotes(ShowNotes("A new studio", "A short welcome and a look at the new studio.",
                           {"The studio is new"}, {}, {}, {"studio"}));
    setShowNotesStatus(InsightStatus::ready());
}

} // namespace oskel
