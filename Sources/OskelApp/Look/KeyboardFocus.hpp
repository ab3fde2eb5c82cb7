#pragma once

// Where the keyboard focus goes, application-wide: controls that are pressed take it from the keyboard
// only, a click leaves no focus ring behind, and a control that goes away hands it to the window's content.

class QPainter;
class QRectF;
class QWidget;

namespace oskel {

// Installs the rules once for the running application; installing again changes nothing. Widgets made
// before follow too.
//   - Buttons, check boxes, tabs, segments and drop-down lists are reached by Tab, Shift-Tab and the arrows
//     of a row, never by a click: Space still plays after a click on one. Text, sliders and lists keep
//     taking the focus from a click: they type or move with keys of their own.
//   - A click hides the focus ring until the keyboard moves the focus again, and takes the focus off a
//     control that only the keyboard gives it, back to the window's content.
//   - A control hidden, removed or disabled while it has the focus hands it to the window's content, not on
//     to the next control, which Space would press.
void installKeyboardFocus();

// Whether `widget` takes the focus from the keyboard but not from a click.
bool keyboardOnly(const QWidget* widget);

// Whether `widget` has the focus and the keyboard brought it there: its ring shows.
bool showsKeyboardFocus(const QWidget* widget);

// The ring of a control of our own drawing that the keyboard has reached, in the accent, inside `shape`.
void paintKeyboardFocusRing(QPainter& painter, const QRectF& shape, double radius, const QWidget* widget);

// What holds the focus of `window` when no control does: a main window's central widget, else the window.
QWidget* windowContent(QWidget* window);

} // namespace oskel
