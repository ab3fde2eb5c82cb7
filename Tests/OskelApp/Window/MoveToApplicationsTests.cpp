// The offer to move a self-contained copy out of Downloads: which installs are asked, the question's
// answers, the move with an older copy, across file systems and into a folder that refuses it, and the
// two dialogs' texts. Every folder is a temporary one; the answer and the reopening are stand-ins.

#include "Files/ApplicationsFolderPolicy.hpp"
#include "Kit/InstallKind.hpp"
#include "TestSupport.hpp"
#include "Window/MoveToApplications.hpp"
#include "WindowFixture.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// The lines of the move's log category while it lives.
struct MoveLogLines {
    // Both pointers are static because a message handler is a plain function pointer, so the
    // lambda installed below cannot capture and reaches the current record and the earlier handler
    // only through these. Only one instance should be alive at a time: a second would overwrite
    // both.
    static inline std::vector<std::string>* lines = nullptr;
    static inline QtMessageHandler previous = nullptr;
    std::vector<std::string> seen;

    // The order is fixed: `lines` must point at `seen` before the handler is installed, since a
    // message may arrive as soon as the handler is in place.
    MoveLogLines() {
        lines = &seen;
        previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
                // A message with a null category, or one from any other category, goes to the
                // handler that was installed before. Lines in the move's category are kept, with
                // "warning: " for QtWarningMsg and "info: " for every other type, critical
                // included.
                if (context.category &&
                    std::string_view(context.category) == "com.tidewell.vantor.move-to-applications")
                    lines->push_back((type == QtWarningMsg ? "warning: " : "info: ") + text.toStdString());
                else if (previous)
                    previous(type, context, text);
            });
    }
    // Putting the earlier handler back before clearing `lines` means no later message can push
    // into the `seen` of an instance that has already been destroyed.
    ~MoveLogLines() {
        qInstallMessageHandler(previous);
        lines = nullptr;
    }
};

// A home with a portable copy (or an AppImage stand-in) in Downloads, and a flow over it whose question,
// failure alert and reopening are recorded.
struct MoveHome {
    // Members are initialised in declaration order, so `dir` must come before `home`, and `home`
    // before `downloads` and `applications`, which are built from it.
    TempDir dir;
    fs::path home = dir / "home";
    fs::path downloads = home / "Downloads";
    fs::path applications = home / "Applications";
    // With no answer, `ask` never calls its reply, so the flow never finishes and its `finished`
    // signal is never emitted.
    std::optional<bool> answer = true; // nothing: the question stays open
    int asked = 0, failures = 0;
    std::vector<fs::path> reopened;
    // The hook returns 0 on success or an errno value. The tests use it to force EXDEV or EACCES
    // on chosen paths.
    std::function<int(const fs::path&, const fs::path&)> rename; // empty: the real one

    // <downloads>/Vantor with the program, a library, a link and the marker.
    fs::path portable(bool marker = true, const fs::path& at = {}) {
        // An empty `at` selects the default folder, Downloads/Vantor. Any other path builds the
        // same layout there instead.
        const fs::path folder = at.empty() ? downloads / "Vantor" : at;
        fs::create_directories(folder / "bin");
        fs::create_directories(folder / "lib" / "vantor");
        fs::create_directories(folder / "share" / "vantor");
        writeFile(folder / "bin" / "vantor", "#!/bin/sh\n");
        // The executable gets 0755 and the library 0640 so that the move tests can check each mode
        // survives the move.
        fs::permissions(folder / "bin" / "vantor", fs::perms(0755));
        writeFile(folder / "lib" / "vantor" / "libvantor-app.so.1", "library");
        fs::permissions(folder / "lib" / "vantor" / "libvantor-app.so.1", fs::perms(0640));
        // The link target is relative. The cross-file-system test checks that the copy reproduces
        // it as the same relative text.
        fs::create_symlink("libvantor-app.so.1", folder / "lib" / "vantor" / "libvantor-app.so");
        // The marker alone decides whether the folder is detected as portable. The same layout
        // without it is detected as managed.
        if (marker) writeFile(folder / InstallKind::portableMarker, "");
        return folder;
    }

