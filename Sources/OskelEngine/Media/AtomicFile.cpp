#include "Media/AtomicFile.hpp"

#include "Files/Files.hpp"
#include "Values/Cancellation.hpp"
#include "Values/Uuid.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel {

namespace fs = std::filesystem;

namespace {

std::string saveMessage(const fs::path& target, const std::error_code& code) {
    std::string name = target.filename().string();
    if (name.empty()) name = target.string();
    return "The file \u201c" + name + "\u201d couldn't be saved: " + code.message();
}

void writeAll(int fd, const std::byte* data, std::size_t size, const fs::path& target) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SaveError(target, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The hidden names of files still being written, for removeUnfinishedFiles(); never freed, as a writer may
// still be at work while the process ends.
struct Unfinished {
    std::mutex lock;
    std::set<fs::path> paths;
};
Unfinished& unfinished() {
    static auto* files = new Unfinished;
    return *files;
}
void noteUnfinished(const fs::path& path) {
    const std::lock_guard hold(unfinished().lock);
    unfinished().paths.insert(path);
}
void forgetUnfinished(const fs::path& path) {
    const std::lock_guard hold(unfinished().lock);
    unfinished().paths.erase(path);
}

fs::path hiddenName(const fs::path& folder, const fs::path& target) {
    std::string name = target.filename().string();
    name.resize(std::min<std::size_t>(name.size(), 200)); // room for the rest within a file name's 255 bytes
    return folder / ("." + name + "." + Uuid::random().string() + ".tmp");
}

} // namespace

SaveError::SaveError(const fs::path& target, std::error_code code)
    : fs::filesystem_error(saveMessage(target, code), target, code), message_(saveMessage(target, code)) {}

SaveError::SaveError(const fs::path& target, int error)
    : SaveError(target, std::error_code(error, std::generic_category())) {}

PendingFile::PendingFile(fs::path target, TemporaryName naming, std::optional<mode_t> mode)
    : target_(std::move(target)), mode_(mode) {
    mode_t created = mode ? *mode : 0666;
    folder_ = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        throw SaveError(target_, EISDIR);
    // While written, the file is readable by no one the file it replaces keeps out (it gets that mode
    // anyway).
    if (!mode && ::lstat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        created = existing.st_mode & 0666;

    if (naming == TemporaryName::noneUntilCommit) {
        // An unnamed file needs /proc to be given its name at the end.
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, created);
        if (fd_ >= 0 && ::access("/proc/self/fd", X_OK) == 0) return;
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            throw SaveError(target_, errno);
        }
    }
    named_ = hiddenName(folder_, target_);
    noteUnfinished(named_);
    fd_ = ::open(named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, created);
    if (fd_ < 0) {
        int error = errno;
        forgetUnfinished(named_);
        named_.clear();
        throw SaveError(target_, error);
    }
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) {
        ::unlink(named_.c_str());
        forgetUnfinished(named_);
    }
}

void PendingFile::append(std::span<const std::byte> bytes) {
    constexpr long long slice = 8 << 20;
    writeAll(fd_, bytes.data(), bytes.size(), target_);
    written_ += static_cast<long long>(bytes.size());
    // Only advice: file systems without it simply flush everything in commit().
    while (written_ - flushed_ >= slice) {
        ::sync_file_range(fd_, flushed_, slice, SYNC_FILE_RANGE_WRITE);
        if (flushed_ > waited_)
            ::sync_file_range(fd_, waited_, flushed_ - waited_,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER);
        waited_ = flushed_;
        flushed_ += slice;
    }
}

void PendingFile::commit(Durability durability) {
    const bool onDisk = durability == Durability::onDisk;
    if (onDisk && ::fsync(fd_) != 0) throw SaveError(target_, errno);
    // The rename replaces the name itself: a link there is replaced, not what it points to, so only a file
    // that is really there lends its mode (a link's target could be anyone's file with any mode).
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        throw SaveError(target_, EISDIR);
    if (mode_) {
        if (::fchmod(fd_, *mode_) != 0) throw SaveError(target_, errno);
    } else if (::lstat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        if (::fchmod(fd_, existing.st_mode & 07777) != 0) throw SaveError(target_, errno);
    }
    if (named_.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(fd_);
        for (;;) {
            fs::path name = hiddenName(folder_, target_);
            noteUnfinished(name);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                named_ = std::move(name);
                break;
            }
            forgetUnfinished(name);
            if (errno != EEXIST) throw SaveError(target_, errno);
        }
    }
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) throw SaveError(target_, errno);
    if (::rename(named_.c_str(), target_.c_str()) != 0) throw SaveError(target_, errno);
    forgetUnfinished(named_);
    named_.clear();
    if (!onDisk) return;
    // Make the rename itself durable.
    int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void writeFileAtomically(const fs::path& target, std::span<const std::byte> bytes) {
    const std::span<const std::byte> parts[] = {bytes};
    writeFileAtomically(target, parts);
}

void writeFileAtomically(const fs::path& target, std::span<const std::span<const std::byte>> parts,
                         std::stop_token stop) {
    writeFileAtomically(target, parts, stop, std::nullopt);
}

