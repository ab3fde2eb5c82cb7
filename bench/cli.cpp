// `vantor clean` as scripts run it, against the same steps in this process.
//  - ten_minutes: a 10-minute WAV through the program vs ShortcutCleaner::clean here (the cache emptied
//    before each run): "x_in_process" is the program's wall time over the in-process time (target ≤ 1.1) and
//    "cores" its CPU time over its wall time (target ≤ 1.1).
//  - hour_peak: the program's peak resident size for a 60-minute WAV as a multiple of one sample array
//    (691 MB; target ≤ 4.5).
//  - eight_at_once: 8 programs at once on 8 files (1 minute each) vs one alone: "x_one_run" is the slowest
//    of the 8 over the single run (target ≤ 1.3 on 8 free cores; the machine's load average is reported),
//    and "cpu_x_one_run" each run's CPU time beside the others over its time alone.
//  - pinned_at_once/N: N programs at once, each pinned to its own CPU of those this benchmark may use (the
//    last N), vs one alone on the first of them, beside the same for a child that only computes (a fixed
//    loop touching no memory): "reference_x_one_run" is what the machine itself gives N processes at once,
//    so "x_one_run" well above it is the program's own sharing, and near it is the machine's. A second
//    child only faults in as many fresh pages as the run did ("faults_reference_x_one_run"): on a guest
//    whose page faults go through the hypervisor, that path is shared by every process.
//  - usage_error: a run with a usage error, in milliseconds (target ≤ 20; mean and median), beside
//  /bin/true's
//    start; usage_error_eight_at_once: eight of them started together over one alone (run it on 8 cores).
// Recordings, caches and outputs live in a temporary folder of this run.
#include "BenchSupport.hpp"
#include "Engines/ModelLocator.hpp"
#include "Engines/ShortcutCleaner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int rate = 48000;

fs::path folder() {
    static const fs::path path =
        fs::temp_directory_path() / ("vantor-bench-cli-" + std::to_string(::getpid()));
    return path;
}

// Mono 48 kHz 16-bit PCM of noise with a slow square tone on top, written a minute at a time.
fs::path recording(const std::string& name, int minutes) {
    const fs::path file = folder() / "in" / name;
    if (fs::exists(file)) return file;
    fs::create_directories(file.parent_path());
    oskel::bench::writeNoisyWav(file.string(), minutes, rate);
    return file;
}

void emptyCacheAndOutputs() {
    fs::remove_all(folder() / "cache");
    for (const auto& entry : fs::directory_iterator(folder() / "in"))
        if (entry.path().filename().string().find(" (Vantor)") != std::string::npos) fs::remove(entry.path());
}

struct Child {
    pid_t pid = -1;
};

