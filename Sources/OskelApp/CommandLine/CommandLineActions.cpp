#include "CommandLine/CommandLineActions.hpp"

#include "Cache/Paths.hpp"
#include "Engines/Bundle.hpp"
#include "Engines/ModelLocator.hpp"
#include "Engines/RoadBudget.hpp"
#include "Files/Files.hpp"
#include "Kit/Expected.hpp"
#include "Kit/InstanceChannel.hpp"
#include "Kit/OwnFolders.hpp"
#include "Kit/SettingsStore.hpp"
#include "Media/AtomicFile.hpp"
#include "Media/AudioFileLoader.hpp"
#include "Media/MediaInput.hpp"
#include "Media/SoundCheck.hpp"
#include "Model/CleanedSoundLimit.hpp"
#include "Speech/SpeechWords.hpp"
#include "Transcript/Captions.hpp"
#include "Values/EngineError.hpp"
#include "Values/Uuid.hpp"

#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace oskel {

namespace fs = std::filesystem;

std::string_view title(CleanStyle style) {
    switch (style) {
    case CleanStyle::natural:
        return "Natural";
    case CleanStyle::studio:
        return "Studio";
    case CleanStyle::light:
        return "Light touch";
    case CleanStyle::current:
        return "My current settings";
    }
    return {};
}

