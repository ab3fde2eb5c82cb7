#pragma once

// The platform-free side of updates: the status the Updates page shows, the release notes' items and when
// a downloaded update may install.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

class UpdateStatus {
public:
    enum class Kind { idle, checking, available, downloading, readyToInstall, upToDate, failed };

    static UpdateStatus idle() { return UpdateStatus(Kind::idle); }
    static UpdateStatus checking() { return UpdateStatus(Kind::checking); }
    static UpdateStatus available(std::string version) { return {Kind::available, std::move(version)}; }
    static UpdateStatus downloading(std::string version) { return {Kind::downloading, std::move(version)}; }
    static UpdateStatus readyToInstall(std::string version) {
        return {Kind::readyToInstall, std::move(version)};
    }
    static UpdateStatus upToDate() { return UpdateStatus(Kind::upToDate); }
    static UpdateStatus failed() { return UpdateStatus(Kind::failed); }

    UpdateStatus() = default;

    Kind kind() const { return kind_; }
    // The update's display version: empty for the cases without one.
    const std::string& version() const { return version_; }

    std::string headline(std::string_view currentVersion) const;
    std::optional<std::string> detail() const;
    // A check or a download runs.
    bool isBusy() const { return kind_ == Kind::checking || kind_ == Kind::downloading; }

    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;

private:
    explicit UpdateStatus(Kind kind) : kind_(kind) {}
    UpdateStatus(Kind kind, std::string version) : kind_(kind), version_(std::move(version)) {}

    Kind kind_ = Kind::idle;
    std::string version_;
};

namespace ReleaseNotes {
// The items of release notes written as a Markdown list: "- " or "* " starts an item, other lines join
// the item before them, headings and empty lines are skipped. Items keep their inline Markdown.
std::vector<std::string> items(std::string_view markdown);
} // namespace ReleaseNotes

namespace UpdateInstallPolicy {
// How often a waiting installation asks again whether the user is busy.
inline constexpr std::chrono::duration<double> retryInterval{15.0};
inline bool canInstallNow(bool isBusy) {
    return !isBusy;
}
} // namespace UpdateInstallPolicy

} // namespace oskel