Child start(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Child child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

struct Finished {
    int status = -1;
    double cpuSeconds = 0;
    long long peakBytes = 0;
    long minorFaults = 0;
};

Finished finish(Child child) {
    Finished out;
    int status = 0;
    rusage usage{};
    if (child.pid < 0 || ::wait4(child.pid, &status, 0, &usage) < 0) return out;
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    out.peakBytes = static_cast<long long>(usage.ru_maxrss) * 1024;
    out.minorFaults = usage.ru_minflt;
    return out;
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double loadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

void BM_TenMinutes(benchmark::State& state) {
    const auto model = oskel::ModelLocator::modelURL(oskel::Bundle::main());
    if (!model) {
        state.SkipWithError("no noise-removal model");
        return;
    }
    const fs::path source = recording("ten.wav", 10);
    double program = 0, inProcess = 0, cpu = 0;
    for (auto _ : state) {
        emptyCacheAndOutputs();
        auto t = Clock::now();
        oskel::ShortcutCleaner::clean(source, *model, oskel::SoundSettings::natural);
        inProcess += seconds(t);
        emptyCacheAndOutputs();
        t = Clock::now();
        const Finished run =
            finish(start({VANTOR_EXECUTABLE, "clean", source.string(), "--style", "natural"}));
        program += seconds(t);
        cpu += run.cpuSeconds;
        if (run.status != 0) state.SkipWithError("vantor clean failed");
    }
    state.counters["x_in_process"] = program / inProcess;
    state.counters["cores"] = cpu / program;
    state.counters["program_s"] = program / static_cast<double>(state.iterations());
    state.counters["load"] = loadAverage();
}
BENCHMARK(BM_TenMinutes)->Name("cli/ten_minutes")->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HourPeak(benchmark::State& state) {
    const fs::path source = recording("hour.wav", 60);
    long long peak = 0;
    for (auto _ : state) {
        emptyCacheAndOutputs();
        const Finished run = finish(start({VANTOR_EXECUTABLE, "clean", source.string()}));
        if (run.status != 0) state.SkipWithError("vantor clean failed");
        peak = std::max(peak, run.peakBytes);
        // The second run finds the engine output in the cache.
        const Finished hit = finish(start({VANTOR_EXECUTABLE, "clean", source.string()}));
        peak = std::max(peak, hit.peakBytes);
    }
    const double array = 60.0 * 60 * rate * sizeof(float);
    state.counters["peak_x_array"] = static_cast<double>(peak) / array;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_HourPeak)->Name("cli/hour_peak")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EightAtOnce(benchmark::State& state) {
    constexpr int runs = 8;
    std::vector<fs::path> sources;
    for (int i = 0; i < runs; ++i)
        sources.push_back(recording("minute" + std::to_string(i) + ".wav", 1));
    double alone = 0, together = 0, cpuAlone = 0, cpuTogether = 0;
    for (auto _ : state) {
        emptyCacheAndOutputs();
        auto t = Clock::now();
        cpuAlone += finish(start({VANTOR_EXECUTABLE, "clean", sources[0].string()})).cpuSeconds;
        alone += seconds(t);
        emptyCacheAndOutputs();
        t = Clock::now();
        std::vector<Child> children;
        for (const auto& source : sources)
            children.push_back(start({VANTOR_EXECUTABLE, "clean", source.string()}));
        for (auto& child : children) {
            const Finished run = finish(child);
            if (run.status != 0) state.SkipWithError("vantor clean failed");
            cpuTogether += run.cpuSeconds / runs;
        }
        together += seconds(t);
    }
    state.counters["x_one_run"] = together / alone;
    // What each run costs the machine beside the others, whatever else runs: near 1 when they do not
    // get in each other's way.
    state.counters["cpu_x_one_run"] = cpuTogether / cpuAlone;
    state.counters["load"] = loadAverage();
    state.counters["cores"] = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
}
BENCHMARK(BM_EightAtOnce)->Name("cli/eight_at_once")->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// The CPUs this process may run on, in order.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

// A child started while this process is pinned to `cpu` stays there.
Child startOn(int cpu, std::vector<std::string> arguments) {
    cpu_set_t saved;
    ::sched_getaffinity(0, sizeof saved, &saved);
    pinTo(cpu);
    Child child = start(std::move(arguments));
    ::sched_setaffinity(0, sizeof saved, &saved);
    return child;
}

// A child that only computes, on `cpu`: a fixed chain of multiply-adds, about two seconds here.
Child computeOn(int cpu) {
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        pinTo(cpu);
        volatile double x = 1.0;
        for (long i = 0; i < 400'000'000L; ++i)
            x = x * 1.0000001 + 1e-9;
        ::_exit(0);
    }
    return child;
}

// A child that only faults in fresh memory on `cpu`: `pages` new pages, a 28 MB mapping at a time, each
// page written once. With a run's own fault count it shows what the machine's fault path gives N at once.
Child faultOn(int cpu, long pages) {
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        pinTo(cpu);
        constexpr long page = 4096, chunk = 7000;
        for (long done = 0; done < pages; done += chunk) {
            const auto bytes = static_cast<std::size_t>(std::min(chunk, pages - done) * page);
            void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) ::_exit(1);
            auto* bytesOf = static_cast<volatile char*>(memory);
            for (std::size_t at = 0; at < bytes; at += page)
                bytesOf[at] = 1;
            ::munmap(memory, bytes);
        }
        ::_exit(0);
    }
    return child;
}

