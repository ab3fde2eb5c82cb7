#include "DfNetwork.hpp"

#include "NetRuntime.hpp"
#include "logging/Logging.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace oskel::df {

namespace {

constexpr const char* logTarget = "df::network";

using logging::Level;

std::string_view trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Unescapes text up to an unescaped quote (when quote is set) or the end. Returns the position after
// the consumed text; throws on a missing closing quote.
std::size_t unescape(std::string_view text, std::size_t pos, char quote, std::string& out,
                     std::size_t lineNumber) {
    while (pos < text.size()) {
        const char c = text[pos];
        if (quote && c == quote) return pos + 1;
        if (c != '\\' || pos + 1 >= text.size()) {
            out += c;
            ++pos;
            continue;
        }
        const char e = text[pos + 1];
        pos += 2;
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '0':
            out += '\0';
            break;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'x': {
            std::uint32_t code = 0;
            std::size_t digits = 0;
            while (digits < 4 && pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) {
                const char h = text[pos];
                code = code * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                ++pos;
                ++digits;
            }
            if (digits != 4)
                throw DfError("Parsing error at line " + std::to_string(lineNumber) + ": bad \\x escape");
            appendUtf8(out, code);
            break;
        }
        default:
            out += e;
            break; // \\ \" \' \; \# \= \: and anything else stand for themselves
        }
    }
    if (quote)
        throw DfError("Parsing error at line " + std::to_string(lineNumber) + ": missing closing quote");
    return pos;
}

std::string parseValue(std::string_view raw, std::size_t lineNumber) {
    std::string out;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
        const std::size_t end = unescape(raw, 1, raw.front(), out, lineNumber);
        if (!trim(raw.substr(end)).empty())
            throw DfError("Parsing error at line " + std::to_string(lineNumber) +
                          ": text after a quoted value");
        return out;
    }
    unescape(raw, 0, 0, out, lineNumber);
    return out;
}

// Position of the first '=' that is not escaped, or npos.
std::size_t findEquals(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\')
            ++i;
        else if (line[i] == '=')
            return i;
    }
    return std::string_view::npos;
}

} // namespace

std::optional<std::string> utf8Error(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = bytes[i];
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        if (c < 0x80)
            length = 1;
        else if ((c & 0xE0) == 0xC0)
            length = 2, minimum = 0x80;
        else if ((c & 0xF0) == 0xE0)
            length = 3, minimum = 0x800;
        else if ((c & 0xF8) == 0xF0)
            length = 4, minimum = 0x10000;
        bool valid = length > 0 && i + length <= text.size();
        std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if (valid && length > 1 && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            valid = false;
        if (!valid) return "invalid utf-8 sequence from index " + std::to_string(i);
        i += length;
    }
    return std::nullopt;
}

namespace {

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

std::string debugQuoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out;
    for (std::size_t i = 0; i < shape.size(); ++i)
        out += (i ? ", " : "") + std::to_string(shape[i]);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Configuration and archive

const IniDocument::Section* IniDocument::section(std::string_view name) const {
    auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : &it->second;
}

IniDocument parseIni(std::string_view text) {
    IniDocument document;
    IniDocument::Section* current = nullptr;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        ++lineNumber;
        line = trim(line);
        if (lineNumber == 1 && line.starts_with("\xEF\xBB\xBF")) line = trim(line.substr(3));
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            if (close == std::string_view::npos)
                throw DfError("Parsing error at line " + std::to_string(lineNumber) + ": missing ']'");
            current = &document.addSection(std::string(trim(line.substr(1, close - 1))));
            continue;
        }
        const auto equals = findEquals(line);
        if (equals == std::string_view::npos)
            throw DfError("Parsing error at line " + std::to_string(lineNumber) + ": expecting '='");
        std::string key;
        unescape(trim(line.substr(0, equals)), 0, 0, key, lineNumber);
        std::string value = parseValue(trim(line.substr(equals + 1)), lineNumber);
        if (!current) current = &document.addSection("");
        (*current)[key] = std::move(value);
    }
    return document;
}

std::size_t parseUnsigned(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.front() == '-' || error != std::errc() ||
        end != digits.data() + digits.size())
        throw DfError("invalid unsigned integer " + debugQuoted(text));
    return value;
}

float parseFloat(std::string_view text) {
    std::string_view number = text;
    if (number.starts_with('+')) number.remove_prefix(1);
    float value = 0.0f;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
    if (number.empty() || error != std::errc() || end != number.data() + number.size())
        throw DfError("invalid float literal " + debugQuoted(text));
    return value;
}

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

// ---------------------------------------------------------------------------------------------
// Networks

std::size_t reduceMask(std::span<const float> mask, std::size_t channels, std::size_t bands,
                       MaskReduction reduction, std::span<float> out) {
    if (reduction == MaskReduction::none) {
        std::copy_n(mask.begin(), channels * bands, out.begin());
        return channels;
    }
    for (std::size_t b = 0; b < bands; ++b) {
        float value = mask[b];
        for (std::size_t c = 1; c < channels; ++c)
            value = reduction == MaskReduction::max ? std::max(value, mask[c * bands + b])
                                                    : value + mask[c * bands + b];
        out[b] = reduction == MaskReduction::max ? value : value * (1.0f / static_cast<float>(channels));
    }
    return 1;
}

void DfNets::encodeBlock(std::size_t first, std::size_t n, std::span<const float> featErb,
                         std::span<const float> featSpec, std::span<float> lsnr) {
    if (first != 0 || n != 1) throw DfError("These networks take one frame per call");
    lsnr[0] = encode(featErb, featSpec);
}

std::size_t DfNets::decodeErbBlock(std::span<const std::size_t> frames, std::span<float> gains) {
    if (frames.empty()) return 0;
    if (frames.size() != 1 || frames[0] != 0) throw DfError("These networks take one frame per call");
    const auto mask = decodeErb();
    std::copy(mask.begin(), mask.end(), gains.begin());
    return mask.size();
}

void DfNets::decodeDfBlock(std::span<const std::size_t> frames, std::span<float> coefs) {
    if (frames.empty()) return;
    if (frames.size() != 1 || frames[0] != 0) throw DfError("These networks take one frame per call");
    const auto out = decodeDf();
    std::copy(out.begin(), out.end(), coefs.begin());
}

