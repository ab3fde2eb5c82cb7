#pragma once

// Insight content for the panel tests: transcripts, word-check places, background sounds and Tighten
// suggestions of any size, and the demonstration content the workspace capture shows.

#include "Model/OskelModel.hpp"

#include <string>
#include <vector>

namespace oskel::test {

inline Transcript spokenWords(int count) {
    std::vector<TranscriptWord> words;
    for (int i = 0; i < count; ++i)
        words.emplace_back("word" + std::to_string(i), 0.1 + i, 0.9 + i, 0.9);
    return Transcript(std::move(words), "en-US");
}

inline std::vector<WordCheckIssue> places(int count, double from = 2) {
    std::vector<WordCheckIssue> issues;
    for (int i = 0; i < count; ++i)
        issues.push_back({from + 3 * i, from + 3 * i + 1.2, "place " + std::to_string(i),
                          i % 2 ? WordCheckIssue::Kind::missing : WordCheckIssue::Kind::lessClear});
    return issues;
}

// `labels` distinct sounds over `events` events.
inline SoundEvents backgroundSounds(int labels, int events) {
    SoundEvents sounds;
    for (int i = 0; i < labels; ++i)
        sounds.summary.push_back({"sound_" + std::to_string(i), 2.0 + i});
    for (int i = 0; i < events; ++i)
        sounds.events.push_back(
            {"sound_" + std::to_string(i % std::max(labels, 1)), 1.0 + 2 * i, 2.0 + 2 * i});
    return sounds;
}

inline std::vector<CutSuggestion> suggestions(int count) {
    std::vector<CutSuggestion> cuts;
    for (int i = 0; i < count; ++i)
        cuts.emplace_back(CutSuggestion::Kind::filler, 1.0 + 2 * i, 1.3 + 2 * i, "um");
    return cuts;
}

// The workspace capture's demonstration insights for a recording of `d` seconds, set by hand: thirteen
// words spread over the recording, two windows of typing, "talking about" less clear after cleaning, the
// Tighten suggestions of those words and a short set of show notes; cleaned and ready.
inline void showDemonstration(OskelModel& m, double d) {
    static const char* texts[] = {"Thanks",  "for",   "joining", "us.", "Um,", "today",  "we're",
                                  "talking", "about", "the",     "the", "new", "studio."};
    const double slot = std::max((d - 0.2) / 13, 0.05);
    std::vector<TranscriptWord> words;
    for (int i = 0; i < 13; ++i)
        words.emplace_back(texts[i], 0.1 + i * slot, 0.1 + i * slot + 0.8 * slot, 0.9);
    const Transcript transcript(words, "en-US");
    m.setPhase(Phase::ready());
    m.setDuration(d);
    m.setIsCleaned(true);
    m.setRecognizedTranscript(transcript);
    m.setTranscript(transcript);
    m.setOriginalTranscript(transcript);
    m.setTranscriptStatus(InsightStatus::ready());
    const std::vector<SoundWindow> windows = {{0.2, 1.2, {{"typing", 0.8}, {"speech", 0.9}}},
                                              {0.7, 1.7, {{"typing", 0.7}, {"speech", 0.9}}}};
    m.setSounds(SoundEvents(windows, d));
    m.setSoundsStatus(InsightStatus::ready());
    m.setWordIssues({{transcript.words[7].start, transcript.words[8].end, "talking about",
                      WordCheckIssue::Kind::lessClear}});
    m.setWordCheckStatus(InsightStatus::ready());
    m.setCutSuggestions(Tighten::suggestions(transcript, d));
    m.setShowNotes(ShowNotes("A new studio", "A short welcome and a look at the new studio.",
                             {"The studio is new"}, {}, {}, {"studio"}));
    m.setShowNotesStatus(InsightStatus::ready());
}

} // namespace oskel::test