    MoveToApplications::Environment environment(const InstallKind& install) {
        // The environment starts from the standard one, and this function then replaces every hook
        // that would show a dialog or start a process with a recording lambda.
        MoveToApplications::Environment env = MoveToApplications::Environment::standard(nullptr, {});
        env.install = install;
        env.home = home;
        env.downloads = downloads;
        env.ask = [this](const QString& name, std::function<void(bool)> reply) {
            ++asked;
            EXPECT_EQ(name, "Vantor");
            // The reply is posted through a zero-delay timer, so it arrives on a later turn of the
            // event loop. `start()` therefore returns before the answer arrives, as it would with
            // a real dialog.
            if (answer) QTimer::singleShot(0, [reply, yes = *answer] { reply(yes); });
        };
        env.showFailure = [this](const QString& name) {
            ++failures;
            EXPECT_EQ(name, "Vantor");
        };
        env.reopen = [this](const fs::path& executable) { reopened.push_back(executable); };
        // A `rename` hook is used only when a test has set one; otherwise the standard one is
        // kept.
        if (rename) env.rename = rename;
        return env;
    }

    // Runs one launch's flow to its end.
    void run(const InstallKind& install) {
        // The flow lives on this stack frame, so `waitFor` must keep the event loop running until
        // `finished` fires. A failed ASSERT here returns only from `run`, not from the calling
        // test.
        MoveToApplications flow(environment(install));
        bool ended = false;
        QObject::connect(&flow, &MoveToApplications::finished, [&] { ended = true; });
        flow.start();
        ASSERT_TRUE(waitFor([&] { return ended; }));
    }
};

// No AppImage variables are passed, so the result depends only on the folder's marker and where
// the folder is.
InstallKind portableAt(const fs::path& folder) {
    return InstallKind::detect(folder / "bin" / "vantor", std::nullopt, std::nullopt);
}

// `lstat` does not follow links. The mask keeps the permission, setuid, setgid and sticky bits and
// drops the type, so 0100755 becomes 0755. If `lstat` fails, `info` stays zeroed and the result is
// 0.
int mode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return static_cast<int>(info.st_mode & 07777);
}

// The user's Trash, where Qt keeps it (its test mode moves the data folder into the test home).
fs::path trashFolder() {
    return fs::path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString()) /
           "Trash";
}