namespace {

// Where the frames of a block tensor lie: frame t's value (o, i) sits at (o * frames + t) * inner + i.
// One frame on its own is the outer x inner values in that order.
struct FrameLayout {
    std::size_t outer = 1;
    std::size_t inner = 0;
    std::size_t frames = 1;

    std::size_t perFrame() const { return outer * inner; }
    bool operator==(const FrameLayout&) const = default;

    static FrameLayout of(const net::TensorInfo& info, std::size_t blockFrames, const std::string& what) {
        FrameLayout layout;
        if (info.timeAxis < 0) {
            // Without a frame axis only a one-frame block is unambiguous.
            if (blockFrames != 1) throw DfError(what + " has no frame axis");
            layout.inner = info.elementCount();
            return layout;
        }
        const auto axis = static_cast<std::size_t>(info.timeAxis);
        if (axis >= info.shape.size() || info.shape[axis] != static_cast<std::int64_t>(blockFrames))
            throw DfError(what + " does not hold " + std::to_string(blockFrames) + " frames");
        layout.inner = 1;
        for (std::size_t d = 0; d < info.shape.size(); ++d) {
            const auto extent = static_cast<std::size_t>(std::max<std::int64_t>(info.shape[d], 0));
            if (d < axis) layout.outer *= extent;
            if (d > axis) layout.inner *= extent;
        }
        layout.frames = blockFrames;
        return layout;
    }

    void put(float* block, std::size_t t, const float* frame) const {
        for (std::size_t o = 0; o < outer; ++o)
            std::copy_n(frame + o * inner, inner, block + (o * frames + t) * inner);
    }
    void get(const float* block, std::size_t t, float* frame) const {
        for (std::size_t o = 0; o < outer; ++o)
            std::copy_n(block + (o * frames + t) * inner, inner, frame + o * inner);
    }
};

// Frame from of one block tensor into frame to of another holding the same values per frame.
void copyFrame(const FrameLayout& fromLayout, const float* from, std::size_t fromFrame,
               const FrameLayout& toLayout, float* to, std::size_t toFrame) {
    if (fromLayout.inner == toLayout.inner) {
        for (std::size_t o = 0; o < fromLayout.outer; ++o)
            std::copy_n(from + (o * fromLayout.frames + fromFrame) * fromLayout.inner, fromLayout.inner,
                        to + (o * toLayout.frames + toFrame) * toLayout.inner);
        return;
    }
    for (std::size_t k = 0; k < fromLayout.perFrame(); ++k)
        to[((k / toLayout.inner) * toLayout.frames + toFrame) * toLayout.inner + k % toLayout.inner] =
            from[((k / fromLayout.inner) * fromLayout.frames + fromFrame) * fromLayout.inner +
                 k % fromLayout.inner];
}

struct Stage {
    std::shared_ptr<const net::Network> network;
    std::unique_ptr<net::State> state;
    std::size_t blockFrames;
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    std::vector<FrameLayout> inputLayouts;
    std::vector<FrameLayout> outputLayouts;
    std::vector<std::span<float>> outputSpans;
    std::vector<std::span<const float>> inputSpans;

    Stage(std::span<const std::byte> bytes, const std::string& label, std::size_t frames)
        : blockFrames(frames) {
        try {
            // Half-precision GRU weights halve what each frame streams from memory; on this model the
            // cleaned audio moves by under 0.01 dB SI-SDR.
            net::LoadOptions options{net::Mode::streaming};
            options.frames = static_cast<std::int64_t>(frames);
            options.compactWeights = true;
            network = net::Network::load(bytes, options);
            state = std::make_unique<net::State>(network);
        } catch (const std::exception& error) {
            throw DfError::withContext("Could not load the " + label + " network", error.what());
        }
        // The runtime may take fewer frames per run than asked; blocks follow what it takes.
        if (network->mode() != net::Mode::streaming || network->blockFrames() < 1 ||
            network->blockFrames() > static_cast<std::int64_t>(frames))
            throw DfError("The " + label + " network does not stream blocks of up to " +
                          std::to_string(frames) + " frames");
        blockFrames = static_cast<std::size_t>(network->blockFrames());
        for (const auto& info : network->inputs()) {
            inputLayouts.push_back(
                FrameLayout::of(info, blockFrames, "The " + label + " network's input " + info.name));
            inputs.emplace_back(info.elementCount(), 0.0f);
        }
        for (const auto& info : network->outputs()) {
            outputLayouts.push_back(
                FrameLayout::of(info, blockFrames, "The " + label + " network's output " + info.name));
            outputs.emplace_back(info.elementCount(), 0.0f);
        }
        for (auto& buffer : outputs)
            outputSpans.emplace_back(buffer);
        for (auto& buffer : inputs)
            inputSpans.emplace_back(buffer);
    }

    void expectInputs(const std::string& label,
                      const std::vector<std::pair<const char*, std::size_t>>& expected) {
        if (inputs.size() != expected.size())
            throw DfError("The " + label + " network takes " + std::to_string(inputs.size()) +
                          " inputs, expected " + std::to_string(expected.size()));
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (inputLayouts[i].perFrame() != expected[i].second)
                throw DfError("The " + label + " network's input " + expected[i].first + " holds " +
                              std::to_string(inputLayouts[i].perFrame()) + " values per frame, expected " +
                              std::to_string(expected[i].second));
    }

    std::size_t output(const std::string& label, std::string_view name, std::size_t count) const {
        const auto index = network->outputIndex(name);
        if (!index) throw DfError("The " + label + " network has no output " + std::string(name));
        if (outputLayouts[*index].perFrame() != count)
            throw DfError("The " + label + " network's output " + std::string(name) + " holds " +
                          std::to_string(outputLayouts[*index].perFrame()) + " values per frame, expected " +
                          std::to_string(count));
        return *index;
    }

