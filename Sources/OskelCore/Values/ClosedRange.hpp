#pragma once

namespace oskel {

// A closed range of seconds, lower...upper, both ends included.
struct ClosedRange {
    double lower = 0;
    double upper = 0;

    bool operator==(const ClosedRange&) const = default;
};

} // namespace oskel
