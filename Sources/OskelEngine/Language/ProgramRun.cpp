// Runs a helper program without a shell, fed on standard input, bounded in time and output.

#include "Language/ProgramRun.hpp"

#include "Media/FileDescriptor.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace oskel {
namespace {

// Both ends own their descriptors, so each closes when reset or on unwinding.
struct Pipe {
    FileDescriptor read, write;
};

struct PipeEnds {
    int read, write;
};

// O_CLOEXEC keeps these ends out of the child; only the copies that dup2 makes at 0, 1 and 2
// survive, because dup2 clears the flag on the new descriptor.
PipeEnds makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw ProgramError(ProgramError::Kind::cannotStart, std::string("pipe: ") + std::strerror(errno));
    return {fds[0], fds[1]};
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes to a pipe whose reader may have gone: the broken pipe is an error here, never a signal.
ssize_t writeQuietly(int fd, const char* data, std::size_t size) {
    // With SIGPIPE blocked on this thread, a write to a closed pipe fails with EPIPE instead of
    // killing the process.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EPIPE) {
        const timespec none{0, 0};
        // A SIGPIPE left pending would be delivered once the mask is restored, so it is drained
        // with a zero wait first. errno is then set back because sigtimedwait overwrites it.
        while (sigtimedwait(&pipeSignal, nullptr, &none) > 0) {
        }
        errno = EPIPE;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

// The child and every process it started share its process group, so one kill ends them all (apertium is
// a pipeline of programs).
void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Retries waitpid when interrupted. The status follows the shell convention: the exit code, 128
// plus the signal number when killed, otherwise -1.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

// A name with a slash is checked as given. Otherwise each PATH folder is tried in order, and an
// empty entry means the current folder: "a::b" tries a, ".", then b.
std::string findInPath(const std::string& name) {
    if (name.empty()) return {};
    auto runnable = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return runnable(name) ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // Using <= processes the segment after the last colon, including an empty one from a trailing
    // colon; once end reaches size, start becomes size+1 and the loop ends.
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        std::string candidate = end > start ? folders.substr(start, end - start) : std::string(".");
        candidate.push_back('/');
        candidate.append(name);
        if (runnable(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

ProgramResult runProgram(const std::vector<std::string>& arguments, const std::string& input,
                         const ProgramLimits& limits, std::stop_token stop) {
    if (arguments.empty()) throw ProgramError(ProgramError::Kind::cannotStart, "no program");
    const std::string program = findInPath(arguments.front());
    if (program.empty())
        throw ProgramError(ProgramError::Kind::cannotStart, arguments.front() + " was not found");
    if (stop.stop_requested()) throw ProgramError(ProgramError::Kind::stopped, "stopped");

    // The wake pipe lets the stop callback interrupt a poll that is waiting.
    Pipe in, out, err, wake;
    for (Pipe* pipe : {&in, &out, &err, &wake}) {
        const PipeEnds ends = makePipe();
        pipe->read.reset(ends.read);
        pipe->write.reset(ends.write);
    }
    // Non-blocking so the stop callback never blocks on a full pipe.
    setNonBlocking(wake.write.get());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Process group 0 puts the child in a new group named by its own pid, which killGroup's
    // kill(-pid) relies on. The child also starts with no blocked signals and SIGPIPE at its
    // default.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // posix_spawn's argv parameter is char* const*, hence the cast.
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number rather than setting errno, hence strerror(spawned).
    if (spawned != 0)
        throw ProgramError(ProgramError::Kind::cannotStart,
                           arguments.front() + " could not start: " + std::strerror(spawned));
    // With the parent's copies closed, the output pipes reach end-of-file once the child and
    // everything it started have closed them.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    // A full stdin pipe then makes write return early instead of blocking the loop.
    setNonBlocking(in.write.get());

    // If stop was already requested, the callback runs during construction, so the first poll
    // returns at once.
    std::stop_callback onStop(stop, [fd = wake.write.get()] {
        const char byte = 1;
        [[maybe_unused]] auto ignored = ::write(fd, &byte, 1);
    });

    // The guard covers the whole run, including the wait for the exit after the output closes.
    const auto deadline = std::chrono::steady_clock::now() + limits.guard;
    ProgramResult result;
    std::size_t sent = 0;
    // Empty input closes stdin at once, so the child reads end-of-file.
    if (input.empty()) in.write.reset();
    // Kills and reaps before throwing, so no zombie process is left behind.
    auto fail = [&](ProgramError::Kind kind, const std::string& what) {
        killGroup(pid);
        reap(pid);
        throw ProgramError(kind, what);
    };
    char buffer[65536];
    while (out.read.get() >= 0 || err.read.get() >= 0) {
        pollfd fds[4];
        nfds_t count = 0;
        // The wake pipe is always entry 0 and the loop below starts at 1. Its byte is never read:
        // stop is noticed through stop_requested right after the poll.
        fds[count++] = {wake.read.get(), POLLIN, 0};
        if (out.read.get() >= 0) fds[count++] = {out.read.get(), POLLIN, 0};
        if (err.read.get() >= 0) fds[count++] = {err.read.get(), POLLIN, 0};
        if (in.write.get() >= 0) fds[count++] = {in.write.get(), POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail(ProgramError::Kind::timedOut, arguments.front() + " took too long");
        // The extra millisecond rounds up so the poll does not wake just before the deadline; the
        // wait is capped at 60 s.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (ready < 0 && errno != EINTR) fail(ProgramError::Kind::cannotStart, std::strerror(errno));
        if (stop.stop_requested()) fail(ProgramError::Kind::stopped, "stopped");
        for (nfds_t i = 1; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            if (fd == in.write.get()) {
                const ssize_t written = writeQuietly(fd, input.data() + sent, input.size() - sent);
                if (written > 0) sent += static_cast<std::size_t>(written);
                // The input end closes once everything has been sent, giving the child
                // end-of-file, or on any error other than EAGAIN and EINTR, such as EPIPE.
                if ((written < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size())
                    in.write.reset();
                continue;
            }
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Zero means end-of-file, including after a hangup, and closes only that pipe.
            if (got <= 0) {
                (fd == out.read.get() ? out.read : err.read).reset();
                continue;
            }
            if (fd == out.read.get()) {
                // Too much standard output is an error; standard error is instead cut silently at
                // errorBytes.
                if (result.output.size() + static_cast<std::size_t>(got) > limits.outputBytes)
                    fail(ProgramError::Kind::tooMuchOutput, arguments.front() + " wrote too much");
                result.output.append(buffer, static_cast<std::size_t>(got));
            } else if (result.error.size() < limits.errorBytes) {
                result.error.append(
                    buffer, std::min(static_cast<std::size_t>(got), limits.errorBytes - result.error.size()));
            }
        }
    }
    // Closes stdin if the child closed its outputs before taking all of its input.
    in.write.reset();
    // Both pipes closed: the program is ending. Its exit is awaited within what is left of the guard.
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return result;
        }
        if (stop.stop_requested()) fail(ProgramError::Kind::stopped, "stopped");
        if (std::chrono::steady_clock::now() >= deadline)
            fail(ProgramError::Kind::timedOut, arguments.front() + " took too long");
        // Waiting on the wake pipe for at most 10 ms makes a stop end the wait early.
        pollfd wait{wake.read.get(), POLLIN, 0};
        ::poll(&wait, 1, 10);
    }
}

} // namespace oskel