    void run(const std::string& label, std::size_t frames) {
        try {
            state->run(inputSpans, outputSpans, static_cast<std::int64_t>(frames));
        } catch (const std::exception& error) {
            throw DfError::withContext("The " + label + " network failed", error.what());
        }
    }
};

class OnnxNets final : public DfNets {
public:
    OnnxNets(DfParams& params, const NetSizes& s, const DfNetworkOptions& options, std::size_t blockFrames)
        : channels_(s.channels), nbErb_(s.nbErb), blockFrames_(std::max<std::size_t>(blockFrames, 1)),
          reduction_(options.maskReduction) {
        const std::size_t ch = s.channels;
        const std::size_t embSize = ch * (s.convCh * s.nbErb / 4);
        const std::size_t e0Size = ch * s.convCh * s.nbErb;
        const std::size_t e1Size = ch * s.convCh * (s.nbErb / 2);
        const std::size_t e3Size = ch * s.convCh * (s.nbErb / 4);
        const std::size_t c0Size = ch * s.convCh * s.nbDf;
        featErbSize_ = ch * s.nbErb;
        featSpecSize_ = ch * 2 * s.nbDf;
        coefsSize_ = ch * s.nbDf * s.dfOrder * 2;

        DF_LOG(Level::debug, logTarget, "Start init encoder.");
        encoder_ = std::make_unique<Stage>(params.enc, "encoder", blockFrames_);
        encoder_->expectInputs("encoder", {{"feat_erb", featErbSize_}, {"feat_spec", featSpecSize_}});
        DF_LOG(Level::debug, logTarget,
               "Encoder input: \n feat_erb  [" + shapeText(encoder_->network->inputs()[0].shape) +
                   "]\n feat_spec [" + shapeText(encoder_->network->inputs()[1].shape) + "]");
        e0_ = encoder_->output("encoder", "e0", e0Size);
        e1_ = encoder_->output("encoder", "e1", e1Size);
        e2_ = encoder_->output("encoder", "e2", e3Size);
        e3_ = encoder_->output("encoder", "e3", e3Size);
        emb_ = encoder_->output("encoder", "emb", embSize);
        c0_ = encoder_->output("encoder", "c0", c0Size);
        lsnr_ = encoder_->output("encoder", "lsnr", 1);
        DF_LOG(Level::info, logTarget, "Init encoder");

        DF_LOG(Level::debug, logTarget, "Start init ERB decoder.");
        erbDecoder_ = std::make_unique<Stage>(params.erbDec, "ERB decoder", blockFrames_);
        erbDecoder_->expectInputs(
            "ERB decoder",
            {{"emb", embSize}, {"e3", e3Size}, {"e2", e3Size}, {"e1", e1Size}, {"e0", e0Size}});
        {
            const auto& in = erbDecoder_->network->inputs();
            DF_LOG(Level::debug, logTarget,
                   "ERB decoder input: \n emb [" + shapeText(in[0].shape) + "]\n e3  [" +
                       shapeText(in[1].shape) + "]\n e2  [" + shapeText(in[2].shape) + "]\n e1  [" +
                       shapeText(in[3].shape) + "]\n e0  [" + shapeText(in[4].shape) + "]");
        }
        if (erbDecoder_->outputs.empty()) throw DfError("The ERB decoder network has no output");
        mask_ = reduction_ == MaskReduction::none ? erbDecoder_->output("ERB decoder", "m", ch * s.nbErb) : 0;
        if (erbDecoder_->outputLayouts[mask_].perFrame() != ch * s.nbErb)
            throw DfError("The ERB decoder's mask holds " +
                          std::to_string(erbDecoder_->outputLayouts[mask_].perFrame()) +
                          " values per frame, expected " + std::to_string(ch * s.nbErb));
        maskFrame_.assign(ch * s.nbErb, 0.0f);
        reducedMask_.assign(ch * s.nbErb, 0.0f);
        DF_LOG(Level::info, logTarget, "Init ERB decoder");

        DF_LOG(Level::debug, logTarget, "Start init DF decoder.");
        dfDecoder_ = std::make_unique<Stage>(params.dfDec, "DF decoder", blockFrames_);
        dfDecoder_->expectInputs("DF decoder", {{"emb", embSize}, {"c0", c0Size}});
        coefs_ = dfDecoder_->output("DF decoder", "coefs", coefsSize_);
        coefsFrame_.assign(coefsSize_, 0.0f);
        DF_LOG(Level::info, logTarget, "Init DF decoder");

        blockFrames_ = std::min({encoder_->blockFrames, erbDecoder_->blockFrames, dfDecoder_->blockFrames});
        if (blockFrames_ > 1)
            for (const auto& buffer : encoder_->outputs)
                blockOutputs_.emplace_back(buffer.size(), 0.0f);
        // Which encoder output feeds each decoder input.
        erbSources_ = {emb_, e3_, e2_, e1_, e0_};
        dfSources_ = {emb_, c0_};
    }

    std::size_t blockFrames() const override { return blockFrames_; }

    float encode(std::span<const float> featErb, std::span<const float> featSpec) override {
        float lsnr = 0.0f;
        encodeBlock(0, 1, featErb, featSpec, std::span(&lsnr, 1));
        return lsnr;
    }

    std::span<const float> decodeErb() override {
        const std::size_t values = decodeErbBlock(firstFrame, reducedMask_);
        return std::span<const float>(reducedMask_).first(values);
    }

    std::span<const float> decodeDf() override {
        decodeDfBlock(firstFrame, coefsFrame_);
        return coefsFrame_;
    }

