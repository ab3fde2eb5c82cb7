#pragma once

// One Vantor per user: the request line a later start hands its files over in, the running instance's server,
// and the claim made at start-up.

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

namespace oskel {

// One running Vantor per user: the first one listens on a local socket; a later start hands its files
// over as one JSON line, {"open": [absolute paths]}, and ends. `vantor open` adds "enhance": true, so the
// window shows its Enhance page before it opens the files. A path that is not UTF-8 travels as
// {"bytes": "<Base64 of the path>"} in place of its text, so every byte of it arrives.
namespace InstanceChannel {

// A request line's longest length, without its line feed.
inline constexpr qsizetype maximumLine = 64 * 1024;

// $VANTOR_INSTANCE_SOCKET, else $XDG_RUNTIME_DIR/com.tidewell.vantor.sock, else /tmp/vantor-<uid>.sock.
QString socketPath();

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

// Hands `files` to the instance listening at `name`; false when none answers within `timeoutMs`.
bool forward(const QString& name, const std::vector<std::filesystem::path>& files, bool enhance = false,
             int timeoutMs = 200);

} // namespace InstanceChannel

// The running instance's side. Whoever connects is untrusted: it reads one line of at most
// InstanceChannel::maximumLine bytes, ignores anything that is not a valid request, and drops a peer
// that is silent or slow for longer than peerTimeoutMs.
class InstanceServer final : public QObject {
    Q_OBJECT

public:
    explicit InstanceServer(QObject* parent = nullptr);

    int peerTimeoutMs = 2000;

    // Listens at `name`, for this user only. False when another server holds it or listening fails.
    bool listen(const QString& name);
    bool isListening() const { return server_.isListening(); }
    // Stops listening and removes the socket, so that a later start serves itself.
    void close() { server_.close(); }
    QString errorString() const { return server_.errorString(); }
    QAbstractSocket::SocketError serverError() const { return server_.serverError(); }

signals:
    // A valid request: raise the window, show Enhance when `enhance`, and open these files (possibly none).
    void openRequested(const std::vector<std::filesystem::path>& files, bool enhance);

private:
    void acceptPeers();

    QLocalServer server_;
};

// The start-up decision. forwarded: a running instance took the files, this process ends; serving: this
// process is the instance; alone: no socket could be had, this process runs without one.
enum class InstanceClaim { forwarded, serving, alone };

// Tries the running instance first; else removes a stale socket and listens; when another instance won
// the race meanwhile, hands the files to it after all.
InstanceClaim claimInstance(InstanceServer& server, const QString& name,
                            const std::vector<std::filesystem::path>& files, bool enhance = false);

} // namespace oskel
