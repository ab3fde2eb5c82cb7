// Reading the speech model's archive, and the checked uncompressed copy of it kept in the cache folder.
//
// A copy is "VNMODEL1", the archive's size (u64) and CRC-32 (u32), the folder's name (u32 size, bytes), the
// number of files (u32), each file as name size (u32), data size (u64), name, data; then the CRC-32 of all
// that (u32). Numbers are in the machine's order: the copy never leaves the machine that made it.

#include "Speech/ModelFiles.hpp"

#include "Cache/Paths.hpp"
#include "Media/AtomicFile.hpp"
#include "Values/Cancellation.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libdeflate.h>
#include <limits>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace oskel::whisper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view magic = "VNMODEL1";
constexpr std::string_view extension = ".vnmodel";

// A whole file mapped read-only, its pages read in at once (they are all about to be checked).
struct Mapping {
    const std::byte* data = nullptr;
    std::size_t size = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (data) ::munmap(const_cast<std::byte*>(data), size);
    }
};

// Anything but a regular file of at most `largest` bytes is not mapped; a FIFO is never waited on.
std::shared_ptr<Mapping> mapFile(const fs::path& path,
                                 std::uint64_t largest = std::numeric_limits<std::uint64_t>::max()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    auto mapping = std::make_shared<Mapping>();
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) <= largest) {
        void* at = ::mmap(nullptr, std::size_t(info.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (at != MAP_FAILED) {
            mapping->data = static_cast<const std::byte*>(at);
            mapping->size = std::size_t(info.st_size);
        }
    }
    ::close(fd);
    return mapping->data ? mapping : nullptr;
}

std::uint32_t crc32Of(std::span<const std::byte> bytes, std::uint32_t crc = 0) {
    return std::uint32_t(libdeflate_crc32(crc, bytes.data(), bytes.size()));
}

// The archive's identity: its size and CRC-32, which name its copy.
struct Identity {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

std::optional<Identity> identify(const fs::path& archive) {
    const auto mapping = mapFile(archive);
    if (!mapping) return std::nullopt;
    return Identity{mapping->size, crc32Of({mapping->data, mapping->size})};
}

fs::path copyPath(const fs::path& copies, const Identity& identity) {
    char name[40];
    std::snprintf(name, sizeof name, "%08X-%llu", unsigned(identity.crc),
                  static_cast<unsigned long long>(identity.size));
    return copies / (std::string(name) + std::string(extension));
}

// Reads numbers and byte runs from a copy, refusing anything past its end.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
    template <typename Number> std::optional<Number> number() {
        if (bytes_.size() - at_ < sizeof(Number)) return std::nullopt;
        Number n;
        std::memcpy(&n, bytes_.data() + at_, sizeof n);
        at_ += sizeof n;
        return n;
    }
    std::optional<std::span<const std::byte>> run(std::uint64_t size) {
        if (bytes_.size() - at_ < size) return std::nullopt;
        const auto out = bytes_.subspan(at_, std::size_t(size));
        at_ += std::size_t(size);
        return out;
    }
    bool atEnd() const { return at_ == bytes_.size(); }

private:
    std::span<const std::byte> bytes_;
    std::size_t at_ = 0;
};

std::string_view asText(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The copy's files when every check holds: its own CRC-32, the archive it was made from, the folder, and
// every size within the file.
std::optional<std::map<std::string, std::span<const std::byte>>>
readCopy(const Mapping& copy, const Identity& identity, std::string_view folder) {
    if (copy.size < magic.size() + sizeof(std::uint32_t)) return std::nullopt;
    const std::span<const std::byte> body(copy.data, copy.size - sizeof(std::uint32_t));
    std::uint32_t stored;
    std::memcpy(&stored, copy.data + body.size(), sizeof stored);
    if (crc32Of(body) != stored) return std::nullopt;
    Reader in(body);
    const auto head = in.run(magic.size());
    const auto size = in.number<std::uint64_t>();
    const auto crc = in.number<std::uint32_t>();
    const auto folderSize = in.number<std::uint32_t>();
    if (!head || asText(*head) != magic || !size || *size != identity.size || !crc || *crc != identity.crc ||
        !folderSize)
        return std::nullopt;
    const auto folderName = in.run(*folderSize);
    const auto count = in.number<std::uint32_t>();
    if (!folderName || asText(*folderName) != folder || !count) return std::nullopt;
    std::map<std::string, std::span<const std::byte>> files;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto nameSize = in.number<std::uint32_t>();
        const auto dataSize = in.number<std::uint64_t>();
        if (!nameSize || !dataSize) return std::nullopt;
        const auto name = in.run(*nameSize);
        const auto data = in.run(*dataSize);
        if (!name || !data) return std::nullopt;
        files.emplace(std::string(asText(*name)), *data);
    }
    if (!in.atEnd()) return std::nullopt;
    return files;
}

std::map<std::string, std::string> inflate(const fs::path& path, std::string_view folder,
                                           const std::stop_token& stop) {
    std::map<std::string, std::string> files;
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
        archive_read_free(a);
        throw EngineError(EngineError::Case::couldNotStart);
    }
    archive_entry* e = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        std::string name = archive_entry_pathname(e);
        if (!name.starts_with(folder)) continue;
        std::string data(static_cast<std::size_t>(std::max<la_int64_t>(archive_entry_size(e), 0)), '\0');
        std::size_t done = 0;
        while (done < data.size()) {
            if (stop.stop_requested()) {
                archive_read_free(a);
                throw Cancelled{};
            }
            // A few megabytes a read, so a stop is seen within a few milliseconds.
            const std::size_t piece = std::min<std::size_t>(data.size() - done, std::size_t{4} << 20);
            const la_ssize_t n = archive_read_data(a, data.data() + done, piece);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done != data.size()) {
            archive_read_free(a);
            throw EngineError(EngineError::Case::couldNotStart);
        }
        files[name.substr(folder.size())] = std::move(data);
    }
    archive_read_free(a);
    if (status != ARCHIVE_EOF) throw EngineError(EngineError::Case::couldNotStart);
    return files;
}