// The Trash's record of `item`, when it holds one.
std::optional<fs::path> trashRecord(const fs::path& item) {
    // With the error code, a missing info folder gives an empty loop instead of an exception. A
    // record matches when it holds a whole line "Path=" followed by the item's full path.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(trashFolder() / "info", ec))
        if (readFile(entry.path()).find("Path=" + item.native() + "\n") != std::string::npos)
            return entry.path();
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------- which installs are asked

TEST(InstallKind, OnlyAnAppImageOrAMarkedFolderIsSelfContained) {
    MoveHome h;
    const fs::path marked = h.portable(true);
    const fs::path unmarked = h.portable(false, h.downloads / "Unmarked");
    writeFile(h.downloads / "Vantor.AppImage", "stand-in");
    fs::create_directories(h.home / ".local" / "bin");
    // This file exists as a regular file, which the `$APPIMAGE` cases require. The "gone" and
    // folder cases use other paths to show the difference.
    const std::string appImage = (h.downloads / "Vantor.AppImage").native();
    struct Case {
        const char* what;
        fs::path executable;
        std::optional<std::string> appImage;
        std::optional<std::string> appDir;
        InstallKind::Kind kind;
        fs::path location;
    };
    // The cases show when an AppImage is recognised. Both variables must be set, `$APPIMAGE` must
    // name an existing file, and the executable must lie under `$APPDIR` as a whole path component
    // (`.mount_xy` does not match `.mount_x`, and a trailing slash is allowed). Empty strings
    // count as absent. Otherwise a marked folder makes a portable copy, and every other case is
    // managed with an empty location.
    const Case cases[] = {
        {"an AppImage stand-in", "/tmp/.mount_x/usr/bin/vantor", appImage, "/tmp/.mount_x",
         InstallKind::Kind::appImage, h.downloads / "Vantor.AppImage"},
        {"$APPDIR with a trailing slash", "/tmp/.mount_x/usr/bin/vantor", appImage, "/tmp/.mount_x/",
         InstallKind::Kind::appImage, h.downloads / "Vantor.AppImage"},
        // A terminal or an editor started from an AppImage passes both variables on to what it starts.
        {"another program's AppImage",
         "/usr/bin/vantor",
         appImage,
         "/tmp/.mount_other",
         InstallKind::Kind::managed,
         {}},
        {"another program's AppImage, a portable copy started", marked / "bin" / "vantor", appImage,
         "/tmp/.mount_other", InstallKind::Kind::portable, marked},
        {"a mount whose name only begins alike",
         "/tmp/.mount_xy/usr/bin/vantor",
         appImage,
         "/tmp/.mount_x",
         InstallKind::Kind::managed,
         {}},
        {"$APPIMAGE without $APPDIR",
         "/tmp/.mount_x/usr/bin/vantor",
         appImage,
         std::nullopt,
         InstallKind::Kind::managed,
         {}},
        {"$APPDIR without $APPIMAGE",
         "/tmp/.mount_x/usr/bin/vantor",
         std::nullopt,
         "/tmp/.mount_x",
         InstallKind::Kind::managed,
         {}},
        {"$APPIMAGE naming nothing",
         "/tmp/.mount_x/usr/bin/vantor",
         (h.downloads / "gone.AppImage").native(),
         "/tmp/.mount_x",
         InstallKind::Kind::managed,
         {}},
        {"$APPIMAGE naming a folder",
         "/tmp/.mount_x/usr/bin/vantor",
         h.downloads.native(),
         "/tmp/.mount_x",
         InstallKind::Kind::managed,
         {}},
        {"a portable folder", marked / "bin" / "vantor", std::nullopt, std::nullopt,
         InstallKind::Kind::portable, marked},
        {"the same folder without the marker",
         unmarked / "bin" / "vantor",
         std::nullopt,
         std::nullopt,
         InstallKind::Kind::managed,
         {}},
        {"a ~/.local prefix",
         h.home / ".local" / "bin" / "vantor",
         std::nullopt,
         std::nullopt,
         InstallKind::Kind::managed,
         {}},
        {"the build tree", VANTOR_EXECUTABLE, std::nullopt, std::nullopt, InstallKind::Kind::managed, {}},
        {"a system prefix", "/usr/bin/vantor", std::string(), std::string(), InstallKind::Kind::managed, {}},
    };
    for (const auto& c : cases) {
        const InstallKind kind = InstallKind::detect(c.executable, c.appImage, c.appDir);
        EXPECT_EQ(kind.kind(), c.kind) << c.what;
        EXPECT_EQ(kind.location(), c.location) << c.what;
    }
    // `executable()` applies the install's layout to a new folder: for a portable copy, that
    // folder followed by bin/vantor.
    EXPECT_EQ(portableAt(marked).executable(h.applications / "Vantor"),
              h.applications / "Vantor" / "bin" / "vantor");
    // The test program runs from the build tree.
    EXPECT_FALSE(InstallKind::current().isSelfContained());
}

TEST(MoveToApplications, OnlySelfContainedCopiesInDownloadsAreAskedAndTheRestLeaveNoTrace) {
    struct Case {
        const char* what;
        std::function<InstallKind(MoveHome&)> install;
        bool asked;
    };
    const Case cases[] = {
        {"an AppImage stand-in in Downloads",
         [](MoveHome& h) {
             writeFile(h.downloads / "Vantor-x86_64.AppImage", "stand-in");
             return InstallKind::detect("/tmp/.mount_x/usr/bin/vantor",
                                        (h.downloads / "Vantor-x86_64.AppImage").native(), "/tmp/.mount_x");
         },
         true},
        {"a portable folder in Downloads", [](MoveHome& h) { return portableAt(h.portable()); }, true},
        {"the same folder without the marker", [](MoveHome& h) { return portableAt(h.portable(false)); },
         false},
        {"a ~/.local prefix", [](MoveHome& h) { return portableAt(h.portable(false, h.home / ".local")); },
         false},
        {"the build tree",
         [](MoveHome&) { return InstallKind::detect(VANTOR_EXECUTABLE, std::nullopt, std::nullopt); }, false},
        {"a portable folder outside Downloads",
         [](MoveHome& h) { return portableAt(h.portable(true, h.home / "Programs" / "Vantor")); }, false},
        {"a portable folder already in ~/Applications",
         [](MoveHome& h) { return portableAt(h.portable(true, h.applications / "Vantor")); }, false},
    };
    for (const auto& c : cases) {
        MoveHome h;
        // Leaving the question unanswered lets the test see that asking does not end the flow:
        // `ended` stays false exactly for the cases that are asked.
        h.answer = std::nullopt;
        const InstallKind install = c.install(h);
        // The log is opened after the install is built, so only lines written by the flow are
        // counted.
        MoveLogLines log;
        MoveToApplications flow(h.environment(install));
        bool ended = false;
        QObject::connect(&flow, &MoveToApplications::finished, [&] { ended = true; });
        flow.start();
        EXPECT_EQ(h.asked, c.asked ? 1 : 0) << c.what;
        EXPECT_EQ(ended, !c.asked) << c.what; // nothing asked: over at once
        if (c.asked) {
            EXPECT_EQ(
                log.seen,
                std::vector<std::string>{"info: Offering the move to Applications (hidden copy: false)"})
                << c.what;
        } else {
            EXPECT_TRUE(log.seen.empty()) << c.what;
        }
        // An install that is not self-contained has an empty location, so the `||` short-circuit
        // skips the existence check for it.
        EXPECT_TRUE(!install.isSelfContained() || fs::exists(install.location())) << c.what; // nothing moved
    }
}

TEST(MoveToApplications, DownloadsIsTheDesktopsUserFolderAndNoneWhenItIsHome) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / "Fetched");
    fs::create_directories(home / ".config");
    // HOME and XDG_CONFIG_HOME point into the temporary home, so user-dirs.dirs is read from there
    // and "$HOME" in it expands to that home.
    ScopedEnv homeVariable("HOME", home.c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (home / ".config").c_str());
    // Qt's test mode reads no user-dirs.dirs.
    QStandardPaths::setTestModeEnabled(false);
    struct Case {
        const char* line;
        std::optional<fs::path> downloads;
    };
    // Fetched exists and is returned. "$HOME/" is the home itself, which gives no Downloads.
    // Missing does not exist on disk, which also gives none.
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", home / "Fetched"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt}, // turned off by xdg-user-dirs
        {"XDG_DOWNLOAD_DIR=\"$HOME/Missing\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        writeFile(home / ".config" / "user-dirs.dirs", c.line);
        const auto env = MoveToApplications::Environment::standard(nullptr, {});
        EXPECT_EQ(env.home, home);
        // `standard` always fills in `downloads` from the configuration as written. The policy is
        // what rejects the home folder and folders that do not exist.
        ASSERT_TRUE(env.downloads.has_value()) << c.line;
        EXPECT_EQ(ApplicationsFolderPolicy::downloadsFolder(env.downloads, env.home), c.downloads) << c.line;
    }
    // Test mode is switched back on so that later tests again get the temporary data folders that
    // `trashFolder` relies on.
    QStandardPaths::setTestModeEnabled(true);
}