    void encodeBlock(std::size_t first, std::size_t n, std::span<const float> featErb,
                     std::span<const float> featSpec, std::span<float> lsnr) override {
        if (n == 0 || (first != 0 && first != encoded_) || first + n > blockFrames_ ||
            featErb.size() < n * featErbSize_ || featSpec.size() < n * featSpecSize_ || lsnr.size() < n)
            throw DfError("The encoder was given a block it cannot take");
        auto& stage = *encoder_;
        // A block encoded in several runs is gathered frame by frame, as each run starts at the first slot.
        if (first > 0 && !gathered_) {
            for (std::size_t i = 0; i < stage.outputs.size(); ++i)
                for (std::size_t t = 0; t < first; ++t)
                    copyFrame(stage.outputLayouts[i], stage.outputs[i].data(), t, stage.outputLayouts[i],
                              blockOutputs_[i].data(), t);
            gathered_ = true;
        }
        for (std::size_t t = 0; t < n; ++t) {
            stage.inputLayouts[0].put(stage.inputs[0].data(), t, featErb.data() + t * featErbSize_);
            stage.inputLayouts[1].put(stage.inputs[1].data(), t, featSpec.data() + t * featSpecSize_);
        }
        encoded_ = 0; // a failed run leaves nothing for the decoders
        gathered_ = gathered_ && first > 0;
        stage.run("encoder", n);
        for (std::size_t t = 0; t < n; ++t)
            stage.outputLayouts[lsnr_].get(stage.outputs[lsnr_].data(), t, &lsnr[t]);
        if (gathered_)
            for (std::size_t i = 0; i < stage.outputs.size(); ++i)
                for (std::size_t t = 0; t < n; ++t)
                    copyFrame(stage.outputLayouts[i], stage.outputs[i].data(), t, stage.outputLayouts[i],
                              blockOutputs_[i].data(), first + t);
        encoded_ = first + n;
    }

    std::size_t decodeErbBlock(std::span<const std::size_t> frames, std::span<float> gains) override {
        if (frames.empty()) return 0;
        auto& stage = *erbDecoder_;
        gather(stage, erbSources_, frames, "ERB decoder");
        stage.run("ERB decoder", frames.size());
        std::size_t rows = 0;
        const std::size_t stride = channels_ * nbErb_;
        if (gains.size() < frames.size() * stride)
            throw DfError("The ERB decoder's block buffer is too small");
        for (std::size_t j = 0; j < frames.size(); ++j) {
            stage.outputLayouts[mask_].get(stage.outputs[mask_].data(), j, maskFrame_.data());
            rows = reduceMask(maskFrame_, channels_, nbErb_, reduction_, gains.subspan(j * stride, stride));
        }
        return rows * nbErb_;
    }

    void decodeDfBlock(std::span<const std::size_t> frames, std::span<float> coefs) override {
        if (frames.empty()) return;
        auto& stage = *dfDecoder_;
        gather(stage, dfSources_, frames, "DF decoder");
        stage.run("DF decoder", frames.size());
        if (coefs.size() < frames.size() * coefsSize_)
            throw DfError("The DF decoder's block buffer is too small");
        for (std::size_t j = 0; j < frames.size(); ++j)
            stage.outputLayouts[coefs_].get(stage.outputs[coefs_].data(), j, coefs.data() + j * coefsSize_);
    }

private:
    static constexpr std::size_t firstFrame[1] = {0};

    // Points the decoder's inputs at the chosen frames of the block's encoder outputs: in place when the
    // choice is the block's first frames in order and the layouts agree, otherwise copied frame by frame.
    void gather(Stage& decoder, const std::vector<std::size_t>& sources, std::span<const std::size_t> frames,
                const char* label) {
        if (frames.size() > blockFrames_)
            throw DfError(std::string("The ") + label + " was given too many frames");
        bool leading = true;
        for (std::size_t j = 0; j < frames.size(); ++j) {
            if (frames[j] >= encoded_ || (j > 0 && frames[j] <= frames[j - 1]))
                throw DfError(std::string("The ") + label + " was given frames the encoder did not produce");
            leading = leading && frames[j] == j;
        }
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const auto& fromLayout = encoder_->outputLayouts[sources[i]];
            const auto& from = gathered_ ? blockOutputs_[sources[i]] : encoder_->outputs[sources[i]];
            if (leading && fromLayout == decoder.inputLayouts[i]) {
                decoder.inputSpans[i] = from;
                continue;
            }
            auto& to = decoder.inputs[i];
            for (std::size_t j = 0; j < frames.size(); ++j)
                copyFrame(fromLayout, from.data(), frames[j], decoder.inputLayouts[i], to.data(), j);
            decoder.inputSpans[i] = to;
        }
    }

    std::size_t channels_;
    std::size_t nbErb_;
    std::size_t blockFrames_;
    MaskReduction reduction_;
    std::size_t featErbSize_ = 0, featSpecSize_ = 0, coefsSize_ = 0;
    std::size_t encoded_ = 0; // frames of the current block the encoder has run on
    bool gathered_ = false;   // the block took several encoder runs: its outputs are in blockOutputs_
    std::vector<std::vector<float>> blockOutputs_;
    std::unique_ptr<Stage> encoder_, erbDecoder_, dfDecoder_;
    std::size_t e0_ = 0, e1_ = 0, e2_ = 0, e3_ = 0, emb_ = 0, c0_ = 0, lsnr_ = 0, mask_ = 0, coefs_ = 0;
    std::vector<std::size_t> erbSources_, dfSources_;
    std::vector<float> maskFrame_;
    std::vector<float> reducedMask_;
    std::vector<float> coefsFrame_;
};

} // namespace

std::unique_ptr<DfNets> makeOnnxNets(DfParams& params, const NetSizes& sizes, const DfNetworkOptions& options,
                                     std::size_t blockFrames) {
    return std::make_unique<OnnxNets>(params, sizes, options, blockFrames);
}

// ---------------------------------------------------------------------------------------------
// Set-up

