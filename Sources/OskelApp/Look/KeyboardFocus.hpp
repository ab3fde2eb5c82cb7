#pragma once

// Where the keyboard focus goes, application-wide: controls that are pressed take it from the keyboard
// only, a click leaves no focus ring behind, and a control that goes away hands it to the window's content.

class QPainter;
class QColor;
class QRectF;
class QStyle;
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

// Whether the keyboard's focus shows on `widget`: it has the focus, and the keyboard brought it there or it
// takes typing. Every control asks this one question; the ring itself is drawn for it (below).
bool showsKeyboardFocus(const QWidget* widget);

// The one focus ring. The control that shows the keyboard's focus gets it drawn round it by its window,
// `focusRingGap` px outside its shape and `focusRingWidth` px wide, so no fill or state of the control can
// hide it; its colour reads at 3 : 1 or more on the ground round the control. Controls draw nothing of
// their own for the focus.
inline constexpr double focusRingGap = 2;
inline constexpr double focusRingWidth = 3;

// The shape the ring goes round, by default the control's rectangle with corners of 6 px: `radius` for a
// control of other corners (`focusRingRound` for a capsule or a circle), and `shown` for a control drawn as
// part of a larger one (a field inside its bar), whose ring goes round that.
inline constexpr double focusRingRound = 1e6;
void setFocusRingRadius(QWidget* control, double radius);
void setFocusRingTarget(QWidget* control, QWidget* shown);
// The colour `area` paints itself where that is not its window's or a card's (a dark band): where a ring
// crosses the part of the area that shows (cut to its parents, so to a scrolled page's view), it reads
// against this ground. Set again when the colour changes.
void setFocusRingGround(QWidget* area, const QColor& ground);

// The ring round `shape` (a rounded rectangle of `radius`), `gap` px outside it, in the focus colour for
// `widget`'s grounds: for an item inside a control of our own drawing (a word of a list), which shows the
// item that has the keyboard's focus.
void paintFocusRing(QPainter& painter, const QRectF& shape, double radius, const QWidget* widget,
                    double gap = focusRingGap);
// The colour of the ring for `widget`'s grounds (the area of a ground of its own it lies in, else its window
// and cards): the accent, made darker on light grounds or lighter on dark ones until it reads at 3 : 1 or
// more there.
QColor focusRingColor(const QWidget* widget);

// Fusion, drawing no focus of its own (no outline, no dotted box): the ring shows it.
QStyle* ringedFusionStyle();
bool isRingedFusionStyle(const QStyle* style);

// What holds the focus of `window` when no control does: a main window's central widget, else the window.
QWidget* windowContent(QWidget* window);

} // namespace oskel
