#include "Kit/ObservableState.hpp"

#include <algorithm>

namespace oskel {

void ObservableState::watchIds(QWidget* view, std::vector<int> ids) {
    // The connection ends with the view; update() merges many changes into one repaint.
    connect(this, &ObservableState::changed, view, [view, ids = std::move(ids)](int prop) {
        if (std::find(ids.begin(), ids.end(), prop) != ids.end()) view->update();
    });
}

} // namespace oskel
