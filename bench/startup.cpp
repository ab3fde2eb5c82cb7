// Start-up: from starting the built `vantor` to the first paint of its window, against a minimal Qt
// program that shows an empty QMainWindow, both started the same way in turn (offscreen, a home of
// their own). "ratio" is Vantor's time over the reference's; the target is at most 2. The "full"
// variant starts with a preferences file the model wrote with every preference set, and 50 recordings
// on the Recent list.
//
// build/bench/bench_startup [--benchmark_repetitions=3]

#include "Cache/Paths.hpp"
#include "Kit/SettingsStore.hpp"
#include "Model/OskelModel.hpp"
#include "Model/PlaybackPorts.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QMainWindow>
#include <QPaintEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The process environment, copied entry by entry by `Home::environment` into each started
// program's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Absolute path of this binary, set in `main`, so `measure` can start it again as the reference
// program.
std::string selfPath;

// --- the reference program: this one, started with --reference-window

class FirstPaint final : public QObject {
public:
    // Only the first paint of the watched window matters: the filter removes itself at once, so
    // later paints schedule nothing more.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // A zero timer defers the line and the quit until the current paint event has been
            // handled, so the measured time includes that paint finishing.
            QTimer::singleShot(0, [] {
                std::fputs("painted\n", stdout);
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        }
        // Returning false lets the paint event still reach the window.
        return false;
    }
};

// The reference child: a 1120 × 800 empty main window that prints "painted" once, then leaves its
// event loop.
int referenceWindow(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.resize(1120, 800);
    FirstPaint probe;
    window.installEventFilter(&probe);
    window.show();
    return QApplication::exec();
}

// --- a home for the started programs

struct Home {
    // Removed with its contents when the Home is destroyed, at the end of `measure`.
    QTemporaryDir dir;
    fs::path path() const { return dir.path().toStdString(); }
    fs::path config() const { return path() / ".config"; }
    fs::path data() const { return path() / ".local/share"; }

    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // `rfind(name, 0) == 0` is a prefix test, so "XDG_" drops every XDG variable, not only
            // those set again below; the D-Bus address is dropped and not replaced.
            for (const char* name : {"HOME=", "XDG_", "QT_QPA_PLATFORM=", "DBUS_SESSION_BUS_ADDRESS=",
                                     "VANTOR_INSTANCE_SOCKET=", "SDL_AUDIODRIVER="})
                if (entry.rfind(name, 0) == 0) goto skip;
            env.push_back(entry);
        skip:;
        }
        // Both programs get the same home, config, data and cache folders, so the full variant's
        // preferences reach Vantor and the reference alike.
        env.push_back("HOME=" + path().string());
        env.push_back("XDG_CONFIG_HOME=" + config().string());
        env.push_back("XDG_DATA_HOME=" + data().string());
        env.push_back("XDG_CACHE_HOME=" + (path() / ".cache").string());
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("SDL_AUDIODRIVER=dummy");
        env.push_back("VANTOR_INSTANCE_SOCKET=" + (path() / "instance.sock").string());
        env.push_back("VANTOR_QUIT_AFTER_FIRST_PAINT=1");
        return env;
    }
};

// Starts `program`, returns the seconds until it printed its first-paint line, then waits for its end.
double secondsToFirstPaint(const std::string& program, const std::vector<std::string>& arguments,
                           const Home& home) {
    // Every failure returns -1; `measure` treats any negative time as a failed run.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes into the pipe and its stderr to /dev/null; closing the read end in
    // the child leaves the parent's read end as its only copy.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envStrings = home.environment();
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The clock starts before `posix_spawn`, so process creation counts toward the time.
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return -1;
    }
    std::string line;
    char c = 0;
    // Reads byte by byte up to the first newline; if the child exits without writing, `read`
    // returns 0 and the line stays empty.
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        line += c;
    // Taken as soon as the line arrives, before waiting for the child's exit, so shutdown is not
    // timed.
    const auto painted = Clock::now();
    ::close(pipeFds[0]);
    // The child is reaped after the timestamp; its exit status does not change the result.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (line != "painted") return -1;
    return std::chrono::duration<double>(painted - start).count();
}

