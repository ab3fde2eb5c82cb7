#include "Kit/SettingsStore.hpp"

#include "Kit/QtText.hpp"
#include "Media/StateFile.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel {

namespace {

const QString dataKey = QStringLiteral("$data");

// A value as our format writes it; nothing when it is not one of ours.
std::optional<QVariant> fromJson(const QJsonValue& json) {
    switch (json.type()) {
    case QJsonValue::Bool:
        return QVariant(json.toBool());
    case QJsonValue::Double: {
        const QVariant number = json.toVariant(); // qlonglong for integers, double otherwise
        if (number.typeId() == QMetaType::LongLong) return number;
        return QVariant(json.toDouble());
    }
    case QJsonValue::String:
        return QVariant(json.toString());
    case QJsonValue::Object: {
        const QJsonObject object = json.toObject();
        if (object.size() != 1 || !object.value(dataKey).isString()) return std::nullopt;
        auto decoded = QByteArray::fromBase64Encoding(object.value(dataKey).toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::nullopt;
        return QVariant(*decoded);
    }
    default:
        return std::nullopt;
    }
}

std::optional<QJsonValue> toJson(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QJsonValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return QJsonValue(value.toLongLong());
    case QMetaType::Double:
        return QJsonValue(value.toDouble());
    case QMetaType::QString:
        return QJsonValue(value.toString());
    case QMetaType::QByteArray:
        return QJsonObject{{dataKey, QString::fromLatin1(value.toByteArray().toBase64())}};
    default:
        return std::nullopt;
    }
}

bool parse(const QByteArray& text, QSettings::SettingsMap& map) {
    if (text.size() > SettingsStore::largestFile) return false;
    if (text.trimmed().isEmpty()) return true; // a new, empty file
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonObject object = document.object();
    QSettings::SettingsMap values;
    // A value of a kind we never write is ignored as its own key: the others stand.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (auto value = fromJson(it.value())) values.insert(it.key(), *value);
    map = std::move(values);
    return true;
}

QByteArray bytesOf(const std::string& text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// What the file holds when it is a regular file of a preferences' size, else nothing; never blocks.
std::optional<QByteArray> readFile(const std::filesystem::path& file, StateFile::Found& found) {
    StateFile::Contents contents = StateFile::read(file, SettingsStore::largestFile);
    found = contents.found;
    if (found != StateFile::Found::read) return std::nullopt;
    return bytesOf(contents.bytes);
}

bool readJson(QIODevice& device, QSettings::SettingsMap& map) {
    if (device.size() <= SettingsStore::largestFile) {
        const QByteArray text = device.read(SettingsStore::largestFile + 1);
        if (parse(text, map)) return true;
        // Re-reads after another process changed the file; the first read is checked by the constructor.
        if (auto* file = qobject_cast<QFile*>(&device))
            StateFile::keepCopy(file->fileName().toStdString(),
                                std::string_view(text.constData(), text.size()));
    }
    map.clear();
    return false;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        if (auto value = toJson(it.value())) object.insert(it.key(), *value);
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    return device.write(text) == text.size();
}

std::optional<PrefValue> prefValue(const QVariant& value) {
    std::optional<PrefValue> out;
    switch (value.typeId()) {
    case QMetaType::Bool:
        out.emplace(value.toBool());
        break;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        out.emplace(std::int64_t{value.toLongLong()});
        break;
    case QMetaType::Double:
        out.emplace(value.toDouble());
        break;
    case QMetaType::QString:
        out.emplace(value.toString().toStdString());
        break;
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        out.emplace(PrefBytes(bytes.begin(), bytes.end()));
        break;
    }
    default:
        break;
    }
    return out;
}

} // namespace

QSettings::Format SettingsStore::jsonFormat() {
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("json"), readJson, writeJson);
    return format;
}

SettingsStore::SettingsStore(const std::filesystem::path& file) {
    const QString name = QString::fromStdString(file.native());
    // QSettings reads an unparsable file as empty and overwrites it on the next write; it would wait for a
    // writer at a FIFO and read a device without end. What is no regular file of a preferences' size goes
    // out of the way (the program starts with the defaults); a damaged file is copied aside first.
    {
        StateFile::Found found = StateFile::Found::absent;
        const auto text = readFile(file, found);
        QSettings::SettingsMap ignored;
        if (found == StateFile::Found::refused)
            StateFile::setAside(file);
        else if (text && !parse(*text, ignored))
            StateFile::keepCopy(file,
                                std::string_view(text->constData(), static_cast<std::size_t>(text->size())));
    }
    // Preferences name the user's folders and files: their folder is theirs alone (QSettings makes the file
    // itself, later), and a file already there is made so too (QSettings keeps the mode of what it replaces).
    {
        std::error_code ignored;
        const std::filesystem::path folder = file.parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
        struct stat info {};
        if (!folder.empty() && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
            info.st_uid == ::geteuid())
            ::chmod(folder.c_str(), 0700);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) {
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
                ::fchmod(fd, 0600);
            ::close(fd);
        }
    }
    settings_ = std::make_unique<QSettings>(name, jsonFormat());
    settings_->setFallbacksEnabled(false);
    // Pending writes land on a later event-loop turn; the last ones must not wait for one at quit.
    if (auto* application = QCoreApplication::instance())
        QObject::connect(application, &QCoreApplication::aboutToQuit, settings_.get(),
                         [settings = settings_.get()] { settings->sync(); });
}

std::optional<PrefValue> SettingsStore::get(std::string_view key) const {
    return prefValue(settings_->value(qstring(key)));
}

MemoryPrefStore SettingsStore::readOnly(const std::filesystem::path& file) {
    MemoryPrefStore store;
    StateFile::Found found = StateFile::Found::absent;
    const auto text = readFile(file, found);
    QSettings::SettingsMap map;
    if (!text || !parse(*text, map)) return store;
    for (auto it = map.begin(); it != map.end(); ++it)
        if (auto value = prefValue(it.value())) store.set(it.key().toStdString(), *value);
    return store;
}

void SettingsStore::set(std::string_view key, const PrefValue& value) {
    const QVariant stored = std::visit(
        [](const auto& v) -> QVariant {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::int64_t>)
                return QVariant(static_cast<qlonglong>(v));
            else if constexpr (std::is_same_v<V, std::string>)
                return QVariant(QString::fromStdString(v));
            else if constexpr (std::is_same_v<V, PrefBytes>)
                return QVariant(
                    QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size())));
            else
                return QVariant(v);
        },
        value.variant());
    settings_->setValue(qstring(key), stored);
}

std::vector<std::string> SettingsStore::keys() const {
    std::vector<std::string> out;
    for (const QString& key : settings_->allKeys())
        out.push_back(key.toStdString());
    return out;
}

void SettingsStore::remove(std::string_view key) {
    settings_->remove(qstring(key));
}

void SettingsStore::sync() {
    settings_->sync();
}

QSettings::Status SettingsStore::status() const {
    return settings_->status();
}

} // namespace oskel
