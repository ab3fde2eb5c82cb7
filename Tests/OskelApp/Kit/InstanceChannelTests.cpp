// The instance socket against other users and floods: its private folder, the peers' credentials on both
// ends, a cap on connections and accept failures that pass.

#include "AppTestEnvironment.hpp"
#include "Kit/InstanceChannel.hpp"
#include "TestSupport.hpp"

#include <QLocalSocket>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

using Files = std::vector<fs::path>;

struct Listening {
    TempDir dir;
    QString name = QString::fromStdString((dir / "instance.sock").native());
    InstanceServer server;
    std::vector<Files> received;

    Listening() {
        QObject::connect(&server, &InstanceServer::openRequested,
                         [this](const Files& files) { received.push_back(files); });
    }
};

} // namespace

TEST(InstanceSocket, TheFallbackFolderIsPrivateOrNotUsed) {
    TempDir dir;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir / "mine");
    fs::permissions(dir / "mine", fs::perms::owner_all);
    fs::create_directory_symlink(dir / "mine", dir / "link");
    writeFile(dir / "file", "x");
    struct Case {
        const char* name;
        bool usable;
    };
    const Case cases[] = {{"fresh", true}, {"mine", true}, {"open", false}, {"link", false}, {"file", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = InstanceChannel::privateFolder(dir.path(), c.name);
        EXPECT_EQ(folder.has_value(), c.usable);
        if (!folder) continue;
        struct stat info {};
        ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }

    // Without a runtime folder the socket lies in such a folder of ours, never straight in /tmp.
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv overridden("VANTOR_INSTANCE_SOCKET", nullptr);
    const fs::path path = InstanceChannel::socketPath().toStdString();
    EXPECT_EQ(path.parent_path(), fs::path("/tmp") / ("vantor-" + std::to_string(::geteuid())));
    struct stat info {};
    ASSERT_EQ(::lstat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// Another user can make the fallback folder's name in a shared /tmp first. Every start then uses the same
// folder in the user's own cache folder, so a later start still hands its files to the first window; the
// notice and a failure give their reasons in full.
TEST(InstanceSocket, ASquattedFallbackFolderMovesToTheCacheFolderForEveryStart) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv overridden("VANTOR_INSTANCE_SOCKET", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    const std::string name = "vantor-" + std::to_string(::geteuid());
    const fs::path squatted = dir / "shared" / name;
    const fs::path fallback = dir / "cache" / "com.tidewell.vantor" / "runtime";
    struct Case {
        const char* what;
        std::function<bool()> make; // false: cannot be made here
        std::string reason;
    };
    const Case cases[] = {
        {"another user's folder",
         [&] {
             return ::geteuid() == 0 && fs::create_directories(squatted) &&
                    ::chown(squatted.c_str(), 64123, 64123) == 0;
         },
         "belongs to another user of this computer"},
        {"a link",
         [&] {
             fs::create_directories(dir / "elsewhere");
             fs::create_directory_symlink(dir / "elsewhere", squatted);
             return true;
         },
         "is not a folder"},
        {"a folder open to others",
         [&] {
             fs::create_directories(squatted);
             fs::permissions(squatted, fs::perms::all);
             return true;
         },
         "can be opened by other users of this computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "shared");
        fs::remove_all(dir / "cache");
        fs::create_directories(dir / "shared");
        if (!c.make()) continue;
        const auto first = InstanceChannel::socketPlaceIn(dir / "shared");
        EXPECT_EQ(fs::path(first.path.toStdString()), fallback / "com.tidewell.vantor.sock");
        EXPECT_EQ(first.notice, "\u201c" + squatted.string() + "\u201d " + c.reason +
                                    ", so Vantor uses \u201c" + fallback.string() + "\u201d instead.");
        EXPECT_EQ(first.problem, "");
        struct stat info {};
        ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        // The window listens there; a later start finds it at the same place.
        Listening window;
        ASSERT_TRUE(window.server.listen(first.path));
        const auto later = InstanceChannel::socketPlaceIn(dir / "shared");
        ASSERT_EQ(later.path, first.path);
        ASSERT_TRUE(InstanceChannel::forward(later.path, {"/recordings/next.wav"}));
        ASSERT_TRUE(waitFor([&] { return !window.received.empty(); }));
        EXPECT_EQ(window.received.front(), Files{"/recordings/next.wav"});
    }
    // With the cache folder blocked too there is no socket, and the reason says why, both places named.
    fs::remove_all(dir / "shared");
    fs::remove_all(dir / "cache");
    fs::create_directories(dir / "shared");
    fs::create_directory_symlink(dir.path(), squatted);
    writeFile(dir / "cache" / "com.tidewell.vantor" / "runtime", "a file");
    const auto none = InstanceChannel::socketPlaceIn(dir / "shared");
    EXPECT_TRUE(none.path.isEmpty());
    EXPECT_EQ(none.problem, "\u201c" + squatted.string() + "\u201d is not a folder; \u201c" +
                                fallback.string() + "\u201d is not a folder");
}

TEST(InstanceSocket, PathsGoOnlyBetweenProcessesOfThisUser) {
    const uid_t someoneElse = ::geteuid() + 1;
    {
        // A listener of another user is never sent a path.
        Listening l;
        ASSERT_TRUE(l.server.listen(l.name));
        EXPECT_FALSE(InstanceChannel::forward(l.name, {"/secret/talk.wav"}, false, 1000, someoneElse));
        ASSERT_TRUE(InstanceChannel::forward(l.name, {"/recordings/next.wav"}));
        ASSERT_TRUE(waitFor([&] { return !l.received.empty(); }));
        EXPECT_EQ(l.received, std::vector<Files>{Files{"/recordings/next.wav"}});
    }
    {
        // A client of another user is hung up on before anything is read.
        Listening l;
        l.server.trusted = someoneElse;
        ASSERT_TRUE(l.server.listen(l.name));
        QLocalSocket socket;
        socket.connectToServer(l.name);
        ASSERT_TRUE(socket.waitForConnected(1000));
        socket.write(InstanceChannel::requests({"/recordings/next.wav"}).front());
        socket.flush();
        EXPECT_TRUE(waitFor([&] {
            socket.waitForReadyRead(1);
            return socket.state() == QLocalSocket::UnconnectedState;
        }));
        EXPECT_EQ(l.server.peerCount(), 0);
        EXPECT_TRUE(l.received.empty());
    }
}

TEST(InstanceSocket, AFloodOfIdleConnectionsIsCappedAndServingGoesOn) {
    Listening l;
    l.server.maxPeers = 4;
    l.server.peerTimeoutMs = 600'000; // idle peers stay until they go themselves
    ASSERT_TRUE(l.server.listen(l.name));
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(l.name);
        ASSERT_TRUE(idle.back()->waitForConnected(1000));
    }
    // Four are served; the others are hung up on as they come.
    auto hungUp = [&] {
        int count = 0;
        for (auto& socket : idle) {
            socket->waitForReadyRead(0);
            count += socket->state() == QLocalSocket::UnconnectedState;
        }
        return count;
    };
    EXPECT_TRUE(waitFor([&] { return hungUp() == 8; })) << hungUp();
    EXPECT_EQ(l.server.peerCount(), 4);
    EXPECT_LE(l.server.peerCount(), l.server.maxPeers);

    // Once the idle ones go, the next request is served by the same server at the same name.
    idle.clear();
    ASSERT_TRUE(waitFor([&] { return l.server.peerCount() == 0; }));
    ASSERT_TRUE(InstanceChannel::forward(l.name, {"/recordings/next.wav"}));
    ASSERT_TRUE(waitFor([&] { return !l.received.empty(); }));
    EXPECT_TRUE(l.server.isListening());
}

TEST(InstanceSocket, AcceptFailuresPauseTheServerInsteadOfEndingIt) {
    Listening l;
    int failures = 0;
    l.server.acceptPauseMs = 5;
    // Out of descriptors three times, as under a flood; then as usual.
    l.server.accept = [&failures](int fd) {
        if (failures < 3) {
            ++failures;
            errno = EMFILE;
            return -1;
        }
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    };
    ASSERT_TRUE(l.server.listen(l.name));
    ASSERT_TRUE(InstanceChannel::forward(l.name, {"/recordings/next.wav"}, false, 5000));
    ASSERT_TRUE(waitFor([&] { return !l.received.empty(); }, longWait));
    EXPECT_EQ(failures, 3);
    EXPECT_TRUE(l.server.isListening());
    EXPECT_TRUE(fs::exists(l.dir / "instance.sock"));
    l.received.clear();
    ASSERT_TRUE(InstanceChannel::forward(l.name, {"/recordings/again.wav"}));
    ASSERT_TRUE(waitFor([&] { return !l.received.empty(); }));
}
