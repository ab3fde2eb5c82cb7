#pragma once

// Times in seconds as the texts the interface, captions and show notes show. Locale-free.

#include <string>

namespace oskel::TimeFormat {

// "M:SS" below an hour, "H:MM:SS" from an hour; whole seconds rounded down.
std::string clock(double seconds);
// "MM:SS.hh" below an hour, "H:MM:SS.hh" from an hour; hundredths rounded down.
std::string precise(double seconds);
// "45 sec", "2 min 5 sec", "1 hr 5 min".
std::string spoken(double seconds);
// The time in whole milliseconds as a decimal integer, halves rounded away from zero: 12.3456 s gives
// "12346". List items are identified by it. Times that are not finite give "nan", "inf" or "-inf".
std::string wholeMilliseconds(double seconds);

} // namespace oskel::TimeFormat
