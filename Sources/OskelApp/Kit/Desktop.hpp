#pragma once

#include <QDBusConnection>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace oskel {

// The desktop's file manager.
class Desktop {
public:
    // Told, on the GUI thread, a sentence for the user when the desktop couldn't show or open something.
    using FailureHandler = std::function<void(const std::string& sentence)>;

    virtual ~Desktop() = default;
    // Shows the file selected in its folder. Returns at once; a failure reaches the handler later.
    virtual void reveal(const std::filesystem::path& file) = 0;
    // Opens a web address or a local file in its default application. Returns at once; a failure reaches the
    // handler later.
    virtual void openUrl(const QUrl& url) = 0;

    void setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }

    // "Your desktop couldn't show the folder “/a/b”." or "… couldn't open “/a/b/c.txt”." (a web address as
    // written).
    static std::string failureSentence(const QUrl& url, bool folder);

protected:
    // What tells the handler of a failure to show or open `url`; holds its own copy of the handler, so it may
    // outlive this desktop.
    std::function<void()> failure(const QUrl& url, bool folder) const {
        return [handler = failureHandler_, sentence = failureSentence(url, folder)] {
            if (handler) handler(sentence);
        };
    }

private:
    FailureHandler failureHandler_;
};

// org.freedesktop.FileManager1.ShowItems over the session bus; without a bus, or when no file manager
// offers the call, the parent folder is opened. Addresses open with xdg-open (QDesktopServices when there is
// none); a failure to start it or its failing exit is the desktop's failure.
class SystemDesktop final : public Desktop {
public:
    // Opens the address; calls `failed` (on the GUI thread, at most once) when that didn't work.
    using UrlOpener = std::function<void(const QUrl& url, std::function<void()> failed)>;

    SystemDesktop();
    SystemDesktop(QDBusConnection bus, UrlOpener openUrl);
    // The default opener: xdg-open, else QDesktopServices.
    static void openWithDesktop(const QUrl& url, std::function<void()> failed);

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
