#pragma once

// What the widgets of the window's scrolling page column need: value controls that leave the wheel to the
// column unless they have the keyboard focus, and layouts brought up to date at once.

class QWidget;

namespace oskel {

// Sliders, pickers and spin boxes under `root` (and `root` itself) take the wheel only while they have the
// keyboard focus; otherwise the wheel goes on to what scrolls around them. The wheel no longer gives them
// focus: Tab does, and for a slider or spin box a click. Guarding a control again changes nothing.
void guardWheel(QWidget* root);

// Brings the layouts under `root` and its own up to date now, deepest first. Left to themselves they
// settle one posted event per level, and the frames in between show the old arrangement.
void settleLayouts(QWidget* root);

} // namespace oskel
