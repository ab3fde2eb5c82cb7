#pragma once

#include <QDBusConnection>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <vector>

namespace oskel {

// The desktop's file manager.
class Desktop {
public:
    virtual ~Desktop() = default;
    // Shows the file selected in its folder. Returns at once; the answer is never looked at.
    virtual void reveal(const std::filesystem::path& file) = 0;
};

// org.freedesktop.FileManager1.ShowItems over the session bus; without a bus, or when no file manager
// offers the call, the parent folder is opened (QDesktopServices::openUrl). Other failures are ignored.
class SystemDesktop final : public Desktop {
public:
    using UrlOpener = std::function<void(const QUrl&)>;

    SystemDesktop();
    SystemDesktop(QDBusConnection bus, UrlOpener openUrl);

    void reveal(const std::filesystem::path& file) override;

private:
    QDBusConnection bus_;
    UrlOpener openUrl_;
};

// For tests: records every reveal.
class FakeDesktop final : public Desktop {
public:
    std::vector<std::filesystem::path> revealed;
    void reveal(const std::filesystem::path& file) override { revealed.push_back(file); }
};

} // namespace oskel
