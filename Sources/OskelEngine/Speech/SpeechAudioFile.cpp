/*
 * Writes a recording as a temporary 16 kHz mono 32-bit float WAV file and reads such files back.
 * write and writeUnnamed follow one path: framesFor rejects an over-long sound before any file
 * exists, sweepOnce removes stale leftovers of killed runs, and writeSound streams the header and
 * then the resampled buffers through writeAll. write publishes its file by renaming a hidden
 * partial file; writeUnnamed hands its open descriptor to a Reader. Reader walks the RIFF chunks
 * up to the data chunk, then reads frames in blocks until the data chunk's count is used up.
 */
#include "Speech/SpeechAudioFile.hpp"

#include "Sound/Resample.hpp"
#include "Sound/SampleBound.hpp"
#include "Values/EngineError.hpp"
#include "Values/Uuid.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace oskel::SpeechAudioFile {

namespace fs = std::filesystem;

// The header fields and samples are copied from memory as they are, so the file is valid WAV only
// on a little-endian host.
static_assert(std::endian::native == std::endian::little, "WAV data is little-endian");

namespace {

// 12 bytes of RIFF/WAVE, fmt 8 + 18, fact 8 + 4, then the 8-byte data chunk header: 12 + 26 + 12 +
// 8 = 58.
constexpr std::size_t headerSize = 58; // RIFF, fmt (18 bytes), fact, data
// The RIFF size field holds dataBytes + 50, so maxFrames * 4 plus those 50 bytes must still fit in
// 32 bits.
static_assert(maxFrames * 4 <= 0xFFFF'FFFFull - (headerSize - 8));

// Wraps an errno value so that every file failure here reaches callers as
// std::filesystem::filesystem_error.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Each writer advances the cursor past what it wrote, so header() fills the fields strictly in
// file order.
void put16(std::uint8_t*& p, std::uint16_t v) {
    std::memcpy(p, &v, 2);
    p += 2;
}
void put32(std::uint8_t*& p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
    p += 4;
}
void putTag(std::uint8_t*& p, const char (&tag)[5]) {
    std::memcpy(p, tag, 4);
    p += 4;
}

// For 1 s (16,000 frames): dataBytes 64,000 and RIFF size 64,050.
std::array<std::uint8_t, headerSize> header(std::uint32_t frames) {
    std::array<std::uint8_t, headerSize> h{};
    std::uint8_t* p = h.data();
    const std::uint32_t dataBytes = frames * 4;
    putTag(p, "RIFF");
    put32(p, dataBytes + headerSize - 8);
    putTag(p, "WAVE");
    putTag(p, "fmt ");
    put32(p, 18);
    // Format 3 with one channel at 16 kHz gives a byte rate of sampleRate * 4 and a block align of
    // 4; the trailing 0 is the empty extension size that makes fmt 18 bytes.
    put16(p, 3); // IEEE float
    put16(p, 1);
    put32(p, sampleRate);
    put32(p, sampleRate * 4);
    put16(p, 4);
    put16(p, 32);
    put16(p, 0);
    // The fact chunk repeats the frame count, as WAV expects for formats other than integer PCM.
    putTag(p, "fact");
    put32(p, 4);
    put32(p, frames);
    putTag(p, "data");
    put32(p, dataBytes);
    return h;
}

// write may accept fewer bytes than asked or be interrupted by a signal, so it loops until
// everything is written, retrying on EINTR.
void writeAll(int fd, const void* data, std::size_t size, const fs::path& path) {
    auto bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", path, errno);
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A copy this old was left by a killed run: a live one is read back within moments of being written.
constexpr auto staleAfter = std::chrono::hours(1);

bool ourName(std::string_view name) {
    // A leading dot is accepted only on a partial name: ".vantor-speech-X.wav.part" matches,
    // ".vantor-speech-X.wav" does not.
    if (name.starts_with('.') && name.ends_with(".wav.part")) name.remove_prefix(1);
    return name.starts_with("vantor-speech-") && (name.ends_with(".wav") || name.ends_with(".wav.part"));
}

} // namespace

void sweepStale(const fs::path& folder) {
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    // A folder that can't be listed or iterated ends the sweep quietly; failed unlinks are ignored
    // too.
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        if (!ourName(it->path().filename().native())) continue;
        // lstat does not follow links, so a symbolic link with our name fails S_ISREG and is left
        // alone, as are files owned by another user.
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        std::error_code ignored;
        const auto written = fs::last_write_time(it->path(), ignored);
        if (!ignored && now - written >= staleAfter) ::unlink(it->path().c_str());
    }
}

std::string fileName(const std::string& uuid) {
    return "vantor-speech-" + uuid + ".wav";
}

namespace {

// The header and the resampled samples, one buffer at a time. A sample out of bounds is bounded as the
// cleaning road takes it (one damaged sample of 1e6 would otherwise outweigh the whole recording in the
// recogniser's normalised spectrum), within the stretch of input each buffer reads: no bounded copy of the
// whole recording is made.
void writeSound(int fd, std::span<const float> samples, std::uint64_t frames, const fs::path& path) {
    // Written as !(|x| <= bound) so that NaN, for which every comparison is false, counts as
    // damaged too.
    const bool damaged =
        std::any_of(samples.begin(), samples.end(), [](float x) { return !(std::fabs(x) <= sampleBound); });
    // framesFor has already limited frames to maxFrames, so the narrowing keeps the value.
    const auto h = header(static_cast<std::uint32_t>(frames));
    writeAll(fd, h.data(), h.size(), path);
    std::vector<float> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(frames, framesPerBuffer)));
    std::vector<float> stretch;
    // Output j is centred on input 3j and reaches half the filter to either side.
    constexpr std::size_t reach = Resample::tapCount / 2 + 3;
    for (std::uint64_t done = 0; done < frames;) {
        const auto first = static_cast<std::size_t>(done);
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(frames - done, framesPerBuffer));
        std::span<float> chunk(buffer.data(), count);
        if (!damaged) {
            Resample::toSixteenKilohertz(samples, first, chunk);
        } else {
            // Rounding down to a multiple of 3 keeps from / 3 exact, so output frame `first` sits
            // at index first - from / 3 of the bounded stretch and every buffer lines up with the
            // undamaged path.
            const std::size_t from = 3 * first > reach ? (3 * first - reach) / 3 * 3 : 0;
            const std::size_t to = std::min(samples.size(), 3 * (first + count) + reach);
            stretch.resize(to - from);
            copyBounded(samples.subspan(from, to - from), stretch);
            Resample::toSixteenKilohertz(stretch, first - from / 3, chunk);
        }
        writeAll(fd, chunk.data(), count * sizeof(float), path);
        done += count;
    }
}

