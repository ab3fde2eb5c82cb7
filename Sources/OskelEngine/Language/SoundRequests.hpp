#pragma once

// The language model behind the sound help: a request in words read as a change of the seven controls,
// and the set-up advice's reasons rewritten as one friendly sentence. Each call is one request of its own
// under its time limit.

#include "Insights/SetupAdvisor.hpp"
#include "Language/LocalModel.hpp"
#include "Language/ModelTimeout.hpp"
#include "Sound/SoundSettings.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// How long one call may take and the clock that says so; tests shorten the limit or drive the clock.
struct ModelCallLimit {
    std::chrono::nanoseconds limit;
    ModelClock* clock = nullptr; // the steady clock when none
};

namespace SettingsRequestReader {

// Of a longer request only this many user-perceived characters are sent.
inline constexpr std::size_t requestBound = 400;

extern const std::string_view instructions;
// SettingsDraft: the seven controls, each a whole number guided to -1...100 (-1 keeps the control).
const GuidedType& draftType();
// "Background noise 65, Room echo 0, …", each value with its fraction dropped.
std::string currentValues(const SoundSettings& current);
std::string prompt(std::string_view request, const SoundSettings& current);
// The draft's values in field order as a change: a negative one keeps its control, the others are
// percents capped at 100.
SettingsChange changeFrom(const std::array<std::int64_t, 7>& values);

// The controls the request is about, relative to `current`. Throws ModelError, ModelTimeout once the
// limit passes, and Cancelled when `quit` is requested.
SettingsChange change(std::string_view request, const SoundSettings& current, const LocalModel& client,
                      std::stop_token quit = {}, ModelCallLimit limit = {ModelRequests::soundRequest.limit});

} // namespace SettingsRequestReader

namespace SetupExplainer {

inline constexpr std::size_t sentenceBound = 220;

extern const std::string_view instructions;

// The reasons as one sentence; nothing without a client (the model is not available), without reasons,
// on any failure or time-out, or for an empty answer. Never throws.
std::optional<std::string> sentence(const std::vector<std::string>& reasons,
                                    const std::optional<LocalModel>& client, std::stop_token quit = {},
                                    ModelCallLimit limit = {ModelRequests::setupExplanation.limit});

} // namespace SetupExplainer

} // namespace oskel
