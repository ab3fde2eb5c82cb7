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
    // Opens a web address or a local file in its default application. Returns at once; the answer is never
    // looked at.
    virtual void openUrl(const QUrl& url) = 0;
};

// org.freedesktop.FileManager1.ShowItems over the session bus; without a bus, or when no file manager
// offers the call, the parent folder is opened (QDesktopServices::openUrl). Other failures are ignored.
class SystemDesktop final : public Desktop {
public:
    using UrlOpener = std::function<void(const QUrl&)>;

    SystemDesktop();
    SystemDesktop(QDBusConnection bus, UrlOpener openUrl);

    void reveal(const std::filesystem::path& file) override;
    void openUrl(const QUrl& url) override;

private:
    QDBusConnection bus_;
    UrlOpener openUrl_;
};

// For tests: records every reveal and every opened address.
class FakeDesktop final : public Desktop {
public:
    std::vector<std::filesystem::path> revealed;
    std::vector<QUrl> opened;
    void reveal(const std::filesystem::path& file) override { revealed.push_back(file); }
    void openUrl(const QUrl& url) override { opened.push_back(url); }
};

} // namespace oskel