TEST(MoveToApplications, TheLaunchOffersItLastOnTheFirstTurnAndNeverUnderTheCapture) {
    for (const bool capture : {false, true}) {
        TestApp t(capture ? AppArgs::parse({"--capture-workspace"}) : AppArgs{});
        int offered = 0;
        // Replacing the offer hook makes the test count calls instead of running the real flow.
        t.app->moveOffer() = [&] { ++offered; };
        t.app->launch();
        EXPECT_EQ(offered, 0); // not before the event loop turns
        // Waiting `quietWait` gives the event loop time to run the deferred offer. Under
        // `--capture-workspace` it must stay at zero even after this wait.
        QTest::qWait(static_cast<int>(quietWait.count()));
        EXPECT_EQ(offered, capture ? 0 : 1) << capture;
    }
}

// ---------------------------------------------------------------- the answers

TEST(MoveToApplications, NotNowMovesNothingAndTheNextLaunchAsksAgain) {
    MoveHome h;
    h.answer = false;
    const fs::path source = h.portable();
    MoveLogLines log;
    // Running the flow twice on the same source shows that "Not Now" is not remembered between
    // launches.
    h.run(portableAt(source));
    h.run(portableAt(source));
    EXPECT_EQ(h.asked, 2);
    EXPECT_EQ(log.seen,
              (std::vector<std::string>{"info: Offering the move to Applications (hidden copy: false)",
                                        "info: Move to Applications skipped for this launch",
                                        "info: Offering the move to Applications (hidden copy: false)",
                                        "info: Move to Applications skipped for this launch"}));
    EXPECT_TRUE(fs::exists(source / InstallKind::portableMarker));
    EXPECT_FALSE(fs::exists(h.applications));
    EXPECT_TRUE(h.reopened.empty());
    EXPECT_EQ(h.failures, 0);
}

