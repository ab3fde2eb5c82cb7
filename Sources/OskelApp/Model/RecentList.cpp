// The Recent list: the model's `sessions`, mirrored in "sessions.json" of the data folder.

#include "Cache/CleanedSoundStore.hpp"
#include "Files/Bookmark.hpp"
#include "Kit/AppArgs.hpp"
#include "Kit/Expected.hpp"
#include "Kit/Jobs.hpp"
#include "Kit/SettingsStore.hpp"
#include "Media/AtomicFile.hpp"
#include "Media/StateFile.hpp"
#include "Model/LegacyDataMigration.hpp"
#include "Model/OskelModel.hpp"
#include "Speech/ModelFiles.hpp"

#include <algorithm>
#include <iterator>

namespace oskel {

namespace fs = std::filesystem;

namespace {

constexpr const char* unreadableMessage =
    "Saved sessions could not be read. Your recordings have not been changed.";
constexpr const char* rememberFailedMessage =
    "The recording is ready, but its session settings could not be saved.";
constexpr const char* removeFailedMessage =
    "The Recent list could not be saved. Your recordings have not been changed.";
constexpr const char* unavailableMessage =
    "That recording has moved or is unavailable. Choose it again to reconnect it.";

// Fifty entries take some tens of kilobytes; a file far beyond that is no list of ours.
constexpr std::size_t largestList = 16 * 1024 * 1024;

// Absolute, with "." and ".." resolved; symbolic links are left as they are.
fs::path standardized(const fs::path& path) {
    return fs::absolute(path).lexically_normal();
}

} // namespace

fs::path OskelModel::sessionsFile() const {
    return storage_.applicationSupport / "sessions.json";
}

fs::path OskelModel::sessionsBackupFile() const {
    return storage_.applicationSupport / "sessions.json.previous";
}

void OskelModel::readSessions() {
    if (storage_.applicationSupport.empty()) return;
    const fs::path file = sessionsFile();
    const StateFile::Contents contents = StateFile::read(file, largestList);
    if (contents.found == StateFile::Found::absent) return;
    if (contents.found == StateFile::Found::refused) {
        // Not a list of ours (a FIFO, a device, a huge file): out of the way, kept for the user, and read
        // as a file that cannot be read at all, without a message.
        StateFile::setAside(file);
        return;
    }
    try {
        std::size_t skipped = 0;
        auto list = SavedSession::decodeEach(contents.bytes, skipped);
        setSessions(std::move(list));
        if (skipped > 0) {
            // The next save writes over the file: what could not be read is kept aside first.
            StateFile::keepCopy(file, contents.bytes);
            showError(unreadableMessage);
        }
    } catch (...) {
        StateFile::keepCopy(file, contents.bytes);
        showError(unreadableMessage);
    }
}

void OskelModel::saveSessions() {
    // A model without a folder of its own (tests of other behaviour) keeps the list in memory only.
    if (storage_.applicationSupport.empty()) return;
    // The list names the user's recordings: a folder and files of theirs alone.
    fs::create_directories(storage_.applicationSupport);
    std::error_code ignored;
    fs::permissions(storage_.applicationSupport, fs::perms::owner_all, ignored);
    if (fs::exists(sessionsFile())) {
        if (fs::exists(fs::symlink_status(sessionsBackupFile()))) fs::remove(sessionsBackupFile());
        fs::copy_file(sessionsFile(), sessionsBackupFile());
        fs::permissions(sessionsBackupFile(), fs::perms::owner_read | fs::perms::owner_write, ignored);
    }
    const std::string text = SavedSession::encodeList(sessions_);
    const std::span<const std::byte> parts[] = {std::as_bytes(std::span(text.data(), text.size()))};
    writeFileAtomically(sessionsFile(), parts, {}, 0600);
}

void OskelModel::rememberSession(const fs::path& file, const SoundSettings& settings) {
    if (AppArgs::capturing()) return;
    std::vector<std::uint8_t> bookmark;
    try {
        bookmark = Bookmark::make(file);
    } catch (...) {
        showError(rememberFailedMessage);
        return;
    }
    const fs::path wanted = standardized(file);
    auto list = sessions_;
    std::erase_if(list, [&](const SavedSession& entry) {
        const auto resolved = Bookmark::resolve(entry.bookmark);
        return resolved && standardized(*resolved) == wanted;
    });
    list.insert(list.begin(), SavedSession::make(std::move(bookmark), file.filename().string(), settings));
    if (list.size() > sessionLimit) list.resize(sessionLimit);
    setSessions(std::move(list));
    try {
        saveSessions();
    } catch (...) {
        showError(rememberFailedMessage);
    }
}

void OskelModel::removeSessions(const std::set<Uuid>& ids) {
    removeSessions(ids, false, {});
}

void OskelModel::removeSessions(const std::set<Uuid>& ids, bool everything, std::function<void()> filesGone) {
    if (AppArgs::capturing()) {
        if (filesGone) filesGone();
        return;
    }
    // An entry that no longer resolves leaves its cache files to the cache's own limit.
    std::vector<fs::path> removed;
    for (const auto& entry : sessions_) {
        if (!ids.contains(entry.id)) continue;
        if (auto resolved = Bookmark::resolve(entry.bookmark)) removed.push_back(std::move(*resolved));
    }
    // The list changes at once; the files go on a utility job, as deleting gigabytes of cached sound can
    // take the disk a while.
    auto list = sessions_;
    std::erase_if(list, [&](const SavedSession& entry) { return ids.contains(entry.id); });
    setSessions(std::move(list));
    try {
        saveSessions();
    } catch (...) {
        showError(removeFailedMessage);
    }
    runJob(
        Jobs::utility(), this,
        [removed = std::move(removed), everything](std::stop_token) {
            for (const auto& file : removed)
                CleanedSoundStore::remove(file);
            if (!everything) return;
            CleanedSoundStore::removeAll();
            // The speech model's unpacked copy is cached data the Storage page counts, so it goes too.
            whisper::removeModelCopies();
        },
        [filesGone = std::move(filesGone)](Expected<void>) {
            if (filesGone) filesGone();
        });
}

void OskelModel::clearSessions(std::function<void()> filesGone) {
    std::set<Uuid> all;
    for (const auto& entry : sessions_)
        all.insert(entry.id);
    removeSessions(all, true, std::move(filesGone));
}

void OskelModel::openSession(const SavedSession& session, bool quietly) {
    const auto resolved = Bookmark::resolve(session.bookmark);
    std::error_code error;
    if (resolved && fs::exists(*resolved, error)) {
        setSound(session.settings);
        if (openFile) openFile(*resolved);
        return;
    }
    if (!quietly) showError(unavailableMessage);
}

void OskelModel::reopenLastRecordingIfAsked() {
    if (reopensLastRecording_ && phase_.kind == Phase::Kind::empty && !isExporting_ && !sessions_.empty())
        openSession(sessions_.front(), true);
}

void OskelModel::prepareMigration() {
    if (AppArgs::capturing() || !storage_.defaults) return;
    try {
        // Only read: opening it as a store of its own would make its folder (and copy a damaged file aside).
        const MemoryPrefStore earlier = SettingsStore::readOnly(storage_.earlierPreferences);
        LegacyDataMigration::run(*storage_.defaults, earlier, storage_.applicationSupport.parent_path());
    } catch (...) {
        showError(failureMessage(std::current_exception()));
        return;
    }
    readSessions();
}

} // namespace oskel
