#pragma once

#include <algorithm>

namespace oskel {

// The window's and the Enhance page's sizes, in device-independent pixels.
namespace WindowLayout {

inline constexpr double minimumWidth = 760;
inline constexpr double minimumHeight = 640;
inline constexpr double maximumContentWidth = 1840;
inline constexpr double sideMargin = 28;
inline constexpr double settingsColumnWidth = 290;
inline constexpr double compactSettingsColumnWidth = 240;
// Content narrower than this uses the compact layout.
inline constexpr double compactContentWidth = 900;
inline constexpr double columnSpacing = 18;
inline constexpr double minimumWaveformHeight = 200;
inline constexpr double maximumWaveformHeight = 640;
// Everything on the loaded Enhance page but the sound view.
inline constexpr double fixedHeightOnLoadedScreen = 420;
// The first window's content, before it is fitted to its screen.
inline constexpr int defaultWidth = 1120;
inline constexpr int defaultHeight = 800;

// The window less both margins, between the smallest window's content and the widest content.
constexpr double contentWidth(double windowWidth) {
    return std::min(std::max(windowWidth - 2 * sideMargin, minimumWidth - 2 * sideMargin),
                    maximumContentWidth);
}

constexpr bool isCompact(double contentWidth) {
    return contentWidth < compactContentWidth;
}

constexpr double settingsColumnWidthFor(double contentWidth) {
    return isCompact(contentWidth) ? compactSettingsColumnWidth : settingsColumnWidth;
}

// The sound panel's width beside the settings column.
constexpr double previewWidth(double windowWidth) {
    const double c = contentWidth(windowWidth);
    return c - settingsColumnWidthFor(c) - columnSpacing;
}

constexpr double waveformHeight(double windowHeight) {
    return std::min(std::max(windowHeight - fixedHeightOnLoadedScreen, minimumWaveformHeight),
                    maximumWaveformHeight);
}

// A rectangle on the desktop.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// What the desktop draws around a window: its title bar and borders.
struct FrameMargins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const FrameMargins&) const = default;
};

// A window's inside (without the frame) sized and moved so that, frame and all, it lies inside
// `available` (the screen less its panels): no larger than `wanted`, no smaller than the minimum unless the
// available area is, and moved only as far as it must. An empty available area changes nothing.
ScreenRect fitWindow(ScreenRect wanted, ScreenRect available, FrameMargins frame, int minimumWidth,
                     int minimumHeight);

// The same inside moved so that its frame sits in the middle of `available` (as far as it fits).
ScreenRect centreWindow(ScreenRect inside, ScreenRect available, FrameMargins frame);

} // namespace WindowLayout
} // namespace oskel
