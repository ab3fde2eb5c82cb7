#pragma once

// Where an update stands, as the Updates page tells it: a headline, a line of detail and whether work runs.

#include <optional>
#include <string>
#include <string_view>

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

} // namespace oskel
