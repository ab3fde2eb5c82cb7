#include "View/WindowLayout.hpp"

#include <gtest/gtest.h>
#include <ostream>

using namespace oskel;
using WindowLayout::FrameMargins;
using WindowLayout::ScreenRect;

namespace oskel::WindowLayout {
std::ostream& operator<<(std::ostream& out, const ScreenRect& r) {
    return out << r.x << "," << r.y << " " << r.width << "x" << r.height;
}
} // namespace oskel::WindowLayout

namespace {

// The window's inside with a 24 px menu bar over the content: the default and the least it may be.
constexpr int layoutMenu = 24;
constexpr ScreenRect layoutDefault{0, 0, 1120, 800 + layoutMenu};
constexpr int layoutMinimumWidth = 760;
constexpr int layoutMinimumHeight = 640 + layoutMenu;

// Whether the frame around `inside` lies within `available`.
bool frameInside(ScreenRect inside, ScreenRect available, FrameMargins frame) {
    return inside.x - frame.left >= available.x && inside.y - frame.top >= available.y &&
           inside.x + inside.width + frame.right <= available.x + available.width &&
           inside.y + inside.height + frame.bottom <= available.y + available.height;
}

} // namespace

// The first window and a restored one on a laptop's screens, with and without panels and a title bar:
// what can't fit shrinks (the minimum gives way only to a screen smaller than it), what lies off the
// available area moves in, and what fits stays as it was.
TEST(WindowLayout, WindowsFitTheAvailableAreaOfTheirScreen) {
    const FrameMargins none{};
    const FrameMargins titleBar{0, 37, 0, 0};
    const FrameMargins thinFrame{1, 30, 1, 1};
    // 1366 × 768 under a 27 px top bar, and 1280 × 720 under it.
    const ScreenRect laptop{0, 27, 1366, 741};
    const ScreenRect small{0, 27, 1280, 693};
    struct Case {
        const char* name;
        ScreenRect wanted, available;
        FrameMargins frame;
        ScreenRect fitted;
    };
    const Case cases[] = {
        {"the default on 1366 x 768, no desktop around it", layoutDefault, {0, 0, 1366, 768}, none,
         {0, 0, 1120, 768}},
        {"the default under a top bar and a title bar", layoutDefault, laptop, titleBar, {0, 64, 1120, 704}},
        {"the default over a 44 px bottom panel", layoutDefault, {0, 0, 1366, 724}, thinFrame,
         {1, 30, 1120, 693}},
        {"1280 x 720: lower than the minimum, as low as the screen allows", layoutDefault, small, titleBar,
         {0, 64, 1120, 656}},
        {"1280 x 720 with nothing around it keeps the minimum", layoutDefault, {0, 0, 1280, 720}, none,
         {0, 0, 1120, 720}},
        {"a large screen takes the default as it is", layoutDefault, {0, 0, 1920, 1080}, titleBar,
         {0, 37, 1120, 824}},
        {"a screen narrower and lower than the minimum", layoutDefault, {0, 0, 640, 480}, thinFrame,
         {1, 30, 638, 449}},
        {"a restored frame off the bottom right moves in", {900, 500, 900, 700}, laptop, titleBar,
         {466, 68, 900, 700}},
        {"a restored frame that fits stays where it was", {100, 70, 800, 680}, laptop, titleBar,
         {100, 70, 800, 680}},
        {"a restored frame above the top bar comes down", {100, 0, 800, 680}, laptop, titleBar,
         {100, 64, 800, 680}},
        {"a restored frame smaller than the minimum grows to it", {40, 80, 500, 400}, laptop, titleBar,
         {40, 80, 760, 664}},
        {"a second screen to the right", {2000, 300, 1120, 824}, {1920, 0, 1366, 768}, titleBar,
         {2000, 37, 1120, 731}},
        {"no screen at all changes nothing", {5, 6, 1120, 824}, {}, titleBar, {5, 6, 1120, 824}},
    };
    for (const Case& c : cases) {
        const ScreenRect fitted =
            WindowLayout::fitWindow(c.wanted, c.available, c.frame, layoutMinimumWidth, layoutMinimumHeight);
        EXPECT_EQ(fitted, c.fitted) << c.name;
        if (c.available.width > 0) {
            EXPECT_TRUE(frameInside(fitted, c.available, c.frame)) << c.name;
        }
        // Fitting again changes nothing.
        EXPECT_EQ(WindowLayout::fitWindow(fitted, c.available, c.frame, layoutMinimumWidth, layoutMinimumHeight),
                  fitted)
            << c.name;
    }
}

TEST(WindowLayout, AFirstWindowIsCentredInTheAvailableArea) {
    const FrameMargins frame{1, 30, 1, 1};
    // The frame is 1122 × 735 on an area of 1366 × 741 from y = 27.
    EXPECT_EQ(WindowLayout::centreWindow({0, 0, 1120, 704}, {0, 27, 1366, 741}, frame),
              (ScreenRect{123, 60, 1120, 704}));
    // On a second screen; a window as large as the area sits at its corner.
    EXPECT_EQ(WindowLayout::centreWindow({0, 0, 1364, 710}, {1920, 0, 1366, 741}, frame),
              (ScreenRect{1921, 30, 1364, 710}));
}
