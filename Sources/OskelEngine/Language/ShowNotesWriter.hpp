#pragma once

// Show notes written by the on-device language model from a transcript: one request per part of the
// transcript, one over the parts' summaries, one for topic tags, each under its time limit. Everything the
// model returns is cleaned and capped; a quote is kept only where its opening words are found in its part.

#include "Insights/NotesText.hpp"
#include "Insights/ShowNotes.hpp"
#include "Language/ModelSchema.hpp"
#include "Language/ModelTimeout.hpp"
#include "Language/ModelTranslator.hpp"
#include "Transcript/Transcript.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::ShowNotesWriter {

// Told the index of the part about to be sent and the number of parts; once more with (count, count) after
// the last part.
using Progress = std::function<void(std::size_t index, std::size_t count)>;

struct Setup {
    ModelAccess model;           // asked once, at the start: nothing means unavailable
    std::stop_token quit;        // ends a running request (the application quitting)
    ModelClock* clock = nullptr; // the steady clock when none
};

inline constexpr std::size_t partCharacters = 2400;
inline constexpr std::size_t summariesCharacters = 6000;
inline constexpr std::size_t tagsCharacters = 4000;
inline constexpr std::size_t minimumWords = 8;

extern const char* const instructions;
extern const char* const tagsInstructions;
std::string partPrompt(std::string_view partText);
std::string wholePrompt(std::string_view summaries);

const GuidedType& partType();
const GuidedType& wholeType();
const GuidedType& tagsType();

// The notes, or nothing when none could be written (model unavailable, under 8 words, stopped before a
// part, or no part answered). `stop` is looked at only before each part.
std::optional<ShowNotes> notes(const Transcript& transcript, const Setup& setup, const Progress& progress,
                               std::stop_token stop);

// At most 4 tidied topic tags from the tagging model; none when it is missing or its request fails.
std::vector<std::string> tags(std::string_view text, const LocalModel& model, std::stop_token quit,
                              ModelClock& clock);

} // namespace oskel::ShowNotesWriter
