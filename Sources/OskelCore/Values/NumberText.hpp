#pragma once

// Numbers written into the texts people read, with a point whatever the process locale: the window's
// toolkit takes the user's locale for the C library, whose printf would write "-16,0" under a comma locale.

#include <string>

namespace oskel::NumberText {

// `value` with `decimals` digits after the point, as "%.*f" in the C locale: fixed(-16.04, 1) gives
// "-16.0". Values that are not finite give "nan", "inf" or "-inf".
std::string fixed(double value, int decimals);

// The shortest digits that read back as the same double, with at least one after the point: 704 gives
// "704.0", 612.5 gives "612.5". Very small and very large magnitudes take an exponent ("1e-05").
std::string shortest(double value);

} // namespace oskel::NumberText