void BM_PinnedAtOnce(benchmark::State& state) {
    const auto runs = static_cast<std::size_t>(state.range(0));
    const std::vector<int> allowed = allowedCpus();
    if (allowed.size() < runs) {
        state.SkipWithError("fewer CPUs than runs");
        return;
    }
    const std::vector<int> cpus(allowed.end() - static_cast<std::ptrdiff_t>(runs), allowed.end());
    std::vector<fs::path> sources;
    for (std::size_t i = 0; i < runs; ++i)
        sources.push_back(recording("minute" + std::to_string(i) + ".wav", 1));
    double alone = 0, together = 0, cpuAlone = 0, cpuTogether = 0, computeAlone = 0, computeTogether = 0;
    double faultsAlone = 0, faultsTogether = 0;
    long runFaults = 0;
    for (auto _ : state) {
        emptyCacheAndOutputs();
        auto t = Clock::now();
        const Finished one = finish(startOn(cpus[0], {VANTOR_EXECUTABLE, "clean", sources[0].string()}));
        alone += seconds(t);
        cpuAlone += one.cpuSeconds;
        runFaults = one.minorFaults;
        emptyCacheAndOutputs();
        t = Clock::now();
        std::vector<Child> children;
        for (std::size_t i = 0; i < runs; ++i)
            children.push_back(startOn(cpus[i], {VANTOR_EXECUTABLE, "clean", sources[i].string()}));
        for (auto& child : children) {
            const Finished run = finish(child);
            if (run.status != 0) state.SkipWithError("vantor clean failed");
            cpuTogether += run.cpuSeconds / static_cast<double>(runs);
        }
        together += seconds(t);

        t = Clock::now();
        finish(computeOn(cpus[0]));
        computeAlone += seconds(t);
        t = Clock::now();
        children.clear();
        for (const int cpu : cpus)
            children.push_back(computeOn(cpu));
        for (auto& child : children)
            finish(child);
        computeTogether += seconds(t);

        t = Clock::now();
        finish(faultOn(cpus[0], runFaults));
        faultsAlone += seconds(t);
        t = Clock::now();
        children.clear();
        for (const int cpu : cpus)
            children.push_back(faultOn(cpu, runFaults));
        for (auto& child : children)
            finish(child);
        faultsTogether += seconds(t);
    }
    state.counters["x_one_run"] = together / alone;
    state.counters["reference_x_one_run"] = computeTogether / computeAlone;
    // The same number of fresh pages as one run faults in, and nothing else.
    state.counters["faults_reference_x_one_run"] = faultsTogether / faultsAlone;
    state.counters["run_minor_faults"] = static_cast<double>(runFaults);
    state.counters["cpu_x_one_run"] = cpuTogether / cpuAlone;
    state.counters["load"] = loadAverage();
}
BENCHMARK(BM_PinnedAtOnce)
    ->Name("cli/pinned_at_once")
    ->Arg(3)
    ->Arg(8)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void BM_UsageError(benchmark::State& state) {
    std::vector<double> usage, trueStart;
    for (auto _ : state) {
        auto t = Clock::now();
        if (finish(start({VANTOR_EXECUTABLE, "clean"})).status != 2) state.SkipWithError("not a usage error");
        usage.push_back(seconds(t));
        t = Clock::now();
        finish(start({"/bin/true"}));
        trueStart.push_back(seconds(t));
    }
    const auto mean = [](const std::vector<double>& v) {
        return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    };
    // The median stands for a run on a busy machine better than the mean, which one stall can move.
    state.counters["usage_ms"] = 1000 * mean(usage);
    state.counters["usage_median_ms"] = 1000 * median(usage);
    state.counters["true_ms"] = 1000 * mean(trueStart);
    state.counters["true_median_ms"] = 1000 * median(trueStart);
    state.counters["load"] = loadAverage();
}
BENCHMARK(BM_UsageError)
    ->Name("cli/usage_error")
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Eight usage errors started at once vs one alone (medians): near 1 when the machine has eight free cores.
void BM_UsageErrorEight(benchmark::State& state) {
    std::vector<double> one, eight;
    for (auto _ : state) {
        auto t = Clock::now();
        finish(start({VANTOR_EXECUTABLE, "clean"}));
        one.push_back(seconds(t));
        t = Clock::now();
        std::vector<Child> children;
        for (int i = 0; i < 8; ++i)
            children.push_back(start({VANTOR_EXECUTABLE, "clean"}));
        for (auto& child : children)
            if (finish(child).status != 2) state.SkipWithError("not a usage error");
        eight.push_back(seconds(t));
    }
    state.counters["one_median_ms"] = 1000 * median(one);
    state.counters["eight_median_ms"] = 1000 * median(eight);
    state.counters["x_one_run"] = median(eight) / median(one);
    state.counters["load"] = loadAverage();
}
BENCHMARK(BM_UsageErrorEight)
    ->Name("cli/usage_error_eight_at_once")
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    fs::create_directories(folder());
    // The program and the in-process steps share one cache and one temporary folder of this run.
    ::setenv("XDG_CACHE_HOME", (folder() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder() / "config").c_str(), 1);
    ::setenv("TMPDIR", folder().c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(folder());
    return 0;
}