void sweepOnce(const fs::path& folder) {
    // What killed runs left behind goes once per process and folder, as the cache does it.
    static std::mutex mutex;
    // Paths are compared as written, so two spellings of the same folder are each swept once.
    static std::set<fs::path> swept;
    std::lock_guard lock(mutex);
    if (swept.insert(folder).second) sweepStale(folder);
}

std::uint64_t framesFor(std::span<const float> input) {
    const std::uint64_t frames = Resample::outputLength(input.size());
    // Thrown before any file is created, so nothing is left to remove.
    if (frames > maxFrames) throw EngineError::couldNotStart();
    return frames;
}

} // namespace

fs::path write(std::span<const float> input) {
    const std::uint64_t frames = framesFor(input);
    const fs::path folder = fs::temp_directory_path();
    sweepOnce(folder);
    const std::string uuid = Uuid::random().string();
    const fs::path target = folder / fileName(uuid);
    // Written beside the target under a hidden name and renamed when complete.
    std::string hidden = fileName(uuid);
    hidden.insert(hidden.begin(), '.');
    hidden.append(".part");
    const fs::path partial = folder / hidden;

    // O_EXCL makes a clash with an existing name fail instead of overwriting it; 0600 keeps the
    // file to this user.
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("open", partial, errno);
    try {
        writeSound(fd, input, frames, partial);
        // The data is flushed before the rename, so the visible name never points at a file whose
        // contents were lost.
        if (::fsync(fd) != 0) fail("fsync", partial, errno);
        const int closed = ::close(fd);
        // Cleared before the result is checked so that the catch block does not close the
        // descriptor a second time.
        fd = -1;
        if (closed != 0) fail("close", partial, errno);
        if (::rename(partial.c_str(), target.c_str()) != 0) fail("rename", target, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(partial.c_str());
        throw;
    }
    return target;
}

Reader writeUnnamed(std::span<const float> input) {
    const std::uint64_t frames = framesFor(input);
    const fs::path folder = fs::temp_directory_path();
    sweepOnce(folder);
    // O_RDWR is needed because the same descriptor is read back by the Reader.
    int fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    fs::path named;
    if (fd < 0) {
        // A file system without unnamed files: a named one, removed as soon as it is open.
        std::string hidden(1, '.');
        hidden += fileName(Uuid::random().string());
        hidden += ".part";
        named = folder / hidden;
        // Between this open and the unlink the file has a name, which is why the name is one
        // sweepStale recognises.
        fd = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) fail("open", named, errno);
        ::unlink(named.c_str());
    }
    // With no name, errors name folder/"vantor-speech-unnamed.wav".
    const fs::path shown = named.empty() ? folder / fileName("unnamed") : named;
    try {
        writeSound(fd, input, frames, shown);
        // writeSound leaves the offset at the end; Reader parses the header from the start.
        if (::lseek(fd, 0, SEEK_SET) != 0) fail("lseek", shown, errno);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return Reader(fd, shown);
}

// MARK: reading

namespace {

// memcpy reads unaligned header bytes; the little-endian assertion makes the native value the
// file's value.
std::uint32_t le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint16_t le16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

} // namespace

Reader::Reader(const fs::path& path) : path_(path) {
    // The "e" mode flag, a glibc extension, opens the file close-on-exec.
    file_ = std::fopen(path.c_str(), "rbe");
    if (!file_) fail("open", path, errno);
    readHeader();
}

Reader::Reader(int fd, const fs::path& shown) : path_(shown) {
    file_ = ::fdopen(fd, "rb");
    // The descriptor is closed even on failure, so the Reader owns it whether or not construction
    // succeeds.
    if (!file_) {
        const int error = errno;
        ::close(fd);
        fail("open", shown, error);
    }
    readHeader();
}

// The source's file pointer is nulled so its destructor does not close the stream now held here.
Reader::Reader(Reader&& other) noexcept
    : path_(std::move(other.path_)), file_(std::exchange(other.file_, nullptr)), frames_(other.frames_),
      remaining_(other.remaining_) {}

void Reader::readHeader() {
    try {
        std::uint8_t riff[12];
        if (std::fread(riff, 1, 12, file_) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
            std::memcmp(riff + 8, "WAVE", 4) != 0)
            throw EngineError::couldNotStart();
        bool formatOK = false;
        for (;;) {
            std::uint8_t chunk[8];
            if (std::fread(chunk, 1, 8, file_) != 8) throw EngineError::couldNotStart();
            const std::uint32_t size = le32(chunk + 4);
            if (std::memcmp(chunk, "fmt ", 4) == 0) {
                std::uint8_t fmt[16];
                if (size < 16 || std::fread(fmt, 1, 16, file_) != 16) throw EngineError::couldNotStart();
                // Offsets 0, 2, 4 and 14 are format, channels, sample rate and bits per sample;
                // the byte rate and block align are not checked.
                formatOK = le16(fmt) == 3 && le16(fmt + 2) == 1 && le32(fmt + 4) == sampleRate &&
                           le16(fmt + 14) == 32;
                // RIFF chunks are padded to an even length, hence the extra byte when size is odd.
                if (std::fseek(file_, static_cast<long>(size - 16 + (size & 1)), SEEK_CUR) != 0)
                    throw EngineError::couldNotStart();
            } else if (std::memcmp(chunk, "data", 4) == 0) {
                // A data chunk ahead of a valid fmt chunk is rejected.
                if (!formatOK) throw EngineError::couldNotStart();
                // Trailing bytes beyond a whole frame are ignored; the count is not checked
                // against the file's real length.
                frames_ = remaining_ = size / 4;
                return;
            } else if (std::fseek(file_, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
                throw EngineError::couldNotStart();
            }
        }
    } catch (...) {
        // A throwing constructor never runs the destructor, so the stream is closed here.
        std::fclose(file_);
        throw;
    }
}

Reader::~Reader() {
    if (file_) std::fclose(file_);
}

std::size_t Reader::read(std::span<float> into) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining_));
    if (wanted == 0) return 0;
    const std::size_t got = std::fread(into.data(), sizeof(float), wanted, file_);
    // fread need not set errno, so EIO stands in when it is zero.
    if (got < wanted && std::ferror(file_)) fail("read", path_, errno ? errno : EIO);
    // A short read without an error is the end of the file: remaining_ drops to 0 and the next
    // read returns 0.
    remaining_ = got < wanted ? 0 : remaining_ - got;
    return got;
}

} // namespace oskel::SpeechAudioFile
