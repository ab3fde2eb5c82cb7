/*
 * Limits Qt's global thread pool, for all its users, to one thread.
 */
#include "Kit/PaintHelpers.hpp"

#include <QThreadPool>

namespace oskel {

void limitPaintHelpers() {
    QThreadPool::globalInstance()->setMaxThreadCount(1);
}

} // namespace oskel