namespace CommandLineActions {

namespace {

constexpr std::string_view soundKey = "Vantor.sound-settings";
constexpr std::string_view unsupportedKindText =
    "Vantor can't open that kind of file. Try M4A, WAV, MP3, AIFF, MP4 or MOV.";

// A failure of the command's own, shown as it stands.
struct ActionError : std::exception {
    explicit ActionError(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

// A run folder this old is no run in progress: copying and cleaning take minutes, not hours.
constexpr auto staleRunFolder = std::chrono::hours(1);
// Beside each run folder, the exact name of the copy it was made for: the sweep removes that file and
// nothing else, so an export saved into the folder stays, and so does the folder then.
constexpr std::string_view copyRecordSuffix = ".copy";
constexpr std::size_t longestName = 4096;

fs::path copyRecord(const fs::path& runFolder) {
    return runFolder.parent_path() / (runFolder.filename().string() + std::string(copyRecordSuffix));
}

bool isOwnRegularFile(const fs::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// When the process `pid` started, in clock ticks since boot (/proc/PID/stat's 22nd field): with the pid it
// names one process, never a later one that reuses the number. None when there is no such process.
std::optional<std::uint64_t> processStart(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return std::nullopt;
    // The command name in parentheses may hold anything, spaces and parentheses too: count after its end.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

// What a run's record holds: its copy's name and, while the run copies or cleans, the run's process
// ("NAME\0PID START"). A copy kept for the window has no process: the window may hold it for long.
struct RunRecord {
    std::string name;
    std::optional<std::pair<pid_t, std::uint64_t>> process;
};

std::string recordText(const std::string& name, bool withProcess) {
    std::string text = name;
    if (withProcess)
        if (const auto start = processStart(::getpid()))
            text += '\0' + std::to_string(::getpid()) + " " + std::to_string(*start);
    return text;
}

// The record of a run, when it names one plain file.
std::optional<RunRecord> readRecord(const fs::path& record) {
    if (!isOwnRegularFile(record)) return std::nullopt;
    const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text(longestName + 64, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    RunRecord run;
    const auto end = text.find('\0');
    run.name = text.substr(0, end);
    if (run.name.empty() || run.name.size() > longestName || run.name == "." || run.name == ".." ||
        run.name.find('/') != std::string::npos)
        return std::nullopt;
    if (end != std::string::npos) {
        std::istringstream fields(text.substr(end + 1));
        long long pid = 0;
        std::uint64_t start = 0;
        if (fields >> pid >> start && pid > 0) run.process = std::pair(static_cast<pid_t>(pid), start);
    }
    return run;
}

// Whether the run that wrote a record has ended: its process is gone, or the number is another's now.
bool runEnded(const RunRecord& run) {
    if (!run.process) return false;
    const auto start = processStart(run.process->first);
    return !start || *start != run.process->second;
}

// Removes what runs killed or windows closed left: each run's own copy, by its recorded name, its record, and
// its folder once empty, as soon as the run's process has ended (a run killed while it copied), and an hour
// after the last change for a copy kept for the window. Anything else in a run folder (an export saved there)
// stays, and with it the folder.
void sweepStaleRuns(const fs::path& shared) {
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(shared, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const fs::path entry = it->path();
        struct stat info {};
        if (::lstat(entry.c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
        std::error_code ignored;
        const auto changed = fs::last_write_time(entry, ignored);
        const bool old = !ignored && now - changed >= staleRunFolder;
        if (S_ISDIR(info.st_mode)) {
            const fs::path record = copyRecord(entry);
            const auto run = readRecord(record);
            // A folder younger than an hour without a record may be a run that has not written it yet.
            if (!old && !(run && runEnded(*run))) continue;
            if (run && isOwnRegularFile(entry / run->name)) ::unlink((entry / run->name).c_str());
            ::unlink(record.c_str());
            ::rmdir(entry.c_str()); // only when nothing else is in it
        } else if (old && S_ISREG(info.st_mode) && entry.filename().string().ends_with(copyRecordSuffix)) {
            // A record whose folder is gone.
            const std::string runName = entry.filename().string();
            const fs::path folder = shared / runName.substr(0, runName.size() - copyRecordSuffix.size());
            if (!fs::exists(fs::symlink_status(folder, ignored))) ::unlink(entry.c_str());
        }
    }
}

// The folder every run of standard input makes its own folder in; said once when it is the fallback.
fs::path sharedInputFolder(const fs::path& temporary, const std::string& name) {
    const fs::path expected = standardInputFolderIn(temporary);
    const OwnFolders::Place place = OwnFolders::claimOrFallback(
        expected.parent_path(), expected.filename().string(), OwnFolders::standardInputFallback());
    // Someone else's folder (or a link planted in a shared /tmp) is not ours to write in.
    if (!place.folder)
        throw ActionError("The file \u201c" + name + "\u201d couldn't be saved: " + place.problem + ".");
    if (!place.notice.empty()) OwnFolders::noticeOnce(place.notice);
    return *place.folder;
}

// Standard input as a file the loader can read: a private folder per run, so concurrent runs never share a
// copy. The copy goes when the run ends; the folder too, unless the run left its output there.
class StandardInputCopy {
public:
    // Refused, with nothing left, when it holds no sound, when its sound passes `length`, or before its disk
    // runs low.
    StandardInputCopy(const fs::path& temporary, const std::string& name, int input, std::stop_token stop,
                      const AudioFileLoader::LengthLimit& length) {
        const fs::path shared = sharedInputFolder(temporary, name);
        const fs::path wanted = shared / name;
        sweepStaleRuns(shared);
        folder_ = shared / Uuid::random().string();
        if (::mkdir(folder_.c_str(), 0700) != 0) {
            const int error = errno;
            folder_.clear();
            throw SaveError(wanted, error);
        }
        file_ = folder_ / name;
        try {
            // The record comes first, so even a run killed while copying leaves nothing the sweep can't tell.
            const fs::path record = copyRecord(folder_);
            const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) throw SaveError(wanted, errno);
            record_ = record;
            // With this run's process, so the next run sweeps the copy at once should this one be killed.
            const int written = writeAll(fd, recordText(name, true));
            if (::close(fd) != 0 || written != 0) throw SaveError(wanted, written != 0 ? written : errno);
            copy(input, stop, length);
        } catch (...) {
            remove();
            throw;
        }
    }
    ~StandardInputCopy() { remove(); }
    StandardInputCopy(const StandardInputCopy&) = delete;
    StandardInputCopy& operator=(const StandardInputCopy&) = delete;

    const fs::path& file() const { return file_; }

    // The copy stays for someone else to open; its path. Its record no longer names this run, whose end
    // leaves the copy to the window (swept an hour after its last change instead).
    fs::path keep() {
        const fs::path pending = folder_ / ".copy";
        const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const int written = writeAll(fd, recordText(file_.filename().string(), false));
            if (::close(fd) == 0 && written == 0)
                ::rename(pending.c_str(), record_.c_str());
            else
                ::unlink(pending.c_str());
        }
        folder_.clear();
        record_.clear();
        return std::exchange(file_, {});
    }

private:
    void remove() {
        if (!file_.empty()) ::unlink(file_.c_str());
        if (!record_.empty()) ::unlink(record_.c_str());
        if (!folder_.empty()) ::rmdir(folder_.c_str()); // stays while the output lies in it
    }

    void copy(int input, std::stop_token stop, const AudioFileLoader::LengthLimit& length) {
        const int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) throw SaveError(file_, errno);
        SoundCheck::CopyBounds bounds{length, [this](std::int64_t) { checkRoom(); }, file_};
        try {
            SoundCheck::copy(input, out, file_.filename().string(), stop, bounds);
        } catch (...) {
            ::close(out);
            throw;
        }
        if (::close(out) != 0) throw SaveError(file_, errno);
        checkCancelled(stop);
    }

    void checkRoom() const {
        struct statvfs disk {};
        if (::statvfs(folder_.c_str(), &disk) != 0) return;
        const auto unit = static_cast<std::int64_t>(disk.f_frsize);
        const auto free = static_cast<std::int64_t>(disk.f_bavail) * unit;
        const auto total = static_cast<std::int64_t>(disk.f_blocks) * unit;
        if (!copyMayGoOn(free, total))
            throw ActionError("Vantor stopped copying standard input: less than " +
                              std::to_string(diskMargin(total) >> 20) +
                              " MB would stay free on the disk of \u201c" + folder_.parent_path().string() +
                              "\u201d.");
    }

    fs::path folder_;
    fs::path file_;
    fs::path record_;
};

// The file as the user named it; empty for standard input without --name.
std::string shownName(const Request& request) {
    if (request.file != "-") return request.file;
    return request.name.value_or(std::string());
}

std::optional<std::int64_t> availableMemory(const Context& context) {
    const auto& memory = context.cleaner.availableMemory;
    return memory ? memory() : RoadBudget::availableBytes();
}

int stoppedStatus(const Context& context) {
    const int signal = context.stopSignal ? context.stopSignal() : 0;
    return 128 + (signal > 0 ? signal : SIGTERM);
}

std::string localeName(const Context& context) {
    if (context.localeName) return context.localeName();
    return QLocale::system().name().toStdString();
}

// The words for a file the loader could not read: of an unsupported kind, the kind is what is wrong.
[[noreturn]] void failedToRead(const fs::path& source, Command command) {
    try {
        throw;
    } catch (const EngineError& error) {
        if (error.kind() == EngineError::Case::unreadableFile &&
            SupportedFiles::kind(source.filename().string()) == FileKind::other)
            throw ActionError(std::string(unsupportedKindText));
        if (error.kind() == EngineError::Case::noAudioTrack && command == Command::transcribe)
            throw ActionError("That video has no sound to transcribe.");
        throw;
    }
}

} // namespace

fs::path standardInputFolderIn(const fs::path& temporary) {
    return OwnFolders::standardInputFolder(temporary);
}

SoundSettings settingsFor(CleanStyle style, const PrefStore& preferences) {
    switch (style) {
    case CleanStyle::natural:
        return SoundSettings::natural;
    case CleanStyle::studio:
        return SoundSettings::studio;
    case CleanStyle::light:
        return SoundSettings::light;
    case CleanStyle::current:
        break;
    }
    const auto value = preferences.get(soundKey);
    const auto bytes = value ? value->bytes() : std::nullopt;
    if (!bytes) return SoundSettings::natural;
    try {
        return SoundSettings::decode(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (...) {
        return SoundSettings::natural;
    }
}

std::string failureLine(const std::exception_ptr& failure, std::string_view file) {
    try {
        std::rethrow_exception(failure);
    } catch (const EngineError& error) {
        if (error.kind() == EngineError::Case::unreadableFile) {
            const std::string named =
                file.empty() ? std::string("standard input") : "\u201c" + std::string(file) + "\u201d";
            std::string line =
                "vantor: " + named + " couldn't be opened: " +
                (error.reason().empty() ? std::string(EngineError::damagedReason) : error.reason()) + ".";
            std::replace(line.begin(), line.end(), '\n', ' ');
            return line;
        }
    } catch (...) {
    }
    return failureLine(failure);
}

std::int64_t diskMargin(std::int64_t total) {
    constexpr std::int64_t megabyte = std::int64_t{1} << 20;
    if (total < 1024 * megabyte) return total / 4;
    return std::clamp(total / 20, 256 * megabyte, 4096 * megabyte);
}

bool copyMayGoOn(std::int64_t free, std::int64_t total) {
    return free - SoundCheck::roomStep >= diskMargin(total);
}

std::string failureLine(const std::exception_ptr& failure) {
    std::string line;
    try {
        std::rethrow_exception(failure);
    } catch (const ActionError& error) {
        line = error.message;
    } catch (const SpeechWords::Failure& error) {
        line = error.what();
    } catch (const SaveError& error) {
        line = error.what();
    } catch (...) {
        line = failureMessage(failure);
    }
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line.empty() ? "Vantor couldn't finish that." : line;
}

int perform(const Request& request, Context& context) {
    const auto terminal = context.isTerminal ? context.isTerminal : [](int fd) { return ::isatty(fd) == 1; };
    if (request.file == "-" && terminal(context.input)) {
        const std::string text = usageText({std::string(terminalInputReason), request.command});
        writeAll(context.error, text);
        return 2;
    }
    const fs::path temporary = context.temporaryFolder.empty() ? Paths::temporary() : context.temporaryFolder;
    std::optional<fs::path> written;
    try {
        std::string answer;
        {
            std::optional<StandardInputCopy> input;
            fs::path source;
            if (request.file == "-") {
                const std::string name = request.name.value_or(std::string(standardInputName));
                if (request.command == Command::clean && SupportedFiles::kind(name) == FileKind::other)
                    throw ActionError(std::string(unsupportedKindText));
                // The copy stops where the run would refuse the sound.
                const auto memory = availableMemory(context);
                const auto limit =
                    request.command == Command::clean
                        ? RoadBudget::limit(memory, SupportedFiles::kind(name) != FileKind::video)
                        : SpeechWords::lengthLimit(memory);
                input.emplace(temporary, name, context.input, context.stop, limit);
                source = input->file();
            } else {
                source = fs::absolute(request.file);
            }
            if (request.command == Command::clean) {
                if (SupportedFiles::kind(source.filename().string()) == FileKind::other)
                    throw ActionError(std::string(unsupportedKindText));
                const auto model =
                    context.modelURL ? context.modelURL : ModelLocator::modelURL(Bundle::main());
                if (!model) throw ActionError(EngineError::modelMissing().message());
                const MemoryPrefStore preferences = SettingsStore::readOnly(
                    context.preferencesFile.empty() ? Paths::preferencesFile() : context.preferencesFile);
                CleanedSoundLimit::install(preferences);
                SoundSettings settings = settingsFor(request.style, preferences);
                settings.engine = ShortcutCleaner::engineFor(
                    settings.engine,
                    context.engines ? *context.engines : CleanupJob::EngineAvailability::installed());
                ShortcutCleaner::Options options = context.cleaner;
                if (options.temporaryFolder.empty()) options.temporaryFolder = temporary;
                // The copy of standard input and its folder go when the run ends.
                if (input) options.usesCache = false;
                written = ShortcutCleaner::clean(source, *model, settings, context.stop, options);
                answer = fs::absolute(*written).string() + "\n";
            } else {
                // Any file the loader reads; one it cannot read is told as clean tells it. Refused before
                // anything heavy when longer than the free memory can transcribe.
                const auto limit = SpeechWords::lengthLimit(availableMemory(context));
                LoadedRecording recording;
                try {
                    recording = AudioFileLoader::load(source, context.stop, limit);
                } catch (const EngineError&) {
                    failedToRead(source, request.command);
                }
                checkCancelled(context.stop);
                const Transcript transcript =
                    SpeechWords::transcribe(std::move(recording.samples), localeName(context), context.stop);
                answer = Captions::plainText(transcript);
            }
        }
        checkCancelled(context.stop);
        if (const int error = writeAll(context.output, answer); error != 0)
            throw ActionError(std::string("Vantor couldn't write its answer: ") + std::strerror(error));
        return 0;
    } catch (...) {
        // A file whose name could not be told is one the script will never find: it goes.
        if (written) ::unlink(written->c_str());
        if (context.stop.stop_requested()) {
            // Stopped: nothing of this run stays, nothing is said.
            return stoppedStatus(context);
        }
        writeAll(context.error, failureLine(std::current_exception(), shownName(request)) + "\n");
        return 1;
    }
}

std::variant<OpenTarget, int> openTarget(const Request& request, Context& context) {
    const bool standardInput = request.file == "-";
    const auto terminal = context.isTerminal ? context.isTerminal : [](int fd) { return ::isatty(fd) == 1; };
    if (standardInput && terminal(context.input)) {
        writeAll(context.error, usageText({std::string(terminalInputReason), request.command}));
        return 2;
    }
    // Before anything is read: nothing could show it.
    const bool reachable =
        context.windowReachable ? context.windowReachable() : displayAvailable() || windowAnswers();
    if (!reachable) {
        writeAll(context.error, std::string(noDisplayText) + "\n");
        return 1;
    }
    const fs::path temporary = context.temporaryFolder.empty() ? Paths::temporary() : context.temporaryFolder;
    try {
        if (!standardInput) {
            const fs::path file = fs::absolute(request.file).lexically_normal();
            // The window refuses a file of another kind by its name and keeps its recording; anything else it
            // would read is checked here, so a file that fails leaves the window's recording alone.
            if (SupportedFiles::kind(file.filename().string()) != FileKind::other) SoundCheck::check(file);
            return OpenTarget{file, false};
        }
        const std::string name = request.name.value_or(std::string(standardInputName));
        StandardInputCopy copy(temporary, name, context.input, context.stop,
                               RoadBudget::limit(availableMemory(context), false));
        if (SupportedFiles::kind(name) != FileKind::other) SoundCheck::check(copy.file());
        return OpenTarget{copy.keep(), true};
    } catch (...) {
        if (context.stop.stop_requested()) return stoppedStatus(context);
        writeAll(context.error, failureLine(std::current_exception(), shownName(request)) + "\n");
        return 1;
    }
}

std::variant<OpenTarget, int> openTarget(const std::vector<std::string>& arguments) {
    const auto parsed = parse(arguments);
    if (const auto* usage = std::get_if<UsageError>(&parsed)) {
        writeAll(2, usageText(*usage));
        return 2;
    }
    const Request& request = std::get<Request>(parsed);
    // Its file is checked through FFmpeg: what goes wrong is said in the one line of its own.
    silenceMediaLog();
    Context context;
    // Only a copy of standard input takes long enough to be stopped; the window is not stopped this way.
    std::optional<StopSignals> stops;
    if (request.file == "-") {
        stops.emplace();
        context.stop = stops->token();
        context.stopSignal = [&stops] { return stops->signal(); };
    }
    return openTarget(request, context);
}

void discard(const OpenTarget& target) {
    if (!target.copied) return;
    ::unlink(target.file.c_str());
    ::unlink(copyRecord(target.file.parent_path()).c_str());
    ::rmdir(target.file.parent_path().c_str());
}

namespace {
constexpr const char* handOverVariable = "VANTOR_WINDOW_HANDOVER";
} // namespace

int startWindow(const OpenTarget& target, const char* program) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return 1;
    // The window's end only: it is the one descriptor it inherits besides the standard ones.
    const int windowEnd = ::fcntl(channel[1], F_DUPFD, 3);
    ::close(channel[1]);
    const std::string variable = std::string(handOverVariable) + "=" + std::to_string(windowEnd);
    std::vector<std::string> environment{variable};
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with(std::string(handOverVariable) + "="))
            environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string command = "open", ends = "--", file = target.file.native();
    std::string name = "vantor";
    char* argv[] = {name.data(), command.data(), ends.data(), file.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Its own session: closing the terminal or ^C there leaves the window alone.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program, &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(windowEnd);
    if (spawned != 0) {
        ::close(channel[0]);
        discard(target);
        writeAll(2, std::string("vantor: can't start the window: ") + std::strerror(spawned) + "\n");
        return 1;
    }
    char byte = 0;
    ssize_t got;
    do
        got = ::read(channel[0], &byte, 1);
    while (got < 0 && errno == EINTR);
    ::close(channel[0]);
    if (got == 1) return 0;
    // It ended without saying so: a window already running took the file (0), or it failed and said why.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (code != 0) discard(target);
    return code;
}

std::optional<int> handOverChannel() {
    const char* value = std::getenv(handOverVariable);
    if (!value) return std::nullopt;
    const std::string text = value;
    ::unsetenv(handOverVariable);
    int fd = -1;
    try {
        std::size_t used = 0;
        fd = std::stoi(text, &used);
        if (used != text.size()) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    // Only a pipe handed down for this: anything else the variable may name is left alone.
    struct stat info {};
    if (fd < 3 || ::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return std::nullopt;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void handedOver(int channel) {
    writeAll(channel, "1");
    ::close(channel);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, 2);
    ::close(null);
}

bool displayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (!qEnvironmentVariableIsEmpty(name)) return true;
    // "offscreen", "linuxfb:fb=/dev/fb1", "wayland;xcb": any entry that draws without a display server.
    static const QStringList withoutDisplay{QStringLiteral("offscreen"),   QStringLiteral("minimal"),
                                            QStringLiteral("minimalegl"),  QStringLiteral("eglfs"),
                                            QStringLiteral("linuxfb"),     QStringLiteral("vnc"),
                                            QStringLiteral("vkkhrdisplay")};
    const QStringList entries =
        qEnvironmentVariable("QT_QPA_PLATFORM").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    return std::any_of(entries.begin(), entries.end(), [](const QString& entry) {
        return withoutDisplay.contains(entry.section(QLatin1Char(':'), 0, 0).trimmed());
    });
}

bool windowAnswers() {
    const std::string path = InstanceChannel::socketPath().toStdString();
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                         InstanceChannel::peerIs(fd, ::geteuid());
    ::close(fd);
    return answers;
}

namespace {
// Where the handler writes the signal's number; -1 while no StopSignals lives.
std::atomic<int> caughtSignals{-1};

void catchStopSignal(int signal) {
    const int saved = errno;
    const auto number = static_cast<unsigned char>(signal);
    if (const int fd = caughtSignals.load(std::memory_order_relaxed); fd >= 0) {
        [[maybe_unused]] const auto n = ::write(fd, &number, 1);
    }
    errno = saved;
}

constexpr std::array<int, 3> stopSignals{SIGINT, SIGTERM, SIGHUP};
} // namespace

StopSignals::StopSignals(std::function<void(int signal)> onSignal) : onSignal_(std::move(onSignal)) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signals_ = ends[0];
    caught_ = ends[1];
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    caughtSignals.store(caught_);
    // A handler rather than a blocked mask: a blocked mask is inherited by every program the window starts
    // (a browser opened from a link would ignore SIGTERM).
    struct sigaction action {};
    action.sa_handler = catchStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < stopSignals.size(); ++i)
        ::sigaction(stopSignals[i], &action, &previous_[i]);
    waiter_ = std::thread([this] {
        pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            unsigned char number = 0;
            if (::read(signals_, &number, 1) == 1) {
                int expected = 0;
                signal_.compare_exchange_strong(expected, static_cast<int>(number));
                source_.request_stop();
                if (onSignal_) onSignal_(static_cast<int>(number));
            }
        }
    });
}

StopSignals::~StopSignals() {
    if (signals_ < 0) return;
    for (std::size_t i = 0; i < stopSignals.size(); ++i)
        ::sigaction(stopSignals[i], &previous_[i], nullptr);
    caughtSignals.store(-1);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    if (waiter_.joinable()) waiter_.join();
    ::close(signals_);
    ::close(caught_);
    ::close(wake_);
}

int main(int argc, char** argv) {
    // A reader that went away makes a failed write (status 1), not a silent death; so does a file-size limit
    // (ulimit -f): the write fails with EFBIG and is told like any other failed save.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto parsed = parse(arguments);
    if (const auto* usage = std::get_if<UsageError>(&parsed)) {
        writeAll(2, usageText(*usage));
        return 2;
    }
    silenceMediaLog();
    StopSignals stops; // before any thread of the run exists
    Context context;
    context.stop = stops.token();
    context.stopSignal = [&stops] { return stops.signal(); };
    return perform(std::get<Request>(parsed), context);
}

} // namespace CommandLineActions
} // namespace oskel
