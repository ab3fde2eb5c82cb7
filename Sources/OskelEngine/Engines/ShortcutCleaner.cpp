#include "Engines/ShortcutCleaner.hpp"

#include "Cache/Paths.hpp"
#include "Engines/RoadBudget.hpp"
#include "Engines/SoundRenderer.hpp"
#include "Files/Files.hpp"
#include "Files/WAVWriter.hpp"
#include "Media/AtomicFile.hpp"
#include "Media/VideoExporter.hpp"
#include "Values/Uuid.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel::ShortcutCleaner {

namespace fs = std::filesystem;

namespace {

// The samples are encoded a block at a time straight into the file: an encoded copy of an hour would be
// 518 MB of fresh memory, which eight runs at once would all have to fault in.
void writeWav(const fs::path& temporary, std::span<const float> samples, const fs::path& target,
              const WriteFunction& write, std::stop_token stop, mode_t mode) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw SaveError(target, errno);
    int error = 0;
    bool stopped = false;
    struct Ended {}; // leaves the stream without a C++ error crossing the writer
    try {
        WAVWriter::stream24(samples, SoundRenderer::sampleRate, 1, [&](std::span<const std::uint8_t> bytes) {
            for (std::size_t at = 0; at < bytes.size();) {
                const std::size_t n = bytes.size() - at;
                const ssize_t written =
                    write ? write(fd, bytes.data() + at, n) : ::write(fd, bytes.data() + at, n);
                if (written < 0) {
                    if (errno == EINTR) continue;
                    error = errno;
                    throw Ended{};
                }
                at += static_cast<std::size_t>(written);
            }
            if (stop.stop_requested()) {
                stopped = true;
                throw Ended{};
            }
        });
    } catch (const Ended&) {
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (error == 0 && !stopped && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) throw SaveError(target, error);
    checkCancelled(stop);
}

// A hidden file a run writes before it publishes: "." + the output's name (cut at 180 bytes) + "." + a UUID +
// ".tmp" for a WAV, or + ".mov" / ".mp4" for a video.
bool leftoverName(std::string_view name) {
    constexpr std::size_t uuidLength = 36, cut = 180;
    const std::string_view mark = " (Vantor).";
    if (!name.starts_with('.') || name.size() < 1 + 1 + uuidLength + 4) return false;
    const std::string_view extension = name.substr(name.size() - 3);
    if (extension != "tmp" && extension != "mov" && extension != "mp4") return false;
    if (name[name.size() - 4] != '.') return false;
    const std::string_view uuid = name.substr(name.size() - 4 - uuidLength, uuidLength);
    const auto parsed = Uuid::parse(uuid);
    if (!parsed || parsed->string() != uuid || name[name.size() - 5 - uuidLength] != '.') return false;
    const std::string_view base = name.substr(1, name.size() - 6 - uuidLength);
    const std::string output = std::string(mark) + (extension == "tmp" ? "wav" : std::string(extension));
    return base.size() > output.size() && (base.ends_with(output) || base.size() == cut);
}

} // namespace

void sweepLeftovers(const fs::path& folder) {
    const auto now = std::chrono::system_clock::now();
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;
    const int dirFd = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (!leftoverName(entry->d_name)) continue;
        struct stat info {};
        if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid())
            continue;
        const auto written = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
        if (now - written >= leftoverAge) ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(listing);
}

CleanupEngine engineFor(CleanupEngine wanted, const CleanupJob::EngineAvailability& availability) {
    // Each question only when the answer matters: finding the Pro model looks at the disk.
    const bool isolation =
        wanted == CleanupEngine::apple && availability.voiceIsolation && availability.voiceIsolation();
    const bool pro = wanted != CleanupEngine::clean && !isolation && availability.proModel &&
                     availability.proModel().has_value();
    return engineThatRuns(wanted, pro, isolation);
}

fs::path clean(const fs::path& source, const fs::path& modelURL, const SoundSettings& settings,
               std::stop_token stop, const Options& options) {
    const std::string sourceName = source.filename().string();
    const bool video = SupportedFiles::kind(sourceName) == FileKind::video;
    std::vector<float> shaped;
    double audioStartOffset = 0;
    {
        // The original and the engine output are let go before the output is made.
        const auto available =
            options.availableMemory ? options.availableMemory() : RoadBudget::availableBytes();
        const LoadedRecording recording =
            AudioFileLoader::load(source, stop, RoadBudget::limit(available, !video));
        checkCancelled(stop);
        const CleanedAudio audio = options.engineRun
                                       ? CleanupJob::clean(recording, source, modelURL, settings.engine,
                                                           options.usesCache, {}, stop, options.engineRun)
                                       : CleanupJob::clean(recording, source, modelURL, settings.engine,
                                                           options.usesCache, {}, stop);
        shaped = SoundRenderer::render(audio, settings, std::nullopt, stop);
        audioStartOffset = audio.audioStartOffset;
    }
    checkCancelled(stop);

    const std::string name =
        video ? ExportNaming::suggestedVideoName(sourceName) : ExportNaming::suggestedName(sourceName);
    fs::path folder = source.has_parent_path() ? source.parent_path() : fs::path(".");
    // The copy is readable by no one the recording keeps out. The temporary folder is usually shared with
    // every user of the computer: what is said in the recording is readable there by its owner alone.
    mode_t mode = newFileMode(source);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        folder = options.temporaryFolder.empty() ? Paths::temporary() : options.temporaryFolder;
        mode = 0600;
    }
    const fs::path target = folder / name;
    sweepLeftovers(folder);

    if (video) {
        HiddenFile movie(folder, name, ExportNaming::videoContainerExtension(sourceName));
        try {
            // Made first with its mode: the exporter's file takes the mode of the file it replaces.
            makeEmptyFile(movie.path(), mode, target);
            VideoExporter::exportVideo(source, shaped, audioStartOffset, movie.path(), {}, {}, {}, stop);
        } catch (const SaveError& error) {
            // The hidden file is ours; the user knows the name it was to get.
            throw SaveError(target, error.code());
        }
        checkCancelled(stop);
        fs::path published = publishNewFile(movie.path(), folder, name);
        movie.published();
        return published;
    }

    HiddenFile wav(folder, name, "tmp");
    writeWav(wav.path(), shaped, target, options.write, stop, mode);
    fs::path published = publishNewFile(wav.path(), folder, name);
    wav.published();
    return published;
}

} // namespace oskel::ShortcutCleaner
