/*
 * Lets one process per user own a local socket and lets later starts hand their files to it.
 * claimInstance first tries forward, which splits the files into request lines with requests,
 * connects once per line, checks the listener's uid and writes. Failing that, it listens itself:
 * listen binds a non-blocking socket and records the socket file's inode, and a QSocketNotifier
 * drives acceptPeers. acceptPeers hands each accepted, same-user connection to serve, which reads
 * one bounded line, checks it with parseRequest and emits openRequested. listening_, peers_,
 * notifier_ and resume_ are the state these steps share, and close undoes listen.
 */
#include "Kit/InstanceChannel.hpp"

#include "Cache/Paths.hpp"
#include "Kit/OwnFolders.hpp"
#include "Values/Base64.hpp"
#include "Values/ByteText.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace oskel {

namespace fs = std::filesystem;

InstanceChannel::SocketPlace InstanceChannel::socketPlace() {
    return socketPlaceIn("/tmp");
}

// Each candidate is tried in turn, and the first one that is set wins; the override and the
// runtime folder carry neither a notice nor a problem.
InstanceChannel::SocketPlace InstanceChannel::socketPlaceIn(const fs::path& shared) {
    const QByteArray overridden = qgetenv("VANTOR_INSTANCE_SOCKET");
    if (!overridden.isEmpty()) return {QString::fromLocal8Bit(overridden), {}, {}};
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // A relative $XDG_RUNTIME_DIR is ignored, so the shared folder is used instead.
    if (!runtime.isEmpty() && runtime.startsWith('/'))
        return {QString::fromLocal8Bit(runtime) + QStringLiteral("/com.tidewell.vantor.sock"), {}, {}};
    // A shared /tmp: anyone could listen at a name there first, so the socket lies in a folder of ours.
    const OwnFolders::Place place = OwnFolders::claimOrFallback(
        shared, "vantor-" + std::to_string(::geteuid()), Paths::caches() / "runtime");
    // No folder can be had: the path stays empty and only the problem is passed on.
    if (!place.folder) return {{}, {}, place.problem};
    return {
        QFile::decodeName(QByteArray::fromStdString((*place.folder / "com.tidewell.vantor.sock").native())),
        place.notice,
        {}};
}

QString InstanceChannel::socketPath() {
    const SocketPlace place = socketPlace();
    if (!place.notice.empty()) OwnFolders::noticeOnce(place.notice);
    return place.path;
}

std::optional<fs::path> InstanceChannel::privateFolder(const fs::path& parent, const std::string& name) {
    return OwnFolders::claim(parent, name).folder;
}

bool InstanceChannel::peerIs(int fd, uid_t uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // A failed query or a short credentials structure counts as a different user, so callers
    // refuse the peer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    return credentials.uid == uid;
}

