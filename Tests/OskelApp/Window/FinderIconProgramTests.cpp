// "vantor --show-finder-icon SKIN|none" through the built program, with no display at all: its exit
// statuses, its one line on standard error and the launcher entry it leaves.

#include "AppTestEnvironment.hpp"
#include "Files/DesktopEntryOverride.hpp"
#include "Kit/SettingsStore.hpp"
#include "Look/FinderIcon.hpp"
#include "TestSupport.hpp"

#include <QProcess>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// Result of one run of the program. `status` stays -1 unless the process exited normally, so a
// crash or a run that timed out never matches an expected exit code.
struct Finished {
    int status = -1;
    std::string out, err;
};

// A home and data folders of its own; the system's data folder holds an installed entry and the sky and
// wisteria pictures.
struct IconProgram {
    // Owns the temporary tree. `home` and `system` both lie under it, so everything the program
    // writes goes when the fixture does.
    TempDir dir;
    fs::path home = dir / "home";
    fs::path system = dir / "system";

    // Puts the shipped desktop entry into the system data folder and writes placeholder pictures
    // for sky and wisteria only. A skin without a picture there, such as bordeaux, gives the
    // not-installed case that the test expects to exit with status 1.
    IconProgram() {
        writeFile(installed(), readFile(sourceDir() / "Resources" / "com.tidewell.vantor.desktop"));
        for (const char* skin : {"sky", "wisteria"})
            writeFile(system / "icons/hicolor/256x256/apps" /
                          (std::string("com.tidewell.vantor.") + skin + ".png"),
                      "png");
    }
    // The entry as installed, which launchers find through XDG_DATA_DIRS.
    fs::path installed() const { return system / "applications" / FinderIcon::entryName; }
    // The per-user copy in the home's data folder. Its existence is what the test checks after
    // each run.
    fs::path copy() const { return home / ".local/share/applications" / FinderIcon::entryName; }
    // Reads the preferences file without writing it and returns the text stored under
    // FinderIcon::shownKey, or nullopt when the key is absent.
    std::optional<std::string> shown() const {
        const auto value = SettingsStore::readOnly(home / ".config/com.tidewell.vantor/preferences.json")
                               .get(FinderIcon::shownKey);
        return value ? value->text() : std::nullopt;
    }

    // Runs the built program with every display, session-bus and XDG home variable removed. HOME
    // and XDG_DATA_DIRS point into the temporary tree, and the instance socket lies there too, so
    // the run cannot reach another running copy.
    Finished run(const QStringList& arguments) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
              "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            env.remove(name);
        env.insert("HOME", QString::fromStdString(home.native()));
        env.insert("XDG_DATA_DIRS", QString::fromStdString(system.native()));
        env.insert("VANTOR_INSTANCE_SOCKET", QString::fromStdString((dir / "instance.sock").native()));
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(VANTOR_EXECUTABLE, arguments);
        Finished f;
        // On timeout, the message from giveUpOnProcess becomes `err` and `status` stays -1, so
        // each check on the row fails and shows that message.
        if (!process.waitForFinished(static_cast<int>(workWait.count()))) {
            f.err = giveUpOnProcess(static_cast<int>(process.processId()),
                                    "vantor " + arguments.join(' ').toStdString());
            process.waitForFinished();
            return f;
        }
        if (process.exitStatus() == QProcess::NormalExit) f.status = process.exitCode();
        f.out = process.readAllStandardOutput().toStdString();
        f.err = process.readAllStandardError().toStdString();
        return f;
    }
};

} // namespace

TEST(FinderIconProgram, SetsAndResetsTheLauncherIconWithoutADisplay) {
    IconProgram program;
    struct Row {
        QStringList arguments;
        int status;
        std::string err;
        std::optional<std::string> icon; // of the copy; nothing when there is none
    };
    // All rows run in order against one fixture, so each row starts from whatever the previous one
    // left. With the option given twice, the expected result follows the first value: "wisteria"
    // then "sky" leaves wisteria, and "none" then "sky" leaves no copy. Skin names are matched
    // case-sensitively, so "Sky" is rejected with status 2.
    const Row rows[] = {
        {{"--show-finder-icon", "sky"}, 0, "", "com.tidewell.vantor.sky"},
        {{"--show-finder-icon", "none"}, 0, "", std::nullopt},
        {{"--show-finder-icon", "green"}, 2, "Unknown skin green\n", std::nullopt},
        {{"--show-finder-icon", "Sky"}, 2, "Unknown skin Sky\n", std::nullopt},
        {{"--show-finder-icon", "wisteria", "--show-finder-icon", "sky"},
         0,
         "",
         "com.tidewell.vantor.wisteria"},
        {{"--show-finder-icon", "none", "--show-finder-icon", "sky"}, 0, "", std::nullopt},
        // A picture that is not installed: nothing to show.
        {{"--show-finder-icon", "bordeaux"}, 1, "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        const auto result = program.run(row.arguments);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, row.err);
        // The copy exists exactly when an icon is expected, and a failed run must not create one.
        EXPECT_EQ(fs::exists(program.copy()), row.icon.has_value());
        if (row.icon) {
            EXPECT_EQ(DesktopEntryOverride::mainGroupValue(readFile(program.copy()), "Icon"), row.icon);
            // The stored preference is the part after the last dot of the Icon value:
            // "com.tidewell.vantor.sky" gives "sky".
            EXPECT_EQ(program.shown(), row.icon->substr(row.icon->rfind('.') + 1));
        } else {
            EXPECT_EQ(program.shown(), std::nullopt);
        }
    }

    // Not installed anywhere launchers look.
    fs::remove(program.installed());
    const auto result = program.run({"--show-finder-icon", "sky"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_FALSE(fs::exists(program.copy()));
}

// With --self-test present, the icon option is ignored: neither the copy nor the preference may
// appear.
TEST(FinderIconProgram, BesideTheSelfTestOnlyTheSelfTestRuns) {
    IconProgram program;
    const auto result = program.run({"--self-test", "--show-finder-icon", "sky"});
    EXPECT_NE(result.out.find("SELF-TEST"), std::string::npos) << result.out << result.err;
    EXPECT_FALSE(fs::exists(program.copy()));
    EXPECT_EQ(program.shown(), std::nullopt);
}
