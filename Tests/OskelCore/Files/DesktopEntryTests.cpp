// The desktop entry and the MIME types it offers: each recording extension's type as the shared MIME
// database names it.

#include "Files/Files.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sstream>

using namespace oskel;

namespace {

// "*.ext" patterns of the shared MIME database: extension → types.
std::multimap<std::string, std::string> globs() {
    // Each line of the database has the form weight:type:pattern with optional flags. For
    // "50:audio/mpeg:*.mp3" the pattern after the second colon is "*.mp3", so the map gets "mp3"
    // mapped to "audio/mpeg". A multimap keeps every type that one extension is given.
    std::multimap<std::string, std::string> out;
    std::istringstream in(test::readFile("/usr/share/mime/globs2"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // weight:type:pattern[:flags]
        const auto first = line.find(':'), second = line.find(':', first + 1);
        // Lines without two colons are skipped rather than misread.
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string pattern = line.substr(second + 1);
        // Cuts off a trailing flags field, if there is one, so it does not become part of the
        // pattern.
        pattern = pattern.substr(0, pattern.find(':'));
        if (pattern.rfind("*.", 0) == 0) out.emplace(pattern.substr(2), line.substr(first + 1, second - first - 1));
    }
    return out;
}

// Splits each line at its first '=' into a key and a value. Lines without '=', such as group
// headers, are ignored. Keys from every group share one map, and a later duplicate overwrites an
// earlier one.
std::map<std::string, std::string> entry() {
    std::map<std::string, std::string> keys;
    std::istringstream in(test::readFile(test::sourceDir() / "Resources" / "com.tidewell.vantor.desktop"));
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    return keys;
}

} // namespace

TEST(DesktopEntry, EveryRecordingExtensionHasTheSharedDatabasesType) {
    const auto database = globs();
    // An empty map, for example on a machine without the database, skips the test instead of
    // failing it.
    if (database.empty()) GTEST_SKIP() << "shared-mime-info is needed";
    std::vector<std::string_view> extensions(SupportedFiles::audioExtensions.begin(),
                                             SupportedFiles::audioExtensions.end());
    extensions.insert(extensions.end(), SupportedFiles::videoExtensions.begin(), SupportedFiles::videoExtensions.end());
    // The sizes must match, and the lookup below requires a mimeNames row for each extension, so
    // every extension has one row and there are no extra rows.
    ASSERT_EQ(extensions.size(), SupportedFiles::mimeNames.size());
    for (const auto extension : extensions) {
        const auto named = std::find_if(SupportedFiles::mimeNames.begin(), SupportedFiles::mimeNames.end(),
                                        [&](const auto& n) { return n.extension == extension; });
        ASSERT_NE(named, SupportedFiles::mimeNames.end()) << extension;
        // All database types for the extension; a match with any one of them is enough.
        const auto [from, to] = database.equal_range(std::string(extension));
        if (from == to) {
            // Only Core Audio files are unknown to the database; their own name stands.
            EXPECT_EQ(extension, "caf");
            continue;
        }
        bool found = false;
        for (auto it = from; it != to; ++it)
            found = found || it->second == named->type;
        // The message shows only the first database type next to ours.
        EXPECT_TRUE(found) << extension << " is " << from->second << ", not " << named->type;
    }
}

TEST(DesktopEntry, OpensFilesOfEveryTypeInTheOneWindow) {
    const auto keys = entry();
    EXPECT_EQ(keys.at("Type"), "Application");
    EXPECT_EQ(keys.at("Name"), "Vantor");
    EXPECT_EQ(keys.at("Exec"), "vantor %F");
    // A user's copy left behind after Vantor is removed hides itself.
    EXPECT_EQ(keys.at("TryExec"), "vantor");
    EXPECT_EQ(keys.at("Icon"), "com.tidewell.vantor");
    std::string types;
    // Builds the expected MimeType value: each type is followed by ';', including the last one.
    for (const auto& type : SupportedFiles::mimeTypes())
        types += type + ";";
    EXPECT_EQ(keys.at("MimeType"), types);
    EXPECT_EQ(SupportedFiles::mimeTypes().size(), 10u); // aif and m4v share their types
    // The icon's SVG must exist next to the desktop entry in the resources.
    EXPECT_TRUE(std::filesystem::exists(test::sourceDir() / "Resources" / "com.tidewell.vantor.svg"));
}
