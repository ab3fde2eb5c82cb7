/*
 * Keeps engine output on disk, one file per source identity and engine, in the user's cache
 * folder. identity() ties a source's normalised absolute path, size and modification time to an
 * engine. load() maps the file named by that identity, decodes it against the identity, and checks
 * the expected sample count; on a hit it sets the file's modification time to now. save() encodes
 * a header (on little-endian machines followed by the raw samples), writes it atomically, then
 * prunes by the policy's limits while keeping the new file. The limit reader is the only state
 * shared across calls, guarded by limitMutex.
 */
#include "CleanedSoundStore.hpp"

#include "AtomicFile.hpp"
#include "Paths.hpp"

#include <bit>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel::CleanedSoundStore {

namespace fs = std::filesystem;

namespace {

// The lock covers only copying the reader; maxBytes calls its copy unlocked, so a slow reader
// never holds up setLimitReader.
std::mutex limitMutex;
LimitReader limitReader;

// Seconds and nanoseconds as one double, e.g. {5, 500000000} becomes 5.5.
Date dateOf(const struct timespec& time) {
    return Date::fromUnixSeconds(static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9);
}

// A read-only mapping of a whole file; empty when the file cannot be opened or mapped.
class MappedFile {
public:
    // A non-regular file, an empty file or a failed mapping leaves bytes() empty.
    explicit MappedFile(const fs::path& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat info {};
        // A zero-length file is not mapped, because mmap rejects a length of 0.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            void* address =
                ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            // The mapping stays valid after the descriptor is closed, until munmap in the
            // destructor.
            if (address != MAP_FAILED) {
                data_ = static_cast<const std::byte*>(address);
                size_ = static_cast<std::size_t>(info.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
    }
    // Copying would unmap the same region twice.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const { return {data_, size_}; }

private:
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// Deletes what the policy picks from the current listing under the current byte limit and
// maxFiles; `keeping` names one file exempt from deletion. Removal errors are ignored, so a file
// that is already gone is no failure.
void prune(const std::optional<std::string>& keeping) {
    const auto names = CleanedSoundCachePolicy::namesToDelete(entries(), keeping, maxBytes(),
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

// Spellings of one file such as "./a/../b.wav" and "b.wav", taken from the same working folder,
// normalise to the same absolute path and so to one identity. stat follows links, so a link is
// keyed by its own path but by its target's size and time.
std::optional<std::string> identity(const fs::path& url, CleanupEngine engine) {
    std::error_code error;
    const fs::path absolute = fs::absolute(url, error);
    if (error) return std::nullopt;
    const fs::path standardised = absolute.lexically_normal();
    struct stat info {};
    // A directory or missing path has no identity, so nothing is loaded or saved for it.
    if (::stat(standardised.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return CleanedSoundFile::identity(standardised.native(), static_cast<std::int64_t>(info.st_size),
                                      dateOf(info.st_mtim), engine);
}

// Every failure, including a decode that throws, reads as a miss.
std::optional<Hit> load(const fs::path& url, CleanupEngine engine, std::int64_t sampleCount) {
    try {
        auto id = identity(url, engine);
        if (!id) return std::nullopt;
        const fs::path file = folder() / CleanedSoundFile::fileName(*id);
        std::optional<CleanedSoundFile::Contents> contents;
        {
            MappedFile mapped(file);
            // The decoded contents outlive the mapping, which ends with this block.
            contents = CleanedSoundFile::decode(mapped.bytes(), *id);
        }
        // A sample count that differs, e.g. 480000 cached against 480001 expected, is a miss, but
        // the file stays on disk.
        if (!contents || static_cast<std::int64_t>(contents->samples.size()) != sampleCount)
            return std::nullopt;
        // Only the modification time moves to now; the access time is left as it was, and the
        // listing dates then show the file as just used.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
        return Hit{std::move(contents->samples), std::move(contents->header)};
    } catch (...) {
        return std::nullopt; // e.g. no memory for a damaged file's claimed size
    }
}

// Nothing is written when the source has no identity, and every exception, a failed write
// included, is swallowed.
void save(const CleanedAudio& audio, const fs::path& url, CleanupEngine engine) {
    try {
        auto id = identity(url, engine);
        if (!id) return;
        CleanedSoundFile::Header header{*id, static_cast<std::int64_t>(audio.wet.size()),
                                        audio.audioStartOffset, audio.levels.speechDB, audio.levels.floorDB};
        // Little-endian machines write the samples straight from memory instead of from an encoded copy.
        std::optional<std::vector<std::byte>> bytes;
        if constexpr (std::endian::native == std::endian::little)
            bytes = CleanedSoundFile::encodePrefix(header);
        else
            bytes = CleanedSoundFile::encode(header, audio.wet);
        if (!bytes) return;
        const fs::path base = folder();
        std::error_code error;
        // Creates the cache folder and its parents with default permissions.
        fs::create_directories(base, error);
        if (error) return;
        const std::string name = CleanedSoundFile::fileName(*id);
        if constexpr (std::endian::native == std::endian::little) {
            const std::span<const std::byte> parts[] = {*bytes, std::as_bytes(std::span(audio.wet))};
            // The header and then the samples in native float layout go out as one atomic file.
            writeFileAtomically(base / name, parts);
        } else {
            writeFileAtomically(base / name, *bytes);
        }
        // The encoded copy is freed before the listing and the deletions.
        bytes.reset();
        // Pruning comes after the write, so the new file is counted and kept by its name.
        prune(name);
    } catch (...) {
        // The cache is an optimisation; a failed write leaves it as it was.
    }
}

void remove(const fs::path& url) {
    const fs::path base = folder();
    // Each engine has its own identity for the same source, so each engine's file is removed.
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

// Files are chosen by extension alone; one that vanishes between the listing and stat is skipped.
std::vector<CleanedSoundCachePolicy::Entry> entries() {
    std::vector<CleanedSoundCachePolicy::Entry> result;
    std::error_code error;
    fs::directory_iterator it(folder(), error);
    if (error) return result;
    std::string suffix = ".";
    suffix += CleanedSoundFile::fileExtension;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const fs::path& path = it->path();
        if (path.extension().native() != suffix) continue;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        result.push_back(
            {path.filename().string(), static_cast<std::int64_t>(info.st_size), dateOf(info.st_mtim)});
    }
    return result;
}

// Totals only the listed cache files; otherBytes stays 0.
Usage usage() {
    Usage total;
    for (const auto& entry : entries()) {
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
    // With no reader installed, the policy is given 0, as for an absent preference.
    return CleanedSoundCachePolicy::maxBytes(reader ? reader() : 0);
}

// Swallows every failure, including one thrown by the limit reader.
void trimToLimit() {
    try {
        prune(std::nullopt);
    } catch (...) {
    }
}

// An empty function sends maxBytes back to the value for an absent preference.
void setLimitReader(LimitReader reader) {
    std::lock_guard lock(limitMutex);
    limitReader = std::move(reader);
}

} // namespace oskel::CleanedSoundStore
