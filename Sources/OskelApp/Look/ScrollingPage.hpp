#pragma once

// What the widgets of the window's scrolling page column need: value controls that leave the wheel to the
// column unless they have the keyboard focus.

class QWidget;

namespace oskel {

// Sliders, pickers and spin boxes under `root` (and `root` itself) take the wheel only while they have the
// keyboard focus; otherwise the wheel goes on to what scrolls around them. The wheel no longer gives them
// focus: a click or Tab does. Guarding a control again changes nothing.
void guardWheel(QWidget* root);

} // namespace oskel