TEST(MoveToApplications, MoveTakesTheCopyIntoANewApplicationsFolderAndReopensItThere) {
    struct Case {
        const char* what;
        std::function<InstallKind(MoveHome&)> install;
        fs::path moved, executable; // under ~/Applications
    };
    const Case cases[] = {
        {"a portable folder", [](MoveHome& h) { return portableAt(h.portable()); }, "Vantor",
         "Vantor/bin/vantor"},
        {"an AppImage",
         [](MoveHome& h) {
             writeFile(h.downloads / "Vantor.AppImage", "stand-in");
             // The mode is set to 0755 so that the moved file can be checked for keeping it. For
             // an AppImage, the moved item is also the executable that is reopened.
             fs::permissions(h.downloads / "Vantor.AppImage", fs::perms(0755));
             return InstallKind::detect("/tmp/.mount_x/usr/bin/vantor",
                                        (h.downloads / "Vantor.AppImage").native(), "/tmp/.mount_x");
         },
         "Vantor.AppImage", "Vantor.AppImage"},
    };
    for (const auto& c : cases) {
        MoveHome h;
        const InstallKind install = c.install(h);
        MoveLogLines log;
        h.run(install);
        EXPECT_FALSE(fs::exists(install.location())) << c.what;
        EXPECT_TRUE(fs::exists(h.applications / c.moved)) << c.what;
        EXPECT_EQ(mode(h.applications / c.executable), 0755) << c.what;
        EXPECT_EQ(h.reopened, std::vector<fs::path>{h.applications / c.executable}) << c.what;
        // Exactly two lines are expected: the offer, then the result of the move.
        ASSERT_EQ(log.seen.size(), 2u) << c.what;
        EXPECT_EQ(log.seen[1], "info: Moved to " + (h.applications / c.moved).native() + "; reopening");
    }
}

TEST(MoveToApplications, AnOlderCopyGoesToTheTrashAndIsReplaced) {
    MoveHome h;
    // A fresh account has no data folder yet; the old copy must still land in the home Trash.
    std::error_code ec;
    // Deleting the Trash's parent forces the flow to create the whole Trash path itself.
    fs::remove_all(trashFolder().parent_path(), ec);
    const fs::path source = h.portable();
    writeFile(source / "share" / "vantor" / "version", "new");
    const fs::path older = h.portable(true, h.applications / "Vantor");
    writeFile(older / "share" / "vantor" / "version", "old");
    h.run(portableAt(source));
    EXPECT_EQ(readFile(h.applications / "Vantor" / "share" / "vantor" / "version"), "new");
    const auto record = trashRecord(older);
    ASSERT_TRUE(record.has_value()) << "no .trashinfo names " << older;
    // A record at Trash/info/Vantor.trashinfo has the stem Vantor, so the trashed folder is at
    // Trash/files/Vantor.
    const fs::path kept = record->parent_path().parent_path() / "files" / record->stem();
    EXPECT_EQ(readFile(kept / "share" / "vantor" / "version"), "old");
    EXPECT_EQ(h.reopened.size(), 1u);
    // No info folder may appear under the working directory, which shows the Trash path was used
    // as an absolute path.
    EXPECT_FALSE(fs::exists(fs::current_path() / "info" / record->filename()));
}

