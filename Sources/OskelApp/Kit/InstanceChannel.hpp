#pragma once

// One Vantor per user: the request line a later start hands its files over in, the running instance's server,
// and the claim made at start-up.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

class QSocketNotifier;

namespace oskel {

// One running Vantor per user: the first one listens on a local socket; a later start hands its files
// over as one JSON line, {"open": [absolute paths]}, and ends. `vantor open` adds "enhance": true, so the
// window shows its Enhance page before it opens the files. A path that is not UTF-8 travels as
// {"bytes": "<Base64 of the path>"} in place of its text, so every byte of it arrives.
namespace InstanceChannel {

// A request line's longest length, without its line feed.
inline constexpr qsizetype maximumLine = 64 * 1024;

// Where the running instance listens: $VANTOR_INSTANCE_SOCKET, else
// $XDG_RUNTIME_DIR/com.tidewell.vantor.sock, else com.tidewell.vantor.sock in privateFolder("/tmp",
// "vantor-<uid>"), or, when another user holds that name, in the user's cache folder's "runtime" (every
// start looks there alike). `path` is empty when no folder can be had (no socket then: the window runs
// alone) and `problem` says why; `notice` tells of the fallback.
struct SocketPlace {
    QString path;
    std::string notice;
    std::string problem;
};
SocketPlace socketPlace();
// The same with `shared` in place of /tmp.
SocketPlace socketPlaceIn(const std::filesystem::path& shared);
// socketPlace()'s path, its notice written once to standard error.
QString socketPath();

// A folder only this user can use: made 0700 when missing, and accepted only when it is a folder (not a
// link), owned by this user, with no access for others. Nothing otherwise.
std::optional<std::filesystem::path> privateFolder(const std::filesystem::path& parent,
                                                   const std::string& name);

// Whether the peer on a connected local socket runs as `uid` (SO_PEERCRED); false when it cannot be told.
bool peerIs(int fd, uid_t uid);

// What one request line asks of the running window.
struct Request {
    std::vector<std::filesystem::path> files;
    bool enhance = false; // show the Enhance page first
    bool operator==(const Request&) const = default;
};

// The request lines for `files` (absolute paths), each within maximumLine; one empty request for none.
std::vector<QByteArray> requests(const std::vector<std::filesystem::path>& files, bool enhance = false);

// One request line, or nothing when the line is not exactly that shape: strict JSON, an object with the
// member "open", an array of absolute paths (texts or {"bytes": ...}, without NUL), and at most one other
// member, "enhance": true.
std::optional<Request> parseRequest(QByteArrayView line);

// Hands `files` to the instance listening at `name`; false when none answers within `timeoutMs`, or when the
// listener does not run as `trusted` (nothing is sent to another user's socket).
bool forward(const QString& name, const std::vector<std::filesystem::path>& files, bool enhance = false,
             int timeoutMs = 200, uid_t trusted = ::geteuid());

} // namespace InstanceChannel

// The running instance's side. Whoever connects is untrusted: a peer of another user is dropped at once;
// of the others it reads one line of at most InstanceChannel::maximumLine bytes, ignores anything that is
// not a valid request, and drops a peer that is silent or slow for longer than peerTimeoutMs. At most
// maxPeers are served at once (more are hung up on as they come), and a failed accept (no descriptors
// left) pauses accepting for a moment instead of ending the server.
class InstanceServer final : public QObject {
    Q_OBJECT

public:
    explicit InstanceServer(QObject* parent = nullptr);
    ~InstanceServer() override;

    int peerTimeoutMs = 2000;
    int maxPeers = 32;
    int acceptPauseMs = 100;
    uid_t trusted = ::geteuid();
    // How a connection is taken (::accept4's contract); replaceable for tests.
    std::function<int(int listening)> accept;

    // Listens at `name`, for this user only. False when another server holds it or listening fails.
    bool listen(const QString& name);
    bool isListening() const { return listening_ >= 0; }
    // Stops listening and removes the socket, so that a later start serves itself.
    void close();
    QString errorString() const { return errorString_; }
    bool addressInUse() const { return addressInUse_; }
    int peerCount() const { return peers_; }

signals:
    // A valid request: raise the window, show Enhance when `enhance`, and open these files (possibly none).
    void openRequested(const std::vector<std::filesystem::path>& files, bool enhance);

private:
    void acceptPeers();
    void serve(int fd);

    int listening_ = -1;
    std::string path_;
    ino_t inode_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer resume_;
    QString errorString_;
    bool addressInUse_ = false;
    int peers_ = 0;
};

// The start-up decision. forwarded: a running instance took the files, this process ends; serving: this
// process is the instance; alone: no socket could be had, this process runs without one.
enum class InstanceClaim { forwarded, serving, alone };

// Tries the running instance first; else removes a stale socket and listens; when another instance won
// the race meanwhile, hands the files to it after all.
InstanceClaim claimInstance(InstanceServer& server, const QString& name,
                            const std::vector<std::filesystem::path>& files, bool enhance = false);

} // namespace oskel
