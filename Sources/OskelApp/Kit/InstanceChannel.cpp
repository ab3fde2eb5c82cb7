#include "Kit/InstanceChannel.hpp"

#include "Values/Base64.hpp"
#include "Values/ByteText.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTimer>
#include <memory>
#include <unistd.h>

namespace oskel {

namespace fs = std::filesystem;

QString InstanceChannel::socketPath() {
    const QByteArray overridden = qgetenv("VANTOR_INSTANCE_SOCKET");
    if (!overridden.isEmpty()) return QString::fromLocal8Bit(overridden);
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/'))
        return QString::fromLocal8Bit(runtime) + QStringLiteral("/com.tidewell.vantor.sock");
    return QStringLiteral("/tmp/vantor-%1.sock").arg(::getuid());
}

namespace {

const QString openKey = QStringLiteral("open");
const QString enhanceKey = QStringLiteral("enhance");
const QString bytesKey = QStringLiteral("bytes");

// A path as JSON can hold it: its text when it is UTF-8, else {"bytes": Base64 of the path}.
QJsonValue pathValue(const fs::path& file) {
    const std::string& path = file.native();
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
    if (!bytes.startsWith('/') || bytes.contains('\0')) return std::nullopt;
    return fs::path(bytes.toStdString());
}

QByteArray line(const QJsonArray& paths, bool enhance) {
    QJsonObject object{{openKey, paths}};
    if (enhance) object.insert(enhanceKey, true);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

std::vector<QByteArray> InstanceChannel::requests(const std::vector<fs::path>& files, bool enhance) {
    std::vector<QByteArray> out;
    QJsonArray batch;
    for (const auto& file : files) {
        const QJsonValue path = pathValue(file);
        QJsonArray grown = batch;
        grown.append(path);
        // A long list goes as several requests, each within what the instance reads.
        if (!batch.isEmpty() && line(grown, enhance).size() - 1 > maximumLine) {
            out.push_back(line(batch, enhance));
            grown = QJsonArray{path};
        }
        batch = grown;
    }
    if (!batch.isEmpty() || out.empty()) out.push_back(line(batch, enhance));
    return out;
}

std::optional<InstanceChannel::Request> InstanceChannel::parseRequest(QByteArrayView line) {
    if (line.size() > maximumLine) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    if (!object.value(openKey).isArray()) return std::nullopt;
    Request request;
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
        if (!path) return std::nullopt;
        request.files.push_back(std::move(*path));
    }
    return request;
}

bool InstanceChannel::forward(const QString& name, const std::vector<fs::path>& files, bool enhance,
                              int timeoutMs) {
    for (const QByteArray& request : requests(files, enhance)) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (!socket.waitForConnected(timeoutMs)) return false;
        socket.write(request);
        while (socket.bytesToWrite() > 0)
            if (!socket.waitForBytesWritten(timeoutMs)) return false;
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
    }
    return true;
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::acceptPeers);
}

bool InstanceServer::listen(const QString& name) {
    return server_.listen(name);
}

void InstanceServer::acceptPeers() {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
        // A local peer may be anyone of this user's programs: read one bounded line, then hang up.
        auto received = std::make_shared<QByteArray>();
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QTimer::singleShot(peerTimeoutMs, peer, [peer] { peer->abort(); });
        connect(peer, &QLocalSocket::readyRead, peer, [this, peer, received] {
            received->append(peer->read(InstanceChannel::maximumLine + 1 - received->size()));
            const qsizetype end = received->indexOf('\n');
            if (end < 0) {
                if (received->size() > InstanceChannel::maximumLine) peer->abort();
                return;
            }
            const auto request = InstanceChannel::parseRequest(QByteArrayView(*received).first(end));
            received->clear();
            peer->abort();
            if (request) emit openRequested(request->files, request->enhance);
        });
    }
}

InstanceClaim claimInstance(InstanceServer& server, const QString& name, const std::vector<fs::path>& files,
                            bool enhance) {
    if (InstanceChannel::forward(name, files, enhance)) return InstanceClaim::forwarded;
    // Nobody answered: a socket file left by a crash is in the way.
    QLocalServer::removeServer(name);
    if (server.listen(name)) return InstanceClaim::serving;
    if (server.serverError() == QAbstractSocket::AddressInUseError &&
        InstanceChannel::forward(name, files, enhance))
        return InstanceClaim::forwarded;
    return InstanceClaim::alone;
}

} // namespace oskel