TEST(MoveToApplications, AcrossFileSystemsACopyKeepsModesAndLinksAndAFailedOneLeavesNothing) {
    for (const bool failing : {false, true}) {
        MoveHome h;
        const fs::path source = h.portable();
        fs::create_directories(source / "private");
        fs::permissions(source / "private", fs::perms(0700));
        writeFile(source / "private" / "key", "k");
        // A kind of file that cannot be copied, reached after other files were.
        if (failing) {
            // The fifo sits in share/vantor, so the copy fails partway, after bin and lib have
            // already been copied.
            ASSERT_EQ(::mkfifo((source / "share" / "vantor" / "pipe").c_str(), 0600), 0);
        }
        std::vector<std::pair<fs::path, fs::path>> renames;
        // Only the first rename, of the source itself, is refused with EXDEV, which forces a copy.
        // Every later rename is done for real, and each call is recorded for the checks below.
        h.rename = [&](const fs::path& from, const fs::path& to) {
            renames.emplace_back(from, to);
            if (from == source) return EXDEV;
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        };
        MoveLogLines log;
        h.run(portableAt(source));
        const fs::path moved = h.applications / "Vantor";
        if (!failing) {
            EXPECT_FALSE(fs::exists(source));
            EXPECT_EQ(mode(moved / "bin" / "vantor"), 0755);
            EXPECT_EQ(mode(moved / "lib" / "vantor" / "libvantor-app.so.1"), 0640);
            EXPECT_EQ(mode(moved / "private"), 0700);
            ASSERT_TRUE(fs::is_symlink(moved / "lib" / "vantor" / "libvantor-app.so"));
            EXPECT_EQ(fs::read_symlink(moved / "lib" / "vantor" / "libvantor-app.so"), "libvantor-app.so.1");
            // Copied under a hidden name, then renamed into place.
            ASSERT_EQ(renames.size(), 2u);
            EXPECT_EQ(renames[1].second, moved);
            EXPECT_EQ(renames[1].first.parent_path(), h.applications);
            EXPECT_EQ(renames[1].first.filename().native().front(), '.');
            EXPECT_EQ(h.reopened.size(), 1u);
        } else {
            EXPECT_TRUE(fs::exists(source / "private" / "key"));
            EXPECT_TRUE(fs::exists(source / InstallKind::portableMarker));
            // ~/Applications is expected to exist and be empty, so any partial hidden copy must
            // have been removed.
            EXPECT_TRUE(fs::is_empty(h.applications)) << "a partial copy was left";
            EXPECT_TRUE(h.reopened.empty());
            EXPECT_EQ(h.failures, 1);
            ASSERT_EQ(log.seen.size(), 2u);
            EXPECT_EQ(log.seen[1].rfind("warning: Move to Applications failed: ", 0), 0u) << log.seen[1];
        }
    }
}