namespace {

const QString openKey = QStringLiteral("open");
const QString enhanceKey = QStringLiteral("enhance");
const QString bytesKey = QStringLiteral("bytes");

// A path as JSON can hold it: its text when it is UTF-8, else {"bytes": Base64 of the path}.
QJsonValue pathValue(const fs::path& file) {
    const std::string& path = file.native();
    // A UTF-8 path travels as plain text; any other byte sequence goes as Base64 so that no byte
    // is lost in JSON.
    if (bytetext::isUtf8(path)) return QString::fromStdString(path);
    return QJsonObject{{bytesKey, QString::fromStdString(base64::encode({path.begin(), path.end()}))}};
}

// Either form back to the path's bytes; nothing for anything else or a path that is not absolute.
std::optional<fs::path> pathFrom(const QJsonValue& value) {
    QByteArray bytes;
    if (value.isString()) {
        bytes = value.toString().toUtf8();
    } else if (value.isObject() && value.toObject().size() == 1 &&
               value.toObject().value(bytesKey).isString()) {
        const auto decoded = base64::decode(value.toObject().value(bytesKey).toString().toStdString());
        if (!decoded) return std::nullopt;
        bytes = QByteArray(reinterpret_cast<const char*>(decoded->data()),
                           static_cast<qsizetype>(decoded->size()));
    } else {
        return std::nullopt;
    }
    // Both forms end in the same check: "a/b" or a path with an embedded NUL gives nothing.
    if (!bytes.startsWith('/') || bytes.contains('\0')) return std::nullopt;
    return fs::path(bytes.toStdString());
}

QByteArray line(const QJsonArray& paths, bool enhance) {
    QJsonObject object{{openKey, paths}};
    // "enhance" is written only when true, since parseRequest rejects a false one.
    if (enhance) object.insert(enhanceKey, true);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

std::vector<QByteArray> InstanceChannel::requests(const std::vector<fs::path>& files, bool enhance) {
    std::vector<QByteArray> out;
    QJsonArray batch;
    for (const auto& file : files) {
        const QJsonValue path = pathValue(file);
        // Tries the batch with the next path added before deciding whether that path still fits.
        QJsonArray grown = batch;
        grown.append(path);
        // A long list goes as several requests, each within what the instance reads.
        if (!batch.isEmpty() && line(grown, enhance).size() - 1 > maximumLine) {
            out.push_back(line(batch, enhance));
            // The full batch is sent and the path that did not fit starts the next one.
            grown = QJsonArray{path};
        }
        batch = grown;
    }
    // Sends the last batch; with no files at all, this yields the single line {"open":[]}.
    if (!batch.isEmpty() || out.empty()) out.push_back(line(batch, enhance));
    return out;
}

std::optional<InstanceChannel::Request> InstanceChannel::parseRequest(QByteArrayView line) {
    // Length is checked before parsing, so an oversized line is never handed to the JSON parser.
    if (line.size() > maximumLine) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    if (!object.value(openKey).isArray()) return std::nullopt;
    Request request;
    // Two members means "open" plus one other. If that other is not "enhance", value() is
    // undefined and not a bool, so the request is rejected.
    if (object.size() == 2) {
        // Only ever true: a false one is a sender's mistake, not a request to leave the page alone.
        const QJsonValue enhance = object.value(enhanceKey);
        if (!enhance.isBool() || !enhance.toBool()) return std::nullopt;
        request.enhance = true;
    } else if (object.size() != 1) {
        return std::nullopt;
    }
    for (const QJsonValue& value : object.value(openKey).toArray()) {
        auto path = pathFrom(value);
        // A single bad path rejects the whole request, not just that entry.
        if (!path) return std::nullopt;
        request.files.push_back(std::move(*path));
    }
    return request;
}

bool InstanceChannel::forward(const QString& name, const std::vector<fs::path>& files, bool enhance,
                              int timeoutMs, uid_t trusted) {
    if (name.isEmpty()) return false;
    // Each line goes over its own connection, because the server reads one line and then hangs up.
    for (const QByteArray& request : requests(files, enhance)) {
        QLocalSocket socket;
        socket.connectToServer(name);
        // Returning here can leave earlier lines already delivered.
        if (!socket.waitForConnected(timeoutMs)) return false;
        // Paths go only to a listener of this user.
        if (!peerIs(static_cast<int>(socket.socketDescriptor()), trusted)) {
            socket.abort();
            return false;
        }
        socket.write(request);
        while (socket.bytesToWrite() > 0)
            if (!socket.waitForBytesWritten(timeoutMs)) return false;
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
    }
    return true;
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {
    resume_.setSingleShot(true);
    // Fires after an accept failure: watching resumes and the queued connections are drained at
    // once.
    connect(&resume_, &QTimer::timeout, this, [this] {
        if (notifier_) notifier_->setEnabled(true);
        acceptPeers();
    });
}

InstanceServer::~InstanceServer() {
    // The peers go first: each one counts itself out as it goes.
    for (QLocalSocket* peer : findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly)) {
        // The peer's signals to this server are cut first, so deleting the peer cannot call back
        // into a server that is being destroyed.
        QObject::disconnect(peer, nullptr, this, nullptr);
        delete peer;
    }
    close();
}

void InstanceServer::close() {
    notifier_.reset();
    resume_.stop();
    // Calling close again is harmless: the notifier and timer are stopped each time, and the rest
    // runs only while listening.
    if (listening_ < 0) return;
    // The name goes with the server, unless another one has taken it meanwhile.
    struct stat named {};
    // Unlinks only a socket with the inode recorded by listen, so a newer server's socket file at
    // the same path survives.
    if (::lstat(path_.c_str(), &named) == 0 && S_ISSOCK(named.st_mode) && named.st_ino == inode_)
        ::unlink(path_.c_str());
    ::close(listening_);
    listening_ = -1;
}

bool InstanceServer::listen(const QString& name) {
    addressInUse_ = false;
    const QByteArray path = QFile::encodeName(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >=; a second listen while listening is
    // refused here too.
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path ||
        listening_ >= 0) {
        errorString_ = QStringLiteral("no usable socket name");
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // Non-blocking, so acceptPeers' loop ends on EAGAIN instead of blocking the GUI thread.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        errorString_ = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Others may not even connect; peers are checked one by one all the same.
    const mode_t mask = ::umask(077);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // bind's errno is saved at once, before umask and listen can change it.
    const int bindError = errno;
    ::umask(mask);
    if (bound != 0 || ::listen(fd, 64) != 0) {
        const int error = bound != 0 ? bindError : errno;
        // Lets claimInstance tell a live rival apart from other failures.
        addressInUse_ = error == EADDRINUSE;
        errorString_ = QString::fromLocal8Bit(std::strerror(error));
        ::close(fd);
        return false;
    }
    listening_ = fd;
    path_ = path.toStdString();
    struct stat named {};
    // When lstat fails, inode_ keeps its old value.
    if (::lstat(path_.c_str(), &named) == 0) inode_ = named.st_ino;
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &InstanceServer::acceptPeers);
    return true;
}

void InstanceServer::acceptPeers() {
    while (listening_ >= 0) {
        // The replaceable accept hook takes precedence over ::accept4 when set.
        const int fd = accept ? accept(listening_) : ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // These errors affect only one connection, so the loop moves on to the next.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            // Out of descriptors or memory: the connection waits in the queue; try again shortly, and never
            // close the server over it.
            if (notifier_) notifier_->setEnabled(false);
            resume_.start(acceptPauseMs);
            return;
        }
        // Over the limit or another user's peer: the connection is closed and the queue keeps
        // draining.
        if (peers_ >= maxPeers || !InstanceChannel::peerIs(fd, trusted)) {
            ::close(fd);
            continue;
        }
        serve(fd);
    }
}

void InstanceServer::serve(int fd) {
    // Parented to the server, so the destructor finds it among its direct children.
    auto* peer = new QLocalSocket(this);
    if (!peer->setSocketDescriptor(fd)) {
        ::close(fd);
        delete peer;
        return;
    }
    ++peers_;
    connect(peer, &QObject::destroyed, this, [this] { --peers_; });
    // A local peer may be anyone of this user's programs: read one bounded line, then hang up.
    auto received = std::make_shared<QByteArray>();
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    // The deadline applies however much has been read, so a slow sender is cut off too.
    QTimer::singleShot(peerTimeoutMs, peer, [peer] { peer->abort(); });
    connect(peer, &QLocalSocket::readyRead, peer, [this, peer, received] {
        // The read size caps received at maximumLine + 1 bytes. A 65536-byte line plus its line
        // feed fits exactly; 65537 bytes with no line feed cause an abort.
        received->append(peer->read(InstanceChannel::maximumLine + 1 - received->size()));
        const qsizetype end = received->indexOf('\n');
        if (end < 0) {
            if (received->size() > InstanceChannel::maximumLine) peer->abort();
            return;
        }
        // Only the bytes before the first line feed are parsed; anything after it is dropped.
        const auto request = InstanceChannel::parseRequest(QByteArrayView(*received).first(end));
        received->clear();
        // The peer is hung up on after its line, whether or not it was valid.
        peer->abort();
        if (request) emit openRequested(request->files, request->enhance);
    });
    // Bytes may have come before the socket was watched.
    if (peer->bytesAvailable() > 0) emit peer->readyRead();
}

InstanceClaim claimInstance(InstanceServer& server, const QString& name, const std::vector<fs::path>& files,
                            bool enhance) {
    if (name.isEmpty()) return InstanceClaim::alone;
    if (InstanceChannel::forward(name, files, enhance)) return InstanceClaim::forwarded;
    // Nobody answered: a socket file left by a crash is in the way.
    QLocalServer::removeServer(name);
    if (server.listen(name)) return InstanceClaim::serving;
    // Another process bound the name between the two steps: the files go to it after all.
    if (server.addressInUse() && InstanceChannel::forward(name, files, enhance))
        return InstanceClaim::forwarded;
    return InstanceClaim::alone;
}

} // namespace oskel
