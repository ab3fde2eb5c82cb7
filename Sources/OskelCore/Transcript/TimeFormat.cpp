/*
 * Formats second counts as clock, hundredth-precise, spoken and whole-millisecond texts with plain
 * integer arithmetic. The first three map non-finite input to a fixed zero text and negative input
 * to zero, and pass large values through whole() so the integer fields never overflow;
 * wholeMilliseconds keeps the sign and spells out non-finite values instead.
 */
#include "Transcript/TimeFormat.hpp"

#include "Values/NumberText.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace oskel::TimeFormat {

namespace {

// Whole numbers beyond 64 bits cannot come from a recording; they are held at the largest one.
std::int64_t whole(double value) {
    // Written as a negated comparison so NaN also takes the maximum; 9.2e18 lies below 2^63 (about
    // 9.22e18), so the cast below stays in range.
    if (!(value < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

std::string twoDigits(std::int64_t n) {
    std::string out = n > 9 ? "" : "0";
    out += std::to_string(n);
    return out;
}

} // namespace

std::string clock(double seconds) {
    if (!std::isfinite(seconds)) return "0:00";
    std::int64_t t = seconds < 0 ? 0 : whole(std::floor(seconds));
    // 3725 s gives h = 1, m = 2, s = 5, shown as "1:02:05"; 125 s gives "2:05".
    std::int64_t h = t / 3600, m = t % 3600 / 60, s = t % 60;
    if (t >= 3600) return std::to_string(h) + ":" + twoDigits(m) + ":" + twoDigits(s);
    return std::to_string(m) + ":" + twoDigits(s);
}

std::string precise(double seconds) {
    if (!std::isfinite(seconds)) return "00:00.00";
    // The addend keeps 0.29 s, whose product with 100 falls just below 29, at 29 hundredths.
    double hundredths = std::floor(seconds * 100 + 0.000001);
    std::int64_t c = hundredths < 0 ? 0 : whole(hundredths);
    std::int64_t secs = c / 100, hh = c % 100, m = secs % 3600 / 60, s = secs % 60;
    std::string tail = twoDigits(m) + ":" + twoDigits(s) + "." + twoDigits(hh);
    // 360000 hundredths is one hour: 3725.5 s gives c = 372550, so "1:02:05.50".
    if (c >= 360000) return std::to_string(c / 360000) + ":" + tail;
    return tail;
}

std::string spoken(double seconds) {
    if (!std::isfinite(seconds)) return "0 sec";
    double rounded = std::round(seconds);
    if (rounded < 0) return "0 sec";
    std::int64_t n = whole(rounded);
    if (n < 60) return std::to_string(n) + " sec";
    if (n < 3600) {
        std::int64_t m = n / 60, s = n % 60;
        return s == 0 ? std::to_string(m) + " min" : std::to_string(m) + " min " + std::to_string(s) + " sec";
    }
    std::int64_t h = n / 3600, r = n % 3600;
    // Seconds are dropped from an hour on, and a remainder under a minute shows no minutes: 3659 s
    // gives "1 hr", 3725 s gives "1 hr 2 min".
    if (r <= 59) return std::to_string(h) + " hr";
    return std::to_string(h) + " hr " + std::to_string(r / 60) + " min";
}

std::string wholeMilliseconds(double seconds) {
    const double ms = seconds * 1000;
    if (std::isnan(ms)) return "nan";
    if (std::isinf(ms)) return ms > 0 ? "inf" : "-inf";
    // std::round takes halves away from zero; adding 0 turns a negative zero into "0".
    return NumberText::fixed(std::round(ms) + 0.0, 0);
}

} // namespace oskel::TimeFormat
