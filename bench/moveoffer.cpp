// The launch-time check of the offer to move a copy out of Downloads, on the GUI thread, when nothing is
// offered (target at most 1 ms):
// - managed: offerIfNeeded() as the window calls it from a build tree or a package install.
// - first detection: what InstallKind::current() costs once per process (/proc/self/exe, $APPIMAGE, the
// marker).
// - portable elsewhere: a self-contained copy outside Downloads, with the desktop's Downloads folder looked
// up
//   (user-dirs.dirs) and the policy's resolved paths.
#include "Kit/InstallKind.hpp"
#include "QtBenchMain.hpp"
#include "Window/MoveToApplications.hpp"

#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using oskel::InstallKind;
using oskel::MoveToApplications;

namespace {

void BM_ManagedOffer(benchmark::State& state) {
    InstallKind::current();
    for (auto _ : state)
        MoveToApplications::offerIfNeeded(nullptr, {});
}
BENCHMARK(BM_ManagedOffer)->Unit(benchmark::kMicrosecond);

void BM_FirstDetection(benchmark::State& state) {
    for (auto _ : state) {
        std::error_code ec;
        const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
        const char* appImage = std::getenv("APPIMAGE");
        const char* appDir = std::getenv("APPDIR");
        benchmark::DoNotOptimize(
            InstallKind::detect(executable, appImage ? std::optional<std::string>(appImage) : std::nullopt,
                                appDir ? std::optional<std::string>(appDir) : std::nullopt));
    }
}
BENCHMARK(BM_FirstDetection)->Unit(benchmark::kMicrosecond);

void BM_PortableElsewhere(benchmark::State& state) {
    QTemporaryDir dir;
    const fs::path home = dir.path().toStdString();
    const fs::path folder = home / "Programs" / "Vantor";
    fs::create_directories(folder / "share" / "vantor");
    fs::create_directories(home / "Downloads");
    fs::create_directories(home / ".config");
    std::ofstream(folder / InstallKind::portableMarker).put('\n');
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    const InstallKind install = InstallKind::detect(folder / "bin" / "vantor", std::nullopt, std::nullopt);
    int asked = 0;
    for (auto _ : state) {
        auto env = MoveToApplications::Environment::standard(nullptr, {});
        env.install = install;
        env.ask = [&](const QString&, std::function<void(bool)>) { ++asked; };
        MoveToApplications flow(std::move(env));
        flow.start();
    }
    if (asked != 0) state.SkipWithError("the copy outside Downloads was asked");
}
BENCHMARK(BM_PortableElsewhere)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
