#pragma once

#include <chrono>

namespace oskel {

// A moment in time as stored in JSON: seconds since 1 January 2001 00:00:00 UTC.
struct Date {
    double secondsSinceReferenceDate = 0;

    // 2001-01-01 is this many seconds after the Unix epoch.
    static constexpr double referenceDateUnixSeconds = 978307200.0;

    static Date now() {
        using namespace std::chrono;
        auto sinceEpoch = duration<double>(system_clock::now().time_since_epoch()).count();
        return {sinceEpoch - referenceDateUnixSeconds};
    }
    static constexpr Date fromUnixSeconds(double seconds) { return {seconds - referenceDateUnixSeconds}; }
    constexpr double unixSeconds() const { return secondsSinceReferenceDate + referenceDateUnixSeconds; }

    auto operator<=>(const Date&) const = default;
};

} // namespace oskel
