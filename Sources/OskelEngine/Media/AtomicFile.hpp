#pragma once

// Writing files safely: whole files that readers never see half written, new files that never replace
// another, and the error a failed write shows.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace oskel {

// A failed write as the user reads it: "The file “NAME” couldn't be saved: " and the system's reason, NAME
// being the file the user chose (never a temporary one). Still a filesystem_error carrying that target as
// path1() and the system's code.
class SaveError : public std::filesystem::filesystem_error {
public:
    SaveError(const std::filesystem::path& target, std::error_code code);
    SaveError(const std::filesystem::path& target, int error);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The file a whole-file write goes to until it replaces its target: a hidden ".<name>.<uuid>.tmp" beside the
// target, or, with `noneUntilCommit` where the file system allows, a file without a name until commit(), so a
// process killed while writing leaves nothing behind. An uncommitted file is removed when this goes away.
// A target that is a directory is refused at once. Every failure throws SaveError naming the target.
enum class TemporaryName { hidden, noneUntilCommit };

// Whether a write waits for its bytes to reach the disk. A cache whose files are checked when read and only
// ever save time needs no more than the kernel's copy: waiting would make many runs writing at once take
// turns at the disk.
enum class Durability { onDisk, inKernel };

class PendingFile {
public:
    // With `mode`, the file gets that mode whatever it replaces (private files: 0600).
    explicit PendingFile(std::filesystem::path target, TemporaryName naming = TemporaryName::hidden,
                         std::optional<mode_t> mode = std::nullopt);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const noexcept { return fd_; }
    const std::filesystem::path& target() const noexcept { return target_; }

    // Writes the next bytes of the file. Every few megabytes are sent on to the disk while the next are
    // written, so commit()'s flush waits on a slice or two at most.
    void append(std::span<const std::byte> bytes);

    // Flushes to disk, gives the file the mode of the regular file it replaces (a new file, or one replacing
    // a link, keeps what the umask gave it; never the mode of a link's target; while written it has no more
    // than that mode either), puts it in the target's place
    // and makes the rename durable. `inKernel` skips both flushes; the replacement is as atomic for readers.
    void commit(Durability durability = Durability::onDisk);

private:
    std::filesystem::path target_;
    std::filesystem::path folder_;
    std::filesystem::path named_; // the hidden name, while the file has one
    std::optional<mode_t> mode_;
    int fd_ = -1;
    long long written_ = 0; // bytes appended
    long long flushed_ = 0; // bytes handed to the disk
    long long waited_ = 0;  // bytes known to be on the disk
};

// Writes a whole file so that readers see either the old or the new bytes, never a mix (a PendingFile with a
// hidden name: the cleaned-sound store finds what a killed save left by that name).
// Throws SaveError on failure; the target is then left as it was.
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::byte> bytes);
void writeFileAtomically(const std::filesystem::path& target, std::string_view text);
// The same with the file's bytes given in pieces, written one after another (no joined copy). With a stop
// token that can be stopped the bytes go out in slices of a few megabytes, each sent on to the disk while
// the next is written, so the final flush is short; a stop between slices throws Cancelled and leaves no
// file behind.
void writeFileAtomically(const std::filesystem::path& target,
                         std::span<const std::span<const std::byte>> parts, std::stop_token stop = {});
// The same, the file made with `mode` whatever it replaces; with `inKernel` the slices are still sent on to
// the disk as they are written, but nothing waits for them.
void writeFileAtomically(const std::filesystem::path& target,
                         std::span<const std::span<const std::byte>> parts, std::stop_token stop,
                         std::optional<mode_t> mode, Durability durability = Durability::onDisk);

// The mode a new file made from `source` (a cleaned copy, an export) is created with, under the umask: read
// and write for its owner, and for the group and others no more than `source` gives them, so a private
// recording never gives a copy others can read. Only the owner's when `source` cannot be looked at.
mode_t newFileMode(const std::filesystem::path& source);

// Makes `path`, which must not exist, as an empty file created with `mode` (under the umask), so a writer
// that then replaces it keeps that mode (a PendingFile, the video exporter). Throws SaveError naming
// `target`.
void makeEmptyFile(const std::filesystem::path& path, mode_t mode, const std::filesystem::path& target);

// A hidden name beside a new file's final place, ".<name>.<uuid>.<extension>", that nothing else will take;
// whatever lies there is removed when this goes away, unless it was published.
class HiddenFile {
public:
    HiddenFile(const std::filesystem::path& folder, std::string_view name, std::string_view extension);
    ~HiddenFile();
    HiddenFile(const HiddenFile&) = delete;
    HiddenFile& operator=(const HiddenFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void published();

private:
    std::filesystem::path path_;
    bool published_ = false;
};

// Removes every hidden file a PendingFile or HiddenFile of this process is still writing, for a process that
// ends without waiting for its writers (a quit whose work did not stop in time). Unnamed files need nothing.
void removeUnfinishedFiles();

// Gives a finished file (`temporary`, in `folder` and already on disk) the first free name of
// ExportNaming::uniqueURL(folder, name) without ever replacing anything: a name taken by any entry, or
// taken by another writer at the same moment, moves it on to the next number. Each rename refuses to
// replace; where the file system cannot refuse, a hard link is made and the temporary name dropped; where
// it has no links either (vfat), the bytes are copied into a file that must be new. Returns the name used;
// `temporary` is gone then. Throws SaveError naming folder / name; `temporary` is then left as it was.
std::filesystem::path publishNewFile(const std::filesystem::path& temporary,
                                     const std::filesystem::path& folder, std::string_view name);

// The same for one name only: `temporary` becomes `target` unless something holds that name, which throws
// SaveError(target, EEXIST) and leaves both as they were.
void publishAs(const std::filesystem::path& temporary, const std::filesystem::path& target);

} // namespace oskel
