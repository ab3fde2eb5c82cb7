/*
 * Returns count zero-valued floats in an ordinary std::vector.
 */
#include "Sound/LargeBuffer.hpp"

namespace oskel {

std::vector<float> largeBuffer(std::size_t count) {
    return std::vector<float>(count);
}

} // namespace oskel
