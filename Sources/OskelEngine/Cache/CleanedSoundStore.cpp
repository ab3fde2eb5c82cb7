#include "Cache/CleanedSoundStore.hpp"

#include "Cache/Paths.hpp"
#include "Media/AtomicFile.hpp"
#include "Values/Cancellation.hpp"

#include <bit>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel::CleanedSoundStore {

namespace fs = std::filesystem;

namespace {

std::mutex limitMutex;
LimitReader limitReader;

Date dateOf(const struct timespec& time) {
    return Date::fromUnixSeconds(static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9);
}

// A read-only mapping of a whole regular file; empty when the file cannot be opened or mapped. Anything
// else at the path (a FIFO, a device, a link) is never opened: checked first, then opened without
// blocking and checked again on the open file, so a swap between the two cannot block the reader.
class MappedFile {
public:
    explicit MappedFile(const fs::path& path) {
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return;
        exists_ = true;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
        if (fd < 0) return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == named.st_dev &&
            info.st_ino == named.st_ino) {
            device_ = info.st_dev;
            inode_ = info.st_ino;
            if (info.st_size > 0) {
                void* address =
                    ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
                if (address != MAP_FAILED) {
                    data_ = static_cast<const std::byte*>(address);
                    size_ = static_cast<std::size_t>(info.st_size);
                }
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // A regular file was found at the path.
    bool exists() const { return exists_; }
    std::span<const std::byte> bytes() const { return {data_, size_}; }

    // Removes the file if the path still names the one that was opened (a save may have replaced it).
    void removeIfUnchanged(const fs::path& path) const {
        struct stat now {};
        if (inode_ != 0 && ::lstat(path.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
            ::unlink(path.c_str());
    }

private:
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    bool exists_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// A save's temporary file ('.' + cache file name + '.' + unique id + ".tmp") that a crash or a kill
// left behind.
bool isTemporaryName(std::string_view name) {
    std::string middle = ".";
    middle += CleanedSoundFile::fileExtension;
    middle += '.';
    return name.size() > 1 && name.front() == '.' && name.ends_with(".tmp") &&
           name.find(middle) != std::string_view::npos;
}

// A temporary file this old is no save in progress, whichever Vantor started it: writing even hours of
// sound takes seconds.
constexpr double staleTemporarySeconds = 3600;

struct Listing {
    std::vector<CleanedSoundCachePolicy::Entry> entries;
    std::int64_t temporaryBytes = 0; // saves still in progress, possibly by another Vantor
    int temporaryFiles = 0;
};

// Lists the cache files and, on the way, removes stale temporary files and totals the others.
Listing list() {
    Listing result;
    std::error_code error;
    fs::directory_iterator it(folder(), error);
    if (error) return result;
    std::string suffix = ".";
    suffix += CleanedSoundFile::fileExtension;
    const double now = Date::now().unixSeconds();
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const fs::path& path = it->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const std::string name = path.filename().string();
        if (isTemporaryName(name)) {
            if (now - dateOf(info.st_mtim).unixSeconds() > staleTemporarySeconds) {
                ::unlink(path.c_str());
            } else {
                result.temporaryBytes += static_cast<std::int64_t>(info.st_size);
                ++result.temporaryFiles;
            }
            continue;
        }
        if (path.extension().native() != suffix) continue;
        result.entries.push_back({name, static_cast<std::int64_t>(info.st_size), dateOf(info.st_mtim)});
    }
    return result;
}

constexpr mode_t privateFileMode = 0600;

// The cache folder and the Cleaned folder in it, made 0700 (and made so when an earlier version made them
// open to others); false when they cannot be had.
bool makePrivateFolders(const fs::path& base) {
    std::error_code error;
    fs::create_directories(base, error);
    if (error) return false;
    for (const fs::path& made : {base.parent_path(), base}) {
        struct stat info {};
        if (::lstat(made.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
        if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::chmod(made.c_str(), 0700);
    }
    return true;
}

// The first use of a cache folder in this process clears what crashed saves left in it.
void sweepOnce() {
    static std::mutex mutex;
    static std::set<fs::path> swept;
    const fs::path base = folder();
    {
        std::lock_guard lock(mutex);
        if (!swept.insert(base).second) return;
    }
    list();
}

void prune(const std::optional<std::string>& keeping) {
    const Listing listing = list();
    // Saves in progress take their room from the limit but are not this prune's to delete.
    const auto names = CleanedSoundCachePolicy::namesToDelete(
        listing.entries, keeping, std::max<std::int64_t>(maxBytes() - listing.temporaryBytes, 0),
        CleanedSoundCachePolicy::maxFiles);
    const fs::path base = folder();
    for (const auto& name : names) {
        std::error_code ignored;
        fs::remove(base / name, ignored);
    }
}

} // namespace

fs::path folder() {
    return Paths::cacheHome() / relativeFolder;
}

namespace {

std::optional<fs::path> standardised(const fs::path& url) {
    std::error_code error;
    const fs::path absolute = fs::absolute(url, error);
    if (error) return std::nullopt;
    return absolute.lexically_normal();
}

std::string identityOf(const fs::path& standardisedPath, const SourceStamp& stamp, CleanupEngine engine) {
    const struct timespec modified {
        static_cast<time_t>(stamp.modifiedNs / 1'000'000'000),
            static_cast<long>(stamp.modifiedNs % 1'000'000'000)
    };
    return CleanedSoundFile::identity(standardisedPath.native(), stamp.size, dateOf(modified),
                                      CleanedSoundFile::SourceStamp{stamp.inode, stamp.changedNs}, engine);
}

// The file at the path now, followed through links as the loader opens it.
std::optional<SourceStamp> stampNow(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return SourceStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                       static_cast<std::int64_t>(info.st_size),
                       static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                       static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// The identity to use: the one of the file as read, and none when the path now names another file or
// another state of it.
std::optional<std::string> checkedIdentity(const fs::path& url, CleanupEngine engine,
                                           const std::optional<SourceStamp>& read) {
    if (!read) return identity(url, engine);
    const auto path = standardised(url);
    if (!path) return std::nullopt;
    const auto now = stampNow(*path);
    if (!now || *now != *read) return std::nullopt;
    return identityOf(*path, *read, engine);
}

} // namespace

std::optional<std::string> identity(const fs::path& url, CleanupEngine engine) {
    const auto path = standardised(url);
    if (!path) return std::nullopt;
    const auto stamp = stampNow(*path);
    if (!stamp) return std::nullopt;
    return identityOf(*path, *stamp, engine);
}

std::optional<std::string> identity(const fs::path& url, CleanupEngine engine, const SourceStamp& read) {
    const auto path = standardised(url);
    if (!path) return std::nullopt;
    return identityOf(*path, read, engine);
}

std::optional<Hit> load(const fs::path& url, CleanupEngine engine, std::int64_t sampleCount,
                        std::stop_token stop, const std::optional<SourceStamp>& read) {
    try {
        sweepOnce();
        auto id = checkedIdentity(url, engine, read);
        if (!id) return std::nullopt;
        const fs::path file = folder() / CleanedSoundFile::fileName(*id);
        std::optional<CleanedSoundFile::Contents> contents;
        {
            MappedFile mapped(file);
            if (!mapped.exists()) return std::nullopt;
            contents = CleanedSoundFile::decode(mapped.bytes(), *id, stop);
            // Damaged, of an older format, or holding non-finite samples: it would never be used again.
            if (!contents) {
                mapped.removeIfUnchanged(file);
                return std::nullopt;
            }
        }
        if (static_cast<std::int64_t>(contents->samples.size()) != sampleCount) return std::nullopt;
        const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return Hit{makeSamples(std::move(contents->samples)), std::move(contents->header)};
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        return std::nullopt; // e.g. no memory for a damaged file's claimed size
    }
}

void save(const CleanedAudio& audio, const fs::path& url, CleanupEngine engine, std::stop_token stop,
          const std::optional<SourceStamp>& read) {
    try {
        auto id = checkedIdentity(url, engine, read);
        if (!id) return;
        const std::span<const float> wet = sampleSpan(audio.wet);
        CleanedSoundFile::Header header{*id, static_cast<std::int64_t>(wet.size()), audio.audioStartOffset,
                                        audio.levels.speechDB, audio.levels.floorDB};
        // Little-endian machines write the samples straight from memory instead of from an encoded copy.
        std::optional<std::vector<std::byte>> bytes;
        if constexpr (std::endian::native == std::endian::little)
            bytes = CleanedSoundFile::encodePrefix(header, wet, stop);
        else
            bytes = CleanedSoundFile::encode(header, wet, stop);
        if (!bytes) return;
        const fs::path base = folder();
        if (!makePrivateFolders(base)) return;
        const std::string name = CleanedSoundFile::fileName(*id);
        // Cleaned voices are the user's own: readable by nobody else. The save does not wait for the disk: a
        // file lost or torn by a crash fails its checks when read and is cleaned again, and many command-line
        // runs saving at once would otherwise take turns at the disk.
        if constexpr (std::endian::native == std::endian::little) {
            const std::span<const std::byte> parts[] = {*bytes, std::as_bytes(wet)};
            writeFileAtomically(base / name, parts, stop, privateFileMode, Durability::inKernel);
        } else {
            const std::span<const std::byte> parts[] = {*bytes};
            writeFileAtomically(base / name, parts, stop, privateFileMode, Durability::inKernel);
        }
        bytes.reset();
        prune(name);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        // The cache is an optimisation; a failed write leaves it as it was.
    }
}

void remove(const fs::path& url) {
    const fs::path base = folder();
    for (CleanupEngine engine : allCases<CleanupEngine>()) {
        if (auto id = identity(url, engine)) {
            std::error_code ignored;
            fs::remove(base / CleanedSoundFile::fileName(*id), ignored);
        }
    }
}

void removeAll() {
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
}

std::vector<CleanedSoundCachePolicy::Entry> entries() {
    return list().entries;
}

Usage usage() {
    const Listing listing = list();
    Usage total{listing.temporaryBytes, listing.temporaryFiles};
    for (const auto& entry : listing.entries) {
        total.bytes += entry.bytes;
        ++total.files;
    }
    return total;
}

std::int64_t maxBytes() {
    LimitReader reader;
    {
        std::lock_guard lock(limitMutex);
        reader = limitReader;
    }
    return CleanedSoundCachePolicy::maxBytes(reader ? reader() : 0);
}

void trimToLimit() {
    try {
        prune(std::nullopt);
    } catch (...) {
    }
}

void setLimitReader(LimitReader reader) {
    std::lock_guard lock(limitMutex);
    limitReader = std::move(reader);
}

} // namespace oskel::CleanedSoundStore