// Everything the model keeps as a preference set away from its default, and 50 recordings on the Recent
// list, written by the model itself.
void fillPreferences(const Home& home) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.config().c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.data().c_str(), 1);
    const fs::path recordings = home.path() / "recordings";
    fs::create_directories(recordings);
    // A store of its own for each home (the standard one is made once per process).
    oskel::ModelStorage storage{std::make_shared<oskel::SettingsStore>(oskel::Paths::preferencesFile()),
                                oskel::Paths::applicationSupport(), home.path() / "no-earlier-preferences.json"};
    {
        // Scoped so the model is destroyed before the store below is synced.
        oskel::OskelModel model(std::make_unique<oskel::LivePlayerPort>(), {}, nullptr, storage);
        model.setStartPage(oskel::WorkspacePage::library);
        model.setCleansOnOpen(true);
        model.setExportDestination(oskel::ExportDestination::folder);
        oskel::SoundSettings sound = model.sound();
        sound.noise = 80;
        model.setSound(sound);
        model.setCustomSound(sound);
        model.setMatchedListening(false);
        model.setSoundView(oskel::SoundViewMode::analysis);
        model.setInsightTab(oskel::InsightTab::captions);
        model.setCaptionsInVideos(true);
        model.setCaptionLanguage(std::string("de"));
        model.setShowsInsightsTip(false);
        std::vector<oskel::WordFix> fixes;
        for (int i = 0; i < 40; ++i)
            fixes.push_back(oskel::WordFix(oskel::Uuid::random(), "word" + std::to_string(i), "Word " + std::to_string(i)));
        model.setWordFixes(fixes);
        for (int i = 0; i < 50; ++i) {
            const fs::path file = recordings / ("interview " + std::to_string(i) + ".m4a");
            std::ofstream(file) << "m4a";
            // Each remembered recording refers to a real file, written just above with placeholder
            // bytes.
            model.rememberSession(file, sound);
        }
        model.shutdown();
    }
    // Flushes the settings store to disk; skipped when `defaults` is not a `SettingsStore`.
    if (auto* settings = dynamic_cast<oskel::SettingsStore*>(storage.defaults.get())) settings->sync();
    // Only a warning: the benchmark still runs, with whatever was written.
    if (!fs::exists(oskel::Paths::preferencesFile()) || !fs::exists(oskel::Paths::applicationSupport() / "sessions.json"))
        std::fprintf(stderr, "bench_startup: the full preferences were not written\n");
}

// One Home for every iteration; the full preferences are written once, before the loop, and both
// programs start from them.
void measure(benchmark::State& state, bool full) {
    Home home;
    if (full) fillPreferences(home);
    double vantor = 0, reference = 0;
    for (auto _ : state) {
        const double v = secondsToFirstPaint(VANTOR_EXECUTABLE, {}, home);
        const double r = secondsToFirstPaint(selfPath, {"--reference-window"}, home);
        // A failed start of either program ends the whole benchmark, not just this iteration.
        if (v < 0 || r < 0) {
            state.SkipWithError("a program did not report its first paint");
            return;
        }
        vantor += v;
        reference += r;
        // The manual time is Vantor's alone; the reference time goes only into the counters.
        state.SetIterationTime(v);
    }
    state.counters["reference_ms"] = 1000 * reference / static_cast<double>(state.iterations());
    // A ratio of the sums, equal to that of the means: 10 runs totalling 3.0 s against 1.5 s give
    // 2.0, the target's limit.
    state.counters["ratio"] = vantor / reference;
}

void BM_StartupToFirstPaint(benchmark::State& state) {
    measure(state, false);
}
void BM_StartupToFirstPaintFullPreferences(benchmark::State& state) {
    measure(state, true);
}
BENCHMARK(BM_StartupToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartupToFirstPaintFullPreferences)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    // Checked before anything else, so the reference child builds its own QApplication and never
    // starts the benchmarks.
    if (argc > 1 && std::string(argv[1]) == "--reference-window") return referenceWindow(argc, argv);
    // Resolved once, since `posix_spawn` does not search PATH and needs a path to the binary.
    selfPath = fs::canonical("/proc/self/exe").string();
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
