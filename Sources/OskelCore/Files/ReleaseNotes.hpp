#pragma once

// The release notes as the What's New sheet lists them.

#include <string>
#include <string_view>
#include <vector>

namespace oskel {

namespace ReleaseNotes {
// The items of release notes written as a Markdown list: "- " or "* " starts an item, other lines join
// the item before them, headings and empty lines are skipped. Items keep their inline Markdown.
std::vector<std::string> items(std::string_view markdown);
} // namespace ReleaseNotes

} // namespace oskel
