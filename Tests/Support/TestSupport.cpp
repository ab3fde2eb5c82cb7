/*
 * Helpers shared by the tests: temporary folders that are removed with their contents, shell
 * commands run through popen with their output and exit status captured, and thin wrappers over
 * tar, sox, espeak-ng and gdb built on those commands. Several functions put paths into shell
 * command lines inside single quotes. The rest covers scoped environment variables, reading and
 * writing files, the reference transcripts, word edit distance and finding where speech starts in
 * a sound.
 */
#include "TestSupport.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace oskel::test {

namespace fs = std::filesystem;

fs::path sourceDir() {
    // OSKEL_SOURCE_DIR must be defined when this file is compiled.
    return fs::path(OSKEL_SOURCE_DIR);
}

TempDir::TempDir() {
    std::random_device device;
    // create_directory returns false when the name already exists, so the loop draws a new random
    // name; any other failure throws.
    for (;;) {
        auto candidate = fs::temp_directory_path() / ("vantor-test-" + std::to_string(device()));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
}

// Uses only the error_code overloads, so the destructor never throws. Owner permissions are added
// first because remove_all cannot delete entries inside a folder that is not writable.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so they can go.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Captures only standard output. status keeps CommandResult's default unless the command exited
// normally; it is not set when the command was killed by a signal.
CommandResult runCommand(const std::string& commandLine) {
    CommandResult result;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

fs::path packTarGz(const fs::path& folder, const std::string& members, const fs::path& archive) {
    // members is left unquoted so that several names can be passed. Owner and group 0 keep the
    // archive's entries the same whichever user runs the test.
    const auto result = runCommand("tar -C '" + folder.string() + "' --owner=0 --group=0 -czf '" +
                                   archive.string() + "' " + members);
    if (result.status != 0) throw std::runtime_error("tar failed");
    return archive;
}

bool haveProgram(const std::string& name) {
    // command -v exits with 0 only when the name resolves to a program or builtin.
    return runCommand("command -v '" + name + "' >/dev/null 2>&1").status == 0;
}

std::string whereProcessStands(int pid) {
    const std::string id = std::to_string(pid);
    if (haveProgram("gdb")) {
        // Bounded: a process stuck in the kernel can hold a debugger too.
        const auto stacks = runCommand("timeout -s KILL 120 gdb -nx -batch -p " + id +
                                       " -ex 'set pagination off' -ex 'thread apply all bt' 2>&1");
        // gdb output counts only if it shows threads; otherwise the /proc fallback below is used.
        if (stacks.output.find("Thread ") != std::string::npos) return stacks.output;
    }
    std::string out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + id + "/task", ec)) {
        std::string name = readFile(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        const std::string stat = readFile(task.path() / "stat");
        // The name in stat is in parentheses and can itself contain spaces or ")", so the last ")
        // " is searched for; the state letter follows it.
        const auto state = stat.rfind(") ");
        out += "thread " + task.path().filename().string() + " \"" + name + "\" " +
               (state == std::string::npos ? "" : stat.substr(state + 2, 1)) + " in " +
               readFile(task.path() / "wchan") + "\n" + readFile(task.path() / "stack");
    }
    // No task folder means the process has already exited.
    return out.empty() ? "process " + id + " is gone\n" : out;
}

std::string giveUpOnProcess(int pid, const std::string& what) {
    const std::string said = "gave up waiting for " + what + " (process " + std::to_string(pid) +
                             "); where it stood:\n" + whereProcessStands(pid);
    // Printed and flushed before the kill, so the trace survives even if the test then aborts.
    std::fprintf(stderr, "%s\n", said.c_str());
    std::fflush(stderr);
    ::kill(pid, SIGKILL);
    return said;
}

std::vector<float> readWithSox(const fs::path& file) {
    // sox converts whatever it can read into raw 32-bit float mono at 48 kHz on standard output.
    auto result = runCommand("sox -V1 '" + file.string() +
                             "' -t raw -e floating-point -b 32 -r 48000 -c 1 - 2>/dev/null");
    std::vector<float> samples;
    if (result.status != 0) return samples;
    // A trailing partial float is dropped by the integer division.
    samples.resize(result.output.size() / sizeof(float));
    std::memcpy(samples.data(), result.output.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<float> synthesizeSpeech(const std::string& text, const std::string& voice) {
    // The lock is held for the whole call, so syntheses run one at a time and the cache is never
    // raced. Failures return early and are not cached.
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::vector<float>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find({voice, text}); it != cache.end()) return it->second;
    if (!haveProgram("espeak-ng") || !haveProgram("sox")) return {};
    TempDir dir;
    auto wav = dir / "speech.wav";
    std::string quoted;
    // Each ' becomes '\'' (close the quote, an escaped quote, reopen), so the text stays one shell
    // argument.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    if (runCommand("espeak-ng -v " + voice + " -s 150 -w '" + wav.string() + "' '" + quoted +
                   "' >/dev/null 2>&1")
            .status != 0)
        return {};
    auto samples = readWithSox(wav);
    cache[{voice, text}] = samples;
    return samples;
}

// Remembers whether the variable existed and its old value; a null value unsets it for the scope.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = old;
    }
    if (value)
        ::setenv(name_.c_str(), value, 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::map<std::string, std::vector<std::string>> librivox::references() {
    std::map<std::string, std::vector<std::string>> result;
    std::ifstream in(folder / "transcription");
    for (std::string line; std::getline(in, line);) {
        // Each line holds words, then the clip id in parentheses; the id is taken as the four
        // characters that follow clipPrefix.
        const auto open = line.rfind('(');
        std::istringstream words(line.substr(0, open));
        const std::string id = line.substr(open + 1 + clipPrefix.size(), 4);
        for (std::string w; words >> w;)
            if (w != "<s>" && w != "</s>") result[id].push_back(w);
    }
    return result;
}

// Keeps one row: diagonal holds the previous row's value at j-1 before it is overwritten.
// Comparing ["a","b"] with ["a","c"] gives 1.
std::size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing or unreadable file gives an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string quoted(const std::filesystem::path& path) {
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "'" + string.
    std::string text = "'";
    text += path.string();
    text += '\'';
    return text;
}

void writeFile(const std::filesystem::path& file, std::string_view text) {
    // Creates missing parent folders first; write errors are not reported.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

double energyOnset(std::span<const float> samples, double sampleRate) {
    // The sound is split into 10 ms frames (480 samples at 48000 Hz) and there must be at least
    // one full frame. The result is the start time of the first frame whose energy reaches a tenth
    // of the loudest frame's: frame 25 gives 25 * 480 / 48000 = 0.25 s.
    const auto frame = static_cast<std::size_t>(sampleRate / 100);
    std::vector<double> energy;
    for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
        double sum = 0;
        for (std::size_t i = at; i < at + frame; ++i)
            sum += double(samples[i]) * samples[i];
        energy.push_back(sum);
    }
    const double loudest = *std::max_element(energy.begin(), energy.end());
    const auto first =
        std::find_if(energy.begin(), energy.end(), [&](double e) { return e >= loudest / 10; });
    return double(first - energy.begin()) * double(frame) / sampleRate;
}

} // namespace oskel::test