std::optional<float> attenuationFactor(float attenuationLimitDb) {
    const float limit = std::fabs(attenuationLimitDb);
    if (limit >= 100.0f) return std::nullopt;
    if (limit < 0.01f) {
        DF_LOG(Level::warn, logTarget, "Attenuation limit too strong. No noise reduction will be performed");
        return 1.0f;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", static_cast<double>(limit));
    DF_LOG(Level::info, logTarget, std::string("Running with an attenuation limit of ") + text + " dB");
    return std::pow(10.0f, -limit / 20.0f);
}

float calcNormAlpha(std::size_t sr, std::size_t hopSize, float normTau) {
    const float a = std::exp(-(static_cast<float>(hopSize) / static_cast<float>(sr)) / normTau);
    int precision = 3;
    float rounded = 0.0f;
    // A factor that rounds to 1 would freeze the normalisation: keep adding decimals (a bounded number).
    do {
        const float scale = std::pow(10.0f, static_cast<float>(precision));
        rounded = std::round(a * scale) / scale;
        ++precision;
    } while (rounded >= 1.0f && precision <= 12);
    return rounded;
}

namespace {

std::string_view requiredKey(const IniDocument::Section& section, const char* sectionName, const char* key) {
    auto it = section.find(key);
    if (it == section.end())
        throw DfError(std::string("Missing key \"") + key + "\" in section \"" + sectionName +
                      "\" of config.ini");
    return it->second;
}

std::size_t unsignedKey(const IniDocument::Section& section, const char* sectionName, const char* key) {
    try {
        return parseUnsigned(requiredKey(section, sectionName, key));
    } catch (const DfError& error) {
        throw DfError::withContext(std::string("Bad value of \"") + key + "\" in config.ini", error.what());
    }
}

std::size_t unsignedKeyWithFallback(const IniDocument::Section& first, const IniDocument::Section& second,
                                    const char* key) {
    if (first.contains(key)) return unsignedKey(first, "df", key);
    return unsignedKey(second, "deepfilternet", key);
}

} // namespace

namespace {

// The configuration values the library can run, checked before anything is built: a model made for
// other sizes would otherwise run and give wrong sound (hop_size = 1 only "drops the noise by 2 dB").
void checkSupported(std::size_t sr, std::size_t hop, std::size_t fft, std::size_t nbErb, std::size_t nbDf,
                    std::size_t minNbErbFreqs, std::size_t dfOrder, std::size_t convCh) {
    const auto refuse = [](const std::string& key, std::size_t value, const std::string& supported) {
        throw DfError("Unsupported configuration in config.ini: " + key + " = " + std::to_string(value) +
                      " (" + supported + ")");
    };
    if (sr != supportedSampleRate) refuse("sr", sr, "the library runs at 48000 Hz");
    if (fft != supportedFftSize) refuse("fft_size", fft, "the library runs 960-point transforms");
    if (hop != supportedHopSize) refuse("hop_size", hop, "the library runs 480-sample hops");
    const std::size_t bins = fft / 2 + 1;
    if (nbErb < 2 || nbErb > bins) refuse("nb_erb", nbErb, "between 2 and fft_size / 2 + 1");
    if (nbDf < 2 || nbDf > bins) refuse("nb_df", nbDf, "between 2 and fft_size / 2 + 1");
    if (minNbErbFreqs == 0 || minNbErbFreqs > bins / nbErb)
        refuse("min_nb_erb_freqs", minNbErbFreqs, "at least 1, and nb_erb bands of it within the spectrum");
    if (dfOrder > largestDfOrder) refuse("df_order", dfOrder, "at most " + std::to_string(largestDfOrder));
    if (convCh == 0 || convCh > largestConvChannels)
        refuse("conv_ch", convCh, "between 1 and " + std::to_string(largestConvChannels));
}

} // namespace

std::unique_ptr<DfNetwork> DfNetwork::create(DfParams params, const DfNetworkOptions& options) {
    return create(std::move(params), options,
                  [](DfParams& p, const NetSizes& sizes, const DfNetworkOptions& o) {
                      return makeOnnxNets(p, sizes, o);
                  });
}

std::unique_ptr<DfNetwork> DfNetwork::create(DfParams params, const DfNetworkOptions& options,
                                             const NetsFactory& makeNets) {
    const auto* dnn = params.config.section("deepfilternet");
    const auto* df = params.config.section("df");
    if (!dnn) throw DfError("Missing section \"deepfilternet\" in config.ini");
    if (!df) throw DfError("Missing section \"df\" in config.ini");
    if (options.channels == 0) throw DfError("At least one channel is needed");

    std::unique_ptr<DfNetwork> network(new DfNetwork());
    auto& n = *network;
    n.nbErb_ = unsignedKey(*df, "df", "nb_erb");
    n.nbDf_ = unsignedKey(*df, "df", "nb_df");
    n.dfOrder_ = unsignedKeyWithFallback(*df, *dnn, "df_order");
    const std::size_t convCh = unsignedKey(*dnn, "deepfilternet", "conv_ch");
    n.sr_ = unsignedKey(*df, "df", "sr");
    n.hopSize_ = unsignedKey(*df, "df", "hop_size");
    n.fftSize_ = unsignedKey(*df, "df", "fft_size");
    n.minNbErbFreqs_ = unsignedKey(*df, "df", "min_nb_erb_freqs");
    n.convLookahead_ = unsignedKey(*dnn, "deepfilternet", "conv_lookahead");
    n.dfLookahead_ = unsignedKeyWithFallback(*df, *dnn, "df_lookahead");
    checkSupported(n.sr_, n.hopSize_, n.fftSize_, n.nbErb_, n.nbDf_, n.minNbErbFreqs_, n.dfOrder_, convCh);

    n.channels_ = options.channels;
    n.nets_ = makeNets(params, NetSizes{options.channels, n.nbErb_, n.nbDf_, convCh, n.dfOrder_}, options);
    n.blockFrames_ = std::max<std::size_t>(n.nets_->blockFrames(), 1);
    if (auto alpha = df->find("norm_alpha"); alpha != df->end()) {
        try {
            n.normAlpha_ = parseFloat(alpha->second);
        } catch (const DfError& error) {
            throw DfError::withContext("Bad value of \"norm_alpha\" in config.ini", error.what());
        }
    } else {
        float tau = 0.0f;
        try {
            tau = parseFloat(requiredKey(*df, "df", "norm_tau"));
        } catch (const DfError& error) {
            throw DfError::withContext("Bad value of \"norm_tau\" in config.ini", error.what());
        }
        if (!(tau > 0.0f) || !std::isfinite(tau))
            throw DfError("norm_tau must be a positive number of seconds");
        if (n.sr_ == 0) throw DfError("sr must not be 0");
        n.normAlpha_ = calcNormAlpha(n.sr_, n.hopSize_, tau);
    }
    if (!(n.normAlpha_ >= 0.0f && n.normAlpha_ <= 1.0f)) throw DfError("norm_alpha must lie between 0 and 1");

    n.attenuationFactor_ = attenuationFactor(options.attenuationLimitDb);

    const auto* train = params.config.section("train");
    if (!train) throw DfError("Missing section \"train\" in config.ini");
    const std::string model(requiredKey(*train, "train", "model"));
    if (model == "deepfilternet2")
        throw DfError("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
    if (model != "deepfilternet3") throw DfError("Unsupported model type " + model);

    n.lookahead_ = std::max(n.convLookahead_, n.dfLookahead_);
    DF_LOG(Level::info, logTarget,
           "Running with model type " + model + " lookahead " + std::to_string(n.lookahead_));

    // Limits the per-frame step relies on, refused here rather than failing on every frame.
    constexpr std::size_t largestFft = 1 << 20;
    if (n.sr_ == 0) throw DfError("sr must not be 0");
    if (n.fftSize_ > largestFft) throw DfError("fft_size is too large");
    n.bins_ = n.fftSize_ / 2 + 1;
    if (n.nbErb_ < 2 || n.nbErb_ > n.bins_) throw DfError("nb_erb must lie between 2 and fft_size / 2 + 1");
    if (n.nbDf_ < 2 || n.nbDf_ > n.bins_) throw DfError("nb_df must lie between 2 and fft_size / 2 + 1");
    if (n.dfOrder_ == 0 || n.dfOrder_ <= n.lookahead_)
        throw DfError("df_order must be at least 1 and greater than the lookahead");
    if (n.convLookahead_ > 64) throw DfError("conv_lookahead is too large");

    n.states_.emplace_back(n.sr_, n.fftSize_, n.hopSize_, n.nbErb_, n.minNbErbFreqs_);
    n.states_.back().initNormStates(n.nbDf_);

    n.postFilterBeta_ = options.postFilterBeta;
    n.minLsnrDb_ = options.minLsnrDb;
    n.maxLsnrErbDb_ = options.maxLsnrErbDb;
    n.maxLsnrDfDb_ = options.maxLsnrDfDb;
    n.postFilterEnabled_ = options.postFilterEnabled;
    n.maskReduction_ = options.maskReduction;
    n.silentHops_ = 0;
    n.init();
    return network;
}

DfNetwork::~DfNetwork() = default;

void DfNetwork::SpectrumQueue::reset(std::size_t length, std::size_t frameSize) {
    frames_.assign(length, std::vector<Complex>(frameSize));
    head_ = 0;
}

void DfNetwork::SpectrumQueue::rotateIn(std::span<const Complex> frame) {
    auto& oldest = frames_[head_];
    std::copy(frame.begin(), frame.end(), oldest.begin());
    head_ = (head_ + 1) % frames_.size();
}

void DfNetwork::init() {
    const std::size_t frameSize = channels_ * bins_;
    enhancedHistory_.reset(dfOrder_ + convLookahead_, frameSize);
    noisyHistory_.reset(std::max(lookahead_, dfOrder_), frameSize);
    while (states_.size() < channels_) {
        states_.emplace_back(sr_, fftSize_, hopSize_, nbErb_, minNbErbFreqs_);
        states_.back().initNormStates(nbDf_);
    }
    spectrum_.assign(frameSize, Complex{});
    erbFeatures_.assign(channels_ * nbErb_, 0.0f);
    specFeatures_.assign(channels_ * nbDf_, Complex{});
    specFeaturesPlanar_.assign(channels_ * 2 * nbDf_, 0.0f);
    zeroGains_.assign(channels_ * nbErb_, 0.0f);

    const std::size_t b = blockFrames_;
    pending_.clear();
    encodedPending_ = 0;
    pending_.reserve(b);
    blockSpectra_.assign(b * frameSize, Complex{});
    blockErb_.assign(b * channels_ * nbErb_, 0.0f);
    blockSpec_.assign(b * channels_ * 2 * nbDf_, 0.0f);
    blockLsnr_.assign(b, 0.0f);
    blockGains_.assign(b * channels_ * nbErb_, 0.0f);
    blockCoefs_.assign(b * channels_ * nbDf_ * dfOrder_ * 2, 0.0f);
    erbFrames_.clear();
    erbFrames_.reserve(b);
    dfFrames_.clear();
    dfFrames_.reserve(b);
}

// ---------------------------------------------------------------------------------------------
// Per-frame enhancement

namespace {

constexpr float silenceEnergy = 1e-7f;
constexpr std::size_t mostSilentHops = 5;

struct HopLevel {
    float peak = 0.0f;
    float energy = 0.0f; // mean square
};

HopLevel measure(std::span<const float> samples) {
    HopLevel level;
    for (const float v : samples) {
        level.peak = std::max(level.peak, std::fabs(v));
        level.energy += v * v;
    }
    level.energy /= static_cast<float>(samples.size());
    return level;
}

} // namespace

void DfNetwork::warnIfClipping(float peak) const {
    if (peak > 0.9999f && logging::wouldLog(Level::warn)) {
        char text[64];
        std::snprintf(text, sizeof text, "Possible clipping detected (%.3f).", static_cast<double>(peak));
        DF_LOG(Level::warn, logTarget, std::string(text));
    }
}

void DfNetwork::traceStages(float lsnr) const {
    if (!logging::wouldLog(Level::trace)) return;
    const bool erbStage = lsnr >= minLsnrDb_ && lsnr <= maxLsnrErbDb_;
    const bool dfStage = erbStage && lsnr <= maxLsnrDfDb_;
    char text[128];
    std::snprintf(text, sizeof text,
                  "Enhancing frame with lsnr %5.1f dB. Applying stage 1: %s and stage 2: %s.",
                  static_cast<double>(lsnr), erbStage ? "true" : "false", dfStage ? "true" : "false");
    DF_LOG(Level::trace, logTarget, std::string(text));
}

float DfNetwork::process(std::span<const float> noisy, std::span<float> enhanced) {
    const std::size_t count = channels_ * hopSize_;
    if (noisy.size() < count || enhanced.size() < count)
        throw DfError("A frame needs " + std::to_string(count) + " samples");

    const HopLevel level = measure(noisy.first(count));
    if (level.energy < silenceEnergy)
        ++silentHops_;
    else
        silentHops_ = 0;
    if (silentHops_ > mostSilentHops) {
        std::fill_n(enhanced.begin(), count, 0.0f);
        return -15.0f;
    }
    warnIfClipping(level.peak);

    for (std::size_t c = 0; c < channels_; ++c)
        states_[c].analysis(noisy.subspan(c * hopSize_, hopSize_),
                            std::span(spectrum_).subspan(c * bins_, bins_));

    if (attenuationFactor_ && *attenuationFactor_ == 1.0f) {
        enhancedHistory_.rotateIn(spectrum_);
        noisyHistory_.rotateIn(spectrum_);
        std::copy_n(noisy.begin(), count, enhanced.begin());
        return 35.0f;
    }

    const RawResult raw = processRaw();
    finishHop(spectrum_, raw.lsnr, raw.gains, raw.coefs, enhanced);
    return raw.lsnr;
}

void DfNetwork::computeFeatures(std::span<const Complex> spectrum, std::span<float> erb,
                                std::span<float> specPlanar) {
    for (std::size_t c = 0; c < channels_; ++c) {
        const auto row = spectrum.subspan(c * bins_, bins_);
        states_[c].featErb(row, normAlpha_, erb.subspan(c * nbErb_, nbErb_));
        auto features = std::span(specFeatures_).subspan(c * nbDf_, nbDf_);
        std::copy_n(row.begin(), nbDf_, features.begin());
        states_[c].normSpec(features, normAlpha_);
        // The encoder reads [channels, 2, nb_df]: all real parts, then all imaginary parts.
        float* planar = specPlanar.data() + c * 2 * nbDf_;
        for (std::size_t k = 0; k < nbDf_; ++k) {
            planar[k] = features[k].real();
            planar[nbDf_ + k] = features[k].imag();
        }
    }
}

DfNetwork::RawResult DfNetwork::processRaw() {
    computeFeatures(spectrum_, erbFeatures_, specFeaturesPlanar_);
    RawResult result{nets_->encode(erbFeatures_, specFeaturesPlanar_), std::nullopt, std::nullopt};
    const float lsnr = result.lsnr;
    const bool erbStage = lsnr >= minLsnrDb_ && lsnr <= maxLsnrErbDb_;
    const bool dfStage = erbStage && lsnr <= maxLsnrDfDb_;
    traceStages(lsnr);
    if (erbStage)
        result.gains = nets_->decodeErb();
    else if (lsnr < minLsnrDb_)
        result.gains = std::span<const float>(zeroGains_);
    if (dfStage) result.coefs = nets_->decodeDf();
    return result;
}

void DfNetwork::finishHop(std::span<const Complex> analysed, float lsnr,
                          std::optional<std::span<const float>> gains,
                          std::optional<std::span<const float>> coefs, std::span<float> enhanced) {
    // The analysed spectrum may be spectrum_ itself: it is copied into the histories before spectrum_ is
    // reused.
    enhancedHistory_.rotateIn(analysed);
    noisyHistory_.rotateIn(analysed);
    const bool erbStage = minLsnrDb_ <= lsnr && lsnr <= maxLsnrErbDb_;

    auto target = enhancedHistory_.at(dfOrder_ - 1);
    if (gains) {
        applyErbGains(target, *gains);
        silentHops_ = 0;
    } else {
        ++silentHops_;
    }
    std::copy(target.begin(), target.end(), spectrum_.begin());

    if (coefs) {
        for (std::size_t c = 0; c < channels_; ++c)
            std::fill_n(spectrum_.begin() + static_cast<std::ptrdiff_t>(c * bins_), nbDf_, Complex{});
        applyDeepFilter(spectrum_, *coefs);
    }

    const auto noisyFrame = noisyHistory_.at(dfOrder_ - lookahead_ - 1);
    if (postFilterEnabled_ && erbStage) postFilter(noisyFrame, spectrum_, postFilterBeta_);
    if (attenuationFactor_) {
        const float f = *attenuationFactor_;
        for (std::size_t k = 0; k < spectrum_.size(); ++k)
            spectrum_[k] = spectrum_[k] * (1.0f - f) + noisyFrame[k] * f;
    }

    for (std::size_t c = 0; c < channels_; ++c)
        states_[c].synthesis(std::span(spectrum_).subspan(c * bins_, bins_),
                             enhanced.subspan(c * hopSize_, hopSize_));
}

// Hops are staged (analysis and features, which never depend on the networks) until a block is full,
// then the networks run once over the block and the hops are finished in order. The one decision that
// depends on earlier hops' network results is whether a digitally silent hop is skipped: the staged hops
// bound the silent-hop count from above, and when that bound could skip the hop the encoder runs on the
// staged hops it has not seen, which makes the count exact (the decoders still wait for the whole block).
void DfNetwork::processBlock(std::span<const float> noisy, std::span<float> enhanced, std::span<float> lsnr) {
    const std::size_t count = channels_ * hopSize_;
    const std::size_t hops = lsnr.size();
    if (noisy.size() / count < hops || enhanced.size() / count < hops)
        throw DfError(std::to_string(hops) + " frames need " + std::to_string(count) + " samples each");
    if (blockFrames_ <= 1 || (attenuationFactor_ && *attenuationFactor_ == 1.0f)) {
        for (std::size_t h = 0; h < hops; ++h)
            lsnr[h] = process(noisy.subspan(h * count, count), enhanced.subspan(h * count, count));
        return;
    }

    const std::size_t frameSize = channels_ * bins_;
    const std::size_t erbSize = channels_ * nbErb_;
    const std::size_t specSize = channels_ * 2 * nbDf_;
    std::size_t bound = silentHops_; // the most silentHops_ can be once the staged hops are finished
    try {
        for (std::size_t h = 0; h < hops; ++h) {
            const auto hop = noisy.subspan(h * count, count);
            const HopLevel level = measure(hop);
            const bool silent = level.energy < silenceEnergy;
            if (silent) {
                if (!pending_.empty() && bound + 1 > mostSilentHops) {
                    encodePending();
                    bound = silentHopsAfterPending();
                }
                if (pending_.empty()) bound = silentHops_;
                if (bound + 1 > mostSilentHops) { // the count is exact here
                    std::fill_n(enhanced.begin() + static_cast<std::ptrdiff_t>(h * count), count, 0.0f);
                    lsnr[h] = -15.0f;
                    if (pending_.empty())
                        ++silentHops_;
                    else
                        ++pending_.back().skippedAfter;
                    ++bound;
                    continue;
                }
                bound += 2; // this hop's count, and one more should it get no gains
            } else {
                bound = 1;
            }

            const std::size_t slot = pending_.size();
            const auto spectrum = std::span(blockSpectra_).subspan(slot * frameSize, frameSize);
            for (std::size_t c = 0; c < channels_; ++c)
                states_[c].analysis(hop.subspan(c * hopSize_, hopSize_), spectrum.subspan(c * bins_, bins_));
            computeFeatures(spectrum, std::span(blockErb_).subspan(slot * erbSize, erbSize),
                            std::span(blockSpec_).subspan(slot * specSize, specSize));
            pending_.push_back({h, silent, level.peak});
            if (pending_.size() == blockFrames_) flushBlock(enhanced, lsnr);
        }
        if (!pending_.empty()) flushBlock(enhanced, lsnr);
    } catch (...) {
        pending_.clear();
        encodedPending_ = 0;
        throw;
    }
}

void DfNetwork::encodePending() {
    const std::size_t first = encodedPending_;
    const std::size_t n = pending_.size() - first;
    if (n == 0) return;
    const std::size_t erbSize = channels_ * nbErb_;
    const std::size_t specSize = channels_ * 2 * nbDf_;
    nets_->encodeBlock(first, n, std::span<const float>(blockErb_).subspan(first * erbSize, n * erbSize),
                       std::span<const float>(blockSpec_).subspan(first * specSize, n * specSize),
                       std::span(blockLsnr_).subspan(first, n));
    encodedPending_ = pending_.size();
}

std::size_t DfNetwork::silentHopsAfterPending() const {
    std::size_t countNow = silentHops_;
    for (std::size_t j = 0; j < pending_.size(); ++j) {
        const float value = blockLsnr_[j];
        const bool gains = (value >= minLsnrDb_ && value <= maxLsnrErbDb_) || value < minLsnrDb_;
        countNow = pending_[j].silent ? countNow + 1 : 0;
        countNow = gains ? 0 : countNow + 1;
        countNow += pending_[j].skippedAfter;
    }
    return countNow;
}

void DfNetwork::flushBlock(std::span<float> enhanced, std::span<float> lsnr) {
    const std::size_t n = pending_.size();
    const std::size_t count = channels_ * hopSize_;
    const std::size_t frameSize = channels_ * bins_;
    const std::size_t gainStride = channels_ * nbErb_;
    const std::size_t coefsSize = channels_ * nbDf_ * dfOrder_ * 2;

    encodePending();
    erbFrames_.clear();
    dfFrames_.clear();
    for (std::size_t j = 0; j < n; ++j) {
        const float value = blockLsnr_[j];
        const bool erbStage = value >= minLsnrDb_ && value <= maxLsnrErbDb_;
        if (erbStage) erbFrames_.push_back(j);
        if (erbStage && value <= maxLsnrDfDb_) dfFrames_.push_back(j);
        warnIfClipping(pending_[j].peak);
        traceStages(value);
    }
    std::size_t gainValues = 0;
    if (!erbFrames_.empty()) {
        gainValues = nets_->decodeErbBlock(erbFrames_, blockGains_);
        if (gainValues == 0 || gainValues > gainStride || gainValues % nbErb_ != 0)
            throw DfError("The ERB decoder gave " + std::to_string(gainValues) + " gains per frame");
    }
    if (!dfFrames_.empty()) nets_->decodeDfBlock(dfFrames_, blockCoefs_);

    std::size_t erbAt = 0, dfAt = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const float value = blockLsnr_[j];
        std::optional<std::span<const float>> gains, coefs;
        if (erbAt < erbFrames_.size() && erbFrames_[erbAt] == j)
            gains = std::span<const float>(blockGains_).subspan(erbAt++ * gainStride, gainValues);
        else if (value < minLsnrDb_)
            gains = std::span<const float>(zeroGains_);
        if (dfAt < dfFrames_.size() && dfFrames_[dfAt] == j)
            coefs = std::span<const float>(blockCoefs_).subspan(dfAt++ * coefsSize, coefsSize);
        const PendingHop& hop = pending_[j];
        silentHops_ = hop.silent ? silentHops_ + 1 : 0;
        finishHop(std::span(blockSpectra_).subspan(j * frameSize, frameSize), value, gains, coefs,
                  enhanced.subspan(hop.index * count, count));
        silentHops_ += hop.skippedAfter;
        lsnr[hop.index] = value;
    }
    pending_.clear();
    encodedPending_ = 0;
}

void DfNetwork::applyErbGains(std::span<Complex> spectrum, std::span<const float> gains) const {
    const auto& widths = states_[0].erbWidths();
    const std::size_t rows = gains.size() / nbErb_;
    const std::size_t bands = std::min(widths.size(), nbErb_);
    for (std::size_t c = 0; c < channels_; ++c) {
        const float* row = gains.data() + (rows >= channels_ ? c : 0) * nbErb_;
        Complex* bins = spectrum.data() + c * bins_;
        std::size_t bin = 0;
        for (std::size_t b = 0; b < bands; ++b) {
            for (std::size_t k = bin; k < bin + widths[b]; ++k)
                bins[k] *= row[b];
            bin += widths[b];
        }
    }
}

void DfNetwork::applyDeepFilter(std::span<Complex> spectrum, std::span<const float> coefs) {
    const std::size_t taps = std::min(dfOrder_, noisyHistory_.size());
    for (std::size_t t = 0; t < taps; ++t) {
        const auto frame = noisyHistory_.at(t);
        for (std::size_t c = 0; c < channels_; ++c) {
            for (std::size_t k = 0; k < nbDf_; ++k) {
                const std::size_t at = ((c * nbDf_ + k) * dfOrder_ + t) * 2;
                const float a = coefs[at];
                const float b = coefs[at + 1];
                const Complex x = frame[c * bins_ + k];
                Complex& out = spectrum[c * bins_ + k];
                out = Complex(out.real() + a * x.real() - b * x.imag(),
                              out.imag() + b * x.real() + a * x.imag());
            }
        }
    }
}

} // namespace oskel::df