void writeFileAtomically(const fs::path& target, std::span<const std::span<const std::byte>> parts,
                         std::stop_token stop, std::optional<mode_t> mode, Durability durability) {
    PendingFile file(target, TemporaryName::hidden, mode);
    if (!stop.stop_possible()) {
        for (const auto& part : parts)
            writeAll(file.fd(), part.data(), part.size(), target);
    } else {
        // Each slice is handed to the disk as soon as it is written and waited for one slice later, so no
        // step (the flush in commit() included) waits on more than a slice or two of unwritten data.
        constexpr std::size_t slice = 8 << 20;
        off_t offset = 0, previous = 0;
        std::size_t previousBytes = 0;
        for (const auto& part : parts) {
            for (std::size_t at = 0; at < part.size(); at += slice) {
                checkCancelled(stop);
                const std::size_t n = std::min(slice, part.size() - at);
                writeAll(file.fd(), part.data() + at, n, target);
                // Only advice: file systems without it simply flush everything in commit().
                ::sync_file_range(file.fd(), offset, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
                if (previousBytes > 0 && durability == Durability::onDisk)
                    ::sync_file_range(file.fd(), previous, static_cast<off_t>(previousBytes),
                                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                          SYNC_FILE_RANGE_WAIT_AFTER);
                previous = offset;
                previousBytes = n;
                offset += static_cast<off_t>(n);
            }
        }
        checkCancelled(stop);
    }
    file.commit(durability);
}

void writeFileAtomically(const fs::path& target, std::string_view text) {
    writeFileAtomically(target, std::as_bytes(std::span(text.data(), text.size())));
}

mode_t newFileMode(const fs::path& source) {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) return 0600;
    return 0600 | (info.st_mode & 0066);
}

void makeEmptyFile(const fs::path& path, mode_t mode, const fs::path& target) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw SaveError(target, errno);
    ::close(fd);
}

namespace {

enum class Publish { renaming, linking, copying };

// Errors that mean "this file system cannot do that", as opposed to a real failure.
bool unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Copies the finished file into `candidate`, which must be new. False when the name is taken.
bool copyIntoNewFile(const fs::path& temporary, const fs::path& candidate, const fs::path& target) {
    const int out = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        if (errno == EEXIST) return false;
        throw SaveError(target, errno);
    }
    int error = 0;
    const int in = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) error = errno;
    std::vector<std::byte> buffer(1 << 20);
    while (error == 0) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        try {
            writeAll(out, buffer.data(), static_cast<std::size_t>(n), target);
        } catch (const SaveError& e) {
            error = e.code().value();
        }
    }
    if (in >= 0) ::close(in);
    if (error == 0 && ::fsync(out) != 0) error = errno;
    if (::close(out) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(candidate.c_str()); // never leave half a copy under the final name
        throw SaveError(target, error);
    }
    ::unlink(temporary.c_str());
    return true;
}

} // namespace

HiddenFile::HiddenFile(const fs::path& folder, std::string_view name, std::string_view extension) {
    std::string base(name);
    base.resize(std::min<std::size_t>(base.size(), 180)); // the whole stays within 255 bytes
    path_ = folder / ("." + base + "." + Uuid::random().string() + "." + std::string(extension));
    noteUnfinished(path_);
}

HiddenFile::~HiddenFile() {
    if (!published_) ::unlink(path_.c_str());
    forgetUnfinished(path_);
}

void HiddenFile::published() {
    published_ = true;
    forgetUnfinished(path_);
}

void removeUnfinishedFiles() {
    const std::lock_guard hold(unfinished().lock);
    for (const fs::path& path : unfinished().paths)
        ::unlink(path.c_str());
    unfinished().paths.clear();
}

namespace {

// Puts the finished file at `candidate` unless something holds that name; true when it is taken. `how` moves
// on to linking, then copying, where the file system cannot refuse a replacing rename.
bool takenOrPlaced(const fs::path& temporary, const fs::path& candidate, const fs::path& target,
                   Publish& how) {
    for (;;) {
        switch (how) {
        case Publish::renaming:
            if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
                return false;
            if (errno == EEXIST) return true;
            if (!unsupported(errno)) throw SaveError(target, errno);
            how = Publish::linking;
            continue;
        case Publish::linking:
            if (::link(temporary.c_str(), candidate.c_str()) == 0) {
                ::unlink(temporary.c_str());
                return false;
            }
            if (errno == EEXIST) return true;
            if (!unsupported(errno) && errno != EPERM && errno != EMLINK) throw SaveError(target, errno);
            how = Publish::copying;
            continue;
        case Publish::copying:
            return !copyIntoNewFile(temporary, candidate, target);
        }
    }
}

void syncFolder(const fs::path& folder) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

fs::path publishNewFile(const fs::path& temporary, const fs::path& folder, std::string_view name) {
    const fs::path target = folder / std::string(name);
    Publish how = Publish::renaming;
    // Tries each candidate in turn: "exists" means another entry holds it (now).
    const auto taken = [&](const fs::path& candidate) {
        return takenOrPlaced(temporary, candidate, target, how);
    };
    fs::path published = ExportNaming::uniqueURL(folder, name, taken);
    syncFolder(folder);
    return published;
}

void publishAs(const fs::path& temporary, const fs::path& target) {
    Publish how = Publish::renaming;
    if (takenOrPlaced(temporary, target, target, how)) throw SaveError(target, EEXIST);
    syncFolder(target.has_parent_path() ? target.parent_path() : fs::path("."));
}

} // namespace oskel
