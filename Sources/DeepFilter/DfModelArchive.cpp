// The model archive: a gzip-compressed tar whose networks, config.ini and version.txt DfParams::load reads,
// each entry once and within a size bound.

#include "DfNetwork.hpp"
#include "DfNetworkParts.hpp"
#include "logging/Logging.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace oskel::df {

namespace {

using logging::Level;
using parts::debugQuoted;
using parts::logTarget;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The gzip layer, fed to the tar reader as its byte stream. Unlike the tar reader's own gzip
// filter it checks the trailer's CRC and length, so a damaged archive is refused rather than
// yielding damaged networks; the check needs the stream read to its end after the tar's last entry.
class GzipSource {
public:
    explicit GzipSource(int fd) : fd_(fd) {
        if (inflateInit2(&stream_, 15 + 16) != Z_OK) throw DfError("Could not start the gzip decoder");
    }
    ~GzipSource() { inflateEnd(&stream_); }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    static la_ssize_t read(archive* a, void* self, const void** buffer) {
        auto& source = *static_cast<GzipSource*>(self);
        *buffer = source.output_;
        const la_ssize_t n = source.inflateSome(source.output_, sizeof source.output_);
        if (n < 0) archive_set_error(a, EIO, "%s", source.error_.c_str());
        return n;
    }

    // Decompresses what follows the tar's end, so the trailer is checked. Throws DfError.
    void finish() {
        unsigned char scratch[16 * 1024];
        while (!ended_)
            if (inflateSome(scratch, sizeof scratch) < 0) throw DfError(error_);
    }

private:
    // Bytes produced (0 at the end of the stream), or -1 with error_ set.
    la_ssize_t inflateSome(unsigned char* out, std::size_t capacity) {
        if (!error_.empty()) return -1;
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(capacity);
        while (!ended_ && stream_.avail_out == capacity) {
            if (stream_.avail_in == 0) {
                const ssize_t got = ::read(fd_, input_, sizeof input_);
                if (got < 0) return fail(std::strerror(errno));
                if (got == 0) return fail("unexpected end of the gzip stream (truncated archive)");
                stream_.next_in = input_;
                stream_.avail_in = static_cast<uInt>(got);
            }
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END)
                ended_ = true;
            else if (status != Z_OK)
                return fail(std::string("damaged gzip data: ") +
                            (stream_.msg ? stream_.msg : "inflate failed"));
        }
        return static_cast<la_ssize_t>(capacity - stream_.avail_out);
    }

    la_ssize_t fail(std::string message) {
        error_ = std::move(message);
        return -1;
    }

    int fd_;
    z_stream stream_{};
    bool ended_ = false;
    std::string error_;
    unsigned char input_[64 * 1024];
    unsigned char output_[64 * 1024];
};

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

std::string archiveError(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// Reads the current entry's data into `into` (which must be empty), once, straight from the reader.
// Refuses an entry over maxModelEntryBytes before reading it when its header gives its size, and as soon
// as it grows past the bound otherwise, so a small archive that inflates to gigabytes costs neither the
// memory nor the time. Throws DfError with the reader's error.
void readEntry(archive* a, archive_entry* entry, std::vector<std::byte>& into) {
    const auto tooLarge = [] {
        return DfError("the entry is larger than " + std::to_string(maxModelEntryBytes >> 20) + " MB");
    };
    if (archive_entry_size_is_set(entry)) {
        const la_int64_t size = archive_entry_size(entry);
        if (size > static_cast<la_int64_t>(maxModelEntryBytes)) throw tooLarge();
        if (size > 0) into.resize(static_cast<std::size_t>(size)); // the one buffer, of the exact size
    }
    std::size_t filled = 0;
    for (;;) {
        la_ssize_t n = 0;
        if (filled < into.size()) {
            n = archive_read_data(a, into.data() + filled, into.size() - filled);
        } else {
            // Full (or no size given): a small read tells the end from more data before anything grows.
            std::byte probe[4096];
            n = archive_read_data(a, probe, sizeof probe);
            if (n > 0) {
                into.resize(filled);
                into.insert(into.end(), probe, probe + n);
                into.resize(std::min(std::max(into.size() * 2, sizeof probe), maxModelEntryBytes + 1));
                filled += static_cast<std::size_t>(n);
                if (filled > maxModelEntryBytes) throw tooLarge();
                continue;
            }
        }
        if (n < 0) throw DfError(archiveError(a));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        if (filled > maxModelEntryBytes) throw tooLarge();
    }
    into.resize(filled);
}

std::string entryName(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty()) return {};
    const auto slash = path.rfind('/');
    // A folder entry ("tmp/export/") keeps its trailing slash out of the match: it names no file.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace

DfParams DfParams::load(const std::filesystem::path& path) {
    FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw DfError::withContext("Could not open model tar file.", std::strerror(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        throw DfError::withContext("Could not open model tar file.", std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        throw DfError::withContext("Could not open model tar file.", std::strerror(EISDIR));

    auto source = std::make_unique<GzipSource>(file.fd);
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    if (!reader) throw DfError("Could not extract models from tar file.");
    archive_read_support_format_tar(reader.get());
    if (archive_read_open(reader.get(), source.get(), nullptr, GzipSource::read, nullptr) != ARCHIVE_OK)
        throw DfError::withContext("Could not extract models from tar file.", archiveError(reader.get()));

    DfParams params;
    std::set<std::string, std::less<>> seen; // names of the entries taken, each allowed once
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN)
            throw DfError::withContext("Could not open model tar entry.", archiveError(reader.get()));
        const char* rawPath = archive_entry_pathname(entry);
        const std::string path = rawPath ? rawPath : "";
        const std::string name = entryName(path);
        const bool known = name == "enc.onnx" || name == "erb_dec.onnx" || name == "df_dec.onnx" ||
                           name == "config.ini" || name == "version.txt";
        // A second copy would be appended to (or replace) the first: which one is the model is anyone's
        // guess.
        if (known && !seen.insert(name).second)
            throw DfError("Duplicate model tar entry " + debugQuoted(path));
        auto readNetwork = [&](std::vector<std::byte>& into) {
            try {
                readEntry(reader.get(), entry, into);
            } catch (const DfError& error) {
                throw DfError::withContext("Could not read model tar entry " + debugQuoted(path),
                                           error.what());
            }
        };
        if (name == "enc.onnx") {
            readNetwork(params.enc);
        } else if (name == "erb_dec.onnx") {
            readNetwork(params.erbDec);
        } else if (name == "df_dec.onnx") {
            readNetwork(params.dfDec);
        } else if (name == "config.ini") {
            try {
                std::vector<std::byte> bytes;
                readEntry(reader.get(), entry, bytes);
                params.config =
                    parseIni(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            } catch (const DfError& error) {
                throw DfError::withContext("Could not load config from tar file.", error.what());
            }
        } else if (name == "version.txt") {
            std::vector<std::byte> bytes;
            try {
                readEntry(reader.get(), entry, bytes);
            } catch (const DfError& error) {
                throw DfError::withContext("Could not read version.txt", error.what());
            }
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (auto problem = utf8Error(text))
                throw DfError::withContext("Could not read version.txt", *problem);
            DF_LOG(Level::info, logTarget, "Loading model with id: " + std::string(text));
        } else {
            DF_LOG(Level::warn, logTarget, "Found non-matching item in model tar file: " + debugQuoted(path));
        }
    }
    try {
        source->finish();
    } catch (const DfError& error) {
        throw DfError::withContext("Could not open model tar entry.", error.what());
    }
    return params;
}

} // namespace oskel::df