template <typename Number> std::string bytesOf(Number n) {
    return std::string(reinterpret_cast<const char*>(&n), sizeof n);
}

// Writes the copy in one atomic step and drops copies of other archives. Failing costs the next run only
// the inflating again, so nothing is reported.
void writeCopy(const fs::path& target, const Identity& identity, std::string_view folder,
               const std::map<std::string, std::string>& files, const std::stop_token& stop) {
    std::vector<std::string> heads;
    heads.push_back(std::string(magic) + bytesOf(identity.size) + bytesOf(identity.crc) +
                    bytesOf(std::uint32_t(folder.size())) + std::string(folder) +
                    bytesOf(std::uint32_t(files.size())));
    for (const auto& [name, data] : files)
        heads.push_back(bytesOf(std::uint32_t(name.size())) + bytesOf(std::uint64_t(data.size())) + name);
    std::vector<std::span<const std::byte>> parts;
    auto add = [&parts](std::string_view bytes) { parts.push_back(std::as_bytes(std::span(bytes))); };
    add(heads[0]);
    std::size_t i = 1;
    for (const auto& [name, data] : files) {
        add(heads[i++]);
        add(data);
    }
    std::uint32_t crc = 0;
    for (const auto part : parts)
        crc = crc32Of(part, crc);
    const std::string tail = bytesOf(crc);
    add(tail);
    try {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        writeFileAtomically(target, parts, stop);
        for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
            const auto& path = entry.path();
            if (path != target && path.extension() == extension && !path.filename().string().starts_with("."))
                fs::remove(path, ec);
        }
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
    }
}

} // namespace

ModelFiles ModelFiles::read(const fs::path& archive, std::string_view folder, const fs::path& copies,
                            const std::stop_token& stop) {
    ModelFiles out;
    const auto identity = identify(archive);
    if (!identity) throw EngineError(EngineError::Case::couldNotStart);
    const auto path = copyPath(copies, *identity);
    // A copy holds the archive's files uncompressed, which model weights barely shrink from.
    if (auto copy = mapFile(path, identity->size * 16 + (std::uint64_t{64} << 20))) {
        if (auto files = readCopy(*copy, *identity, folder)) {
            out.files_ = std::move(*files);
            out.storage_ = std::move(copy);
            out.fromCopy_ = true;
            return out;
        }
    }
    auto inflated =
        std::make_shared<const std::map<std::string, std::string>>(inflate(archive, folder, stop));
    writeCopy(path, *identity, folder, *inflated, stop);
    for (const auto& [name, data] : *inflated)
        out.files_.emplace(name, std::as_bytes(std::span(data)));
    out.storage_ = std::move(inflated);
    return out;
}

std::span<const std::byte> ModelFiles::file(const std::string& name) const {
    const auto it = files_.find(name);
    if (it == files_.end()) throw EngineError(EngineError::Case::couldNotStart);
    return it->second;
}

std::string_view ModelFiles::text(const std::string& name) const {
    return asText(file(name));
}

fs::path modelCopies() {
    return Paths::caches() / "SpeechModel";
}

std::int64_t modelCopiesBytes() {
    std::int64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(modelCopies(), ec), end; !ec && it != end; it.increment(ec)) {
        // A link is not ours to count: what it points at may be anywhere.
        std::error_code sizeError;
        if (!it->is_symlink(sizeError) && it->is_regular_file(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError) total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

void removeModelCopies() {
    std::error_code ignored;
    fs::remove_all(modelCopies(), ignored);
}

} // namespace oskel::whisper
