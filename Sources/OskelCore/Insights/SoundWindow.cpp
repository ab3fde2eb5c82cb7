#include "Insights/SoundWindow.hpp"

namespace oskel::SoundWindowGrid {

std::size_t count(std::size_t frames, std::size_t sampleRate) {
    if (frames == 0 || sampleRate == 0) return 0;
    // Window and hop in samples; at the rates in use (16, 32, 48 kHz) both are whole numbers.
    const auto window = static_cast<std::size_t>(windowSeconds * static_cast<double>(sampleRate) + 0.5);
    const auto hop = static_cast<std::size_t>(hopSeconds * static_cast<double>(sampleRate) + 0.5);
    if (frames <= window) return 1;
    return 1 + (frames - window + hop - 1) / hop;
}

} // namespace oskel::SoundWindowGrid