TEST(MoveToApplications, AFolderThatRefusesTheCopyShowsTheFailureAndKeepsTheSource) {
    struct Case {
        const char* what;
        std::function<void(MoveHome&)> prepare;
    };
    std::vector<Case> cases = {
        {"~/Applications is a file", [](MoveHome& h) { writeFile(h.applications, "not a folder"); }},
        {"the older copy can't go to the Trash",
         [](MoveHome& h) {
             h.portable(true, h.applications / "Vantor");
             // Every rename fails with EACCES. This case also replaces `moveToTrash` below, which
             // `run` cannot do, so it builds its own flow.
             h.rename = [](const fs::path&, const fs::path&) { return EACCES; };
         }},
    };
    // Permissions bind everyone but root.
    if (::geteuid() != 0)
        cases.push_back({"a read-only ~/Applications", [](MoveHome& h) {
                             fs::create_directories(h.applications);
                             fs::permissions(h.applications, fs::perms(0555));
                         }});
    for (const auto& c : cases) {
        MoveHome h;
        const fs::path source = h.portable();
        c.prepare(h);
        MoveLogLines log;
        if (std::string_view(c.what) == "the older copy can't go to the Trash") {
            auto env = h.environment(portableAt(source));
            env.moveToTrash = [](const fs::path&) { return false; };
            MoveToApplications flow(env);
            bool ended = false;
            QObject::connect(&flow, &MoveToApplications::finished, [&] { ended = true; });
            flow.start();
            ASSERT_TRUE(waitFor([&] { return ended; }));
            // The older copy must still be in place with its marker when it could not be trashed.
            EXPECT_TRUE(fs::exists(h.applications / "Vantor" / InstallKind::portableMarker)) << c.what;
        } else {
            h.run(portableAt(source));
        }
        EXPECT_EQ(h.failures, 1) << c.what;
        EXPECT_TRUE(h.reopened.empty()) << c.what;
        EXPECT_TRUE(fs::exists(source / "bin" / "vantor")) << c.what;
        ASSERT_EQ(log.seen.size(), 2u) << c.what;
        EXPECT_EQ(log.seen[1].rfind("warning: Move to Applications failed: ", 0), 0u) << log.seen[1];
        // Write permission is restored so the temporary folder can be deleted. This is skipped
        // when ~/Applications is a file.
        if (fs::is_directory(h.applications)) fs::permissions(h.applications, fs::perms(0755));
    }
}

// ---------------------------------------------------------------- the dialogs

TEST(MoveToApplications, TheQuestionAndTheFailureAlertSayWhatToDoOnLinux) {
    // Both factories return a box with no parent, so each is owned here by a unique_ptr.
    std::unique_ptr<QMessageBox> question(MoveToApplications::makeQuestion("Vantor", nullptr));
    EXPECT_EQ(question->text(), "Move Vantor to Applications?");
    EXPECT_EQ(question->informativeText(),
              "Vantor belongs in the Applications folder in your home folder, not in Downloads.");
    QStringList buttons;
    for (auto* button : question->buttons())
        buttons << button->text();
    // The buttons are sorted because the order of `buttons()` depends on the platform's button
    // layout.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Move to Applications", "Not Now"}));
    // Enter moves the copy and Escape declines it, so closing the box never starts a move.
    EXPECT_EQ(question->defaultButton()->text(), "Move to Applications");
    EXPECT_EQ(question->escapeButton()->text(), "Not Now");

    std::unique_ptr<QMessageBox> failure(MoveToApplications::makeFailure("Vantor", nullptr));
    EXPECT_EQ(failure->icon(), QMessageBox::Warning);
    EXPECT_EQ(failure->text(), "Vantor couldn't be moved");
    EXPECT_EQ(failure->informativeText(),
              "Drag Vantor into the Applications folder in your home folder, then open it from there.");
    EXPECT_EQ(failure->buttons().size(), 1);
}

TEST(MoveToApplications, TheQuestionAnswersWithTheButtonPressedWithoutANestedLoop) {
    struct Case {
        const char* button;
        bool yes;
    };
    for (const Case c : {Case{"Move to Applications", true}, Case{"Not Now", false}}) {
        auto env = MoveToApplications::Environment::standard(nullptr, {});
        std::optional<bool> reply;
        // The standard `ask` opens the box without a nested event loop and returns at once. The
        // reply comes later, from the button the user presses.
        env.ask("Vantor", [&](bool yes) { reply = yes; });
        EXPECT_FALSE(reply.has_value()); // open() returned at once
        QMessageBox* box = nullptr;
        // The box is looked up among the visible top-level widgets; if several are visible, the
        // last one in the list is used.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
        ASSERT_NE(box, nullptr);
        for (auto* button : box->buttons())
            if (button->text() == c.button) button->click();
        // The click's result arrives through the event loop, so the test waits for the reply
        // instead of checking it right away.
        ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
        EXPECT_EQ(*reply, c.yes) << c.button;
    }
}
