// Values many test files share: the sample rate the program works at and the non-finite numbers its code must
// refuse. Defined once, so files compiled together in one batch see a single definition.
#pragma once

#include <limits>

namespace oskel::test {

inline constexpr int rate = 48'000;
inline constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf = std::numeric_limits<double>::infinity();

} // namespace oskel::test
