/*
 * Replaces a file's whole contents. It writes a hidden, uniquely named temporary next to the
 * target, fsyncs it, renames it over the target, then syncs the folder. The single-buffer and text
 * overloads pass their bytes as a one-part list. Any failure before the rename completes throws
 * filesystem_error carrying errno, after closing and removing the temporary.
 */
#include "AtomicFile.hpp"

#include "Uuid.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace oskel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void writeAll(int fd, const std::byte* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop advances by n. EINTR retries the same
        // remainder.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", path, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

void writeFileAtomically(const fs::path& target, std::span<const std::byte> bytes) {
    const std::span<const std::byte> parts[] = {bytes};
    writeFileAtomically(target, parts);
}

void writeFileAtomically(const fs::path& target, std::span<const std::span<const std::byte>> parts) {
    // The temporary stays in the target's folder because rename cannot move across filesystems.
    fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string hidden = target.filename().string();
    hidden.insert(hidden.begin(), '.');
    hidden.append(".").append(Uuid::random().string()).append(".tmp");
    fs::path temporary = folder / hidden;
    // O_EXCL makes open fail instead of reusing an existing file of the same name.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("open", temporary, errno);
    try {
        for (const auto& part : parts)
            writeAll(fd, part.data(), part.size(), temporary);
        if (::fsync(fd) != 0) fail("fsync", temporary, errno);
        if (::close(fd) != 0) {
            // fd is cleared before throwing so the catch block does not close it a second time.
            fd = -1;
            fail("close", temporary, errno);
        }
        fd = -1;
        if (::rename(temporary.c_str(), target.c_str()) != 0) fail("rename", target, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    // Make the rename itself durable.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder sync is best effort. Its failures are ignored because the new file is already in
    // place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void writeFileAtomically(const fs::path& target, std::string_view text) {
    writeFileAtomically(target, std::as_bytes(std::span(text.data(), text.size())));
}

} // namespace oskel
