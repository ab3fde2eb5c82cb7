#include "AppTestEnvironment.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPixmap>
#include <QStandardPaths>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace oskel::test {

namespace fs = std::filesystem;

namespace {
AppTestEnvironment* instance = nullptr;
}

AppTestEnvironment::AppTestEnvironment() {
    if (!home_.isValid()) throw std::runtime_error("no temporary folder for the test home");
    const fs::path home = this->home();
    struct Folder {
        const char* variable;
        fs::path path;
    };
    const Folder folders[] = {{"HOME", home},
                              {"XDG_CONFIG_HOME", home / ".config"},
                              {"XDG_DATA_HOME", home / ".local" / "share"},
                              {"XDG_CACHE_HOME", home / ".cache"},
                              {"XDG_RUNTIME_DIR", home / "runtime"}};
    for (const auto& folder : folders) {
        fs::create_directories(folder.path);
        ::setenv(folder.variable, folder.path.c_str(), 1);
    }
    // An installed Vantor on this machine must not answer the tests: the system's data folders start with
    // one of our own.
    fs::create_directories(home / "data-dirs");
    const std::string dataDirs = (home / "data-dirs").native() + ":/usr/share";
    ::setenv("XDG_DATA_DIRS", dataDirs.c_str(), 1);
    // Qt wants the runtime folder private.
    ::chmod((home / "runtime").c_str(), 0700);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    // No desktop session of the machine's: its file manager or portal must not answer our tests.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Nor its theme: the appearance that follows the desktop is light unless a test says otherwise.
    ::unsetenv("GTK_THEME");
    QStandardPaths::setTestModeEnabled(true);
    instance = this;
}

AppTestEnvironment::~AppTestEnvironment() {
    instance = nullptr;
}

AppTestEnvironment& AppTestEnvironment::current() {
    if (!instance) throw std::logic_error("the application test environment is made by the test main");
    return *instance;
}

fs::path AppTestEnvironment::home() const {
    return fs::path(home_.path().toStdString());
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return QTest::qWaitFor(condition, static_cast<int>(timeout.count()));
}

fs::path testOutputFolder() {
    if (const char* folder = std::getenv("VANTOR_TEST_OUTPUT"); folder && *folder) return folder;
    return VANTOR_TEST_OUTPUT_DIR;
}

fs::path grabTo(QWidget* widget, const std::string& name) {
    const fs::path folder = testOutputFolder();
    fs::create_directories(folder);
    const fs::path file = folder / (name + ".png");
    widget->grab().save(QString::fromStdString(file.native()), "PNG");
    return file;
}

} // namespace oskel::test
