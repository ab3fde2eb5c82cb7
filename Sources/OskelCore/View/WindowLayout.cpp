#include "View/WindowLayout.hpp"

namespace oskel::WindowLayout {

namespace {

// One coordinate of the inside, moved so that the frame lies in [start, start + room); where both edges
// can't, the near one (the title bar, the left border) stays in.
int placedInside(int position, int size, int start, int room, int before, int after) {
    const int last = start + room - after - size;
    return std::max(std::min(position, last), start + before);
}

} // namespace

ScreenRect fitWindow(ScreenRect wanted, ScreenRect available, FrameMargins frame, int minimumWidth,
                     int minimumHeight) {
    if (available.width <= 0 || available.height <= 0) return wanted;
    const int roomWidth = std::max(available.width - frame.left - frame.right, 1);
    const int roomHeight = std::max(available.height - frame.top - frame.bottom, 1);
    ScreenRect fitted;
    fitted.width = std::min(std::max(wanted.width, minimumWidth), roomWidth);
    fitted.height = std::min(std::max(wanted.height, minimumHeight), roomHeight);
    fitted.x = placedInside(wanted.x, fitted.width, available.x, available.width, frame.left, frame.right);
    fitted.y = placedInside(wanted.y, fitted.height, available.y, available.height, frame.top, frame.bottom);
    return fitted;
}

ScreenRect centreWindow(ScreenRect inside, ScreenRect available, FrameMargins frame) {
    const int outerWidth = inside.width + frame.left + frame.right;
    const int outerHeight = inside.height + frame.top + frame.bottom;
    inside.x = available.x + std::max((available.width - outerWidth) / 2, 0) + frame.left;
    inside.y = available.y + std::max((available.height - outerHeight) / 2, 0) + frame.top;
    return inside;
}

} // namespace oskel::WindowLayout
