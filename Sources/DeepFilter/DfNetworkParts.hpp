#pragma once

// What the pieces of the network library share: the log target and how names are quoted in messages.

#include <string>
#include <string_view>

namespace oskel::df::parts {

inline constexpr const char* logTarget = "df::network";

// The text in double quotes, its quotes and backslashes escaped.
std::string debugQuoted(std::string_view text);

} // namespace oskel::df::parts
