// The instance socket against other users and floods: its private folder, the peers' credentials on both
// ends, a cap on connections and accept failures that pass.

#include "AppTestEnvironment.hpp"
#include "Kit/InstanceChannel.hpp"
#include "TestSupport.hpp"

#include <QLocalSocket>
#include <cerrno>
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
