#pragma once

// Folders only this user may use, in places every user shares (the temporary folder): another user can make
// one of the expected name first. Such a folder is never used; every start then falls back alike to one in
// the user's own cache folder, so a later start still finds what an earlier one put there.

#include <filesystem>
#include <optional>
#include <string>

namespace oskel::OwnFolders {

// The folder `parent`/`name`, made 0700 when missing, when it is a folder (not a link), owned by this user,
// with no access for others; otherwise why not, in full ("/tmp/x belongs to another user of this
// computer").
struct Claim {
    std::optional<std::filesystem::path> folder;
    std::string problem;
};
Claim claim(const std::filesystem::path& parent, const std::string& name);

// `parent`/`name` when it can be claimed; when it cannot (someone else's, a link, open to others), `fallback`
// (its missing parents made first), claimed the same way, with `notice` saying so. `problem` says why
// neither could be had.
struct Place {
    std::optional<std::filesystem::path> folder;
    std::string notice;
    std::string problem;
};
Place claimOrFallback(const std::filesystem::path& parent, const std::string& name,
                      const std::filesystem::path& fallback);

// Writes "vantor: " + `text` and a line feed to standard error, once per text in this process.
void noticeOnce(const std::string& text);

// Where copies of standard input go: "VantorShortcutFiles-<uid>" under `temporary`, else the fallback
// below. Each run makes one folder in it.
std::filesystem::path standardInputFolder(const std::filesystem::path& temporary);
// The user's cache folder's "ShortcutFiles".
std::filesystem::path standardInputFallback();
// Whether `folder` is one run's folder of standard input copies (under either place): no place to suggest
// for anything the user keeps, since old runs are swept.
bool isStandardInputRun(const std::filesystem::path& folder, const std::filesystem::path& temporary);

} // namespace oskel::OwnFolders
