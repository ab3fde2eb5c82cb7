#include "Kit/LocalPaths.hpp"

#include <QFile>

namespace oskel::LocalPaths {

std::optional<std::filesystem::path> fromUrl(const QUrl& url) {
    if (!url.isLocalFile()) return std::nullopt;
    // A host (file://server/share) is the text form's business: Qt spells it as a network path.
    if (!url.host().isEmpty()) {
        const QString text = url.toLocalFile();
        if (text.isEmpty()) return std::nullopt;
        return fromText(text);
    }
    const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    if (bytes.isEmpty()) return std::nullopt;
    return std::filesystem::path(bytes.toStdString());
}

std::filesystem::path fromText(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace oskel::LocalPaths
