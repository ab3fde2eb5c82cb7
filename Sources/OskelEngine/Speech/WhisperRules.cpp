// The rules of decoding: which tokens may follow (suppression and timestamps), and the compression ratio
// that tells a repeated-text loop.

#include "Speech/WhisperParts.hpp"
#include "Speech/WhisperRecognizer.hpp"

#include <algorithm>
#include <limits>
#include <zlib.h>

namespace oskel::whisper {

double compressionRatio(std::string_view text) {
    if (text.empty()) return 0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), 9) != Z_OK)
        return 0;
    return double(text.size()) / double(size);
}

double parts::applyRules(std::span<float> l, const std::vector<std::int64_t>& suppress,
                         const std::vector<std::int64_t>& generated) {
    const float none = -std::numeric_limits<float>::infinity();
    auto clear = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = std::max<std::int64_t>(from, 0); i < std::min(to, vocabularySize); ++i)
            l[static_cast<std::size_t>(i)] = none;
    };
    for (auto id : suppress)
        l[static_cast<std::size_t>(id)] = none;
    if (generated.empty()) l[220] = l[endOfText] = none;
    l[noTimestamps] = none;
    const std::size_t n = generated.size();
    const bool lastIsTime = n >= 1 && generated[n - 1] >= firstTimestamp;
    const bool beforeIsTime = n < 2 || generated[n - 2] >= firstTimestamp;
    if (lastIsTime) {
        if (beforeIsTime)
            clear(firstTimestamp, vocabularySize);
        else
            clear(0, endOfText);
    }
    std::int64_t lastTime = -1;
    for (auto t : generated)
        if (t >= firstTimestamp) lastTime = t;
    if (lastTime >= 0) clear(firstTimestamp, lastIsTime && !beforeIsTime ? lastTime : lastTime + 1);
    if (generated.empty()) {
        clear(0, firstTimestamp);
        clear(firstTimestamp + 2, vocabularySize);
    }
    const double all = logSumExp(l);
    const double times = logSumExp(l.subspan(static_cast<std::size_t>(firstTimestamp)));
    const float bestText = *std::max_element(l.begin(), l.begin() + firstTimestamp);
    if (!(times - all > bestText - all)) return all;
    // Only the timestamps are left: the row's sum is theirs (the cleared entries add exact zeros).
    clear(0, firstTimestamp);
    return times;
}

} // namespace oskel::whisper
