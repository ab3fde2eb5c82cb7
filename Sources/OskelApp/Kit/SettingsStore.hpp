#pragma once

#include "Files/PrefStore.hpp"

#include <QSettings>
#include <filesystem>
#include <memory>

namespace oskel {

// The preferences file (Paths::preferencesFile()) through QSettings, in a JSON format of our own that
// keeps each value's kind: Booleans as true/false, numbers, texts, and bytes as {"$data": "<Base64>"}.
// Writes land on a later event-loop turn (or at sync(), or at quit), through a temporary file under a
// lock file.
// A value of a kind the format never writes (null, an array, bytes that are not Base64) is ignored as its own
// key; the others are read. A file that does not parse reads as empty and is first copied to
// "<name>.unreadable", so the next write does not silently drop what it held; only the newest such copy is
// kept (StateFile::keepCopy). Anything at the path that is no regular
// file of at most largestFile bytes (a FIFO, a device, a link to one, a huge file) is never read: it is moved
// aside under that name and the preferences start empty. A folder that cannot be written loses writes
// silently.
class SettingsStore final : public PrefStore {
public:
    explicit SettingsStore(const std::filesystem::path& file);

    std::optional<PrefValue> get(std::string_view key) const override;
    void set(std::string_view key, const PrefValue& value) override;
    void remove(std::string_view key) override;
    std::vector<std::string> keys() const override;

    // What the file holds now, read once without QSettings: no lock taken, nothing written (an unreadable
    // file is not copied aside), nothing kept open, never blocking. Absent or unreadable reads as empty.
    static MemoryPrefStore readOnly(const std::filesystem::path& file);

    // Writes pending changes now (at quit).
    void sync();
    QSettings::Status status() const;

    // The format, registered once per process.
    static QSettings::Format jsonFormat();
    // Files larger than this are not preferences of ours and read as unreadable.
    static constexpr qint64 largestFile = 16 * 1024 * 1024;

private:
    std::unique_ptr<QSettings> settings_;
};

} // namespace oskel
