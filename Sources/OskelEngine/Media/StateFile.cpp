#include "Media/StateFile.hpp"

#include "Media/FileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel::StateFile {

namespace fs = std::filesystem;

namespace {

constexpr int copiesTried = 1000;

// "<name>.unreadable", then "<name>.unreadable-2", …
fs::path copyName(const fs::path& file, int n) {
    std::string suffix = ".unreadable";
    if (n > 1) {
        suffix += '-';
        suffix += std::to_string(n);
    }
    fs::path name = file;
    name += suffix;
    return name;
}

} // namespace

Contents read(const fs::path& file, std::size_t largest) {
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return {errno == ENOENT || errno == ENOTDIR ? Found::absent : Found::refused, {}};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > largest)
        return {Found::refused, {}};
    // Read to the end rather than to the stated size, never past the limit: a file growing meanwhile is
    // refused too.
    Contents contents{Found::read, std::string(static_cast<std::size_t>(info.st_size) + 1, '\0')};
    std::size_t have = 0;
    for (;;) {
        if (have == contents.bytes.size()) {
            if (have > largest) return {Found::refused, {}};
            contents.bytes.resize(std::min(have * 2 + 1, largest + 1));
        }
        const ssize_t n = ::read(fd.get(), contents.bytes.data() + have, contents.bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {Found::refused, {}};
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > largest) return {Found::refused, {}};
    contents.bytes.resize(have);
    return contents;
}

std::optional<fs::path> unreadableName(const fs::path& file) {
    for (int n = 1; n <= copiesTried; ++n) {
        const fs::path name = copyName(file, n);
        struct stat info {};
        if (::lstat(name.c_str(), &info) != 0 && errno == ENOENT) return name;
    }
    return std::nullopt;
}

namespace {

// Makes `made` (a copy just set aside) the one copy: it takes "<name>.unreadable" in place of an older copy
// there, and every other "<name>.unreadable-N" that is a file or a link goes (a folder of such a name is no
// copy of ours). Returns the name the copy ends under.
fs::path keepOnlyNewest(const fs::path& file, const fs::path& made) {
    const fs::path first = copyName(file, 1);
    fs::path kept = made;
    if (made != first && ::rename(made.c_str(), first.c_str()) == 0) kept = first;
    for (int n = 1; n <= copiesTried; ++n) {
        const fs::path name = copyName(file, n);
        struct stat info {};
        if (name == kept || ::lstat(name.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) ::unlink(name.c_str());
    }
    return kept;
}

} // namespace

std::optional<fs::path> setAside(const fs::path& file) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto name = unreadableName(file);
        if (!name) return std::nullopt;
        // Never over a copy that appeared meanwhile: under a free name first, then in the older copy's place.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, name->c_str(), RENAME_NOREPLACE) == 0)
            return keepOnlyNewest(file, *name);
        if (errno == EINVAL || errno == ENOSYS) {
            if (::link(file.c_str(), name->c_str()) == 0) {
                ::unlink(file.c_str());
                return keepOnlyNewest(file, *name);
            }
            // A link that cannot be hard-linked (or a file system without links) is simply moved.
            if (::rename(file.c_str(), name->c_str()) == 0) return keepOnlyNewest(file, *name);
            return std::nullopt;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

void keepCopy(const fs::path& file, std::string_view bytes) {
    // The same bytes as the copy kept already: nothing new to keep.
    if (const Contents kept = read(copyName(file, 1), bytes.size());
        kept.found == Found::read && kept.bytes == bytes)
        return;
    const auto name = unreadableName(file);
    if (!name) return;
    const FileDescriptor fd(
        ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t written = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            ::unlink(name->c_str());
            return;
        }
        at += static_cast<std::size_t>(written);
    }
    keepOnlyNewest(file, *name);
}

} // namespace oskel::StateFile
