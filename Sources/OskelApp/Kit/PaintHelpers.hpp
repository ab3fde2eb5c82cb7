#pragma once

// How many threads Qt's painter may hand its work to.

namespace oskel {

// Qt's raster painter splits a large fill or scaled picture into pieces for its global pool and waits for
// all of them on the painting thread; on a busy machine each piece waits for a core, and a repaint of the
// window made of such fills stalled the GUI thread for 100 ms and more. With one helper thread the pieces
// run one after another on the core the waiting thread has just left. Called once the window is made.
void limitPaintHelpers();

} // namespace oskel
