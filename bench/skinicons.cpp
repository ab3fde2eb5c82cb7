// The icon step at launch when nothing has to change (target at most 2 ms): the window icon from the
// loaded picture, then the launchers' copy found current (one small read and a digest of the installed
// entry), in temporary data folders with an installed entry and the sky picture.
#include "Look/FinderIcon.hpp"
#include "Look/SkinStore.hpp"
#include "QtBenchMain.hpp"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace oskel;

namespace {

void BM_AppIconAtLaunchUnchanged(benchmark::State& state) {
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const fs::path system = root / "system";
    fs::create_directories(system / "applications");
    fs::create_directories(system / "icons/hicolor/256x256/apps");
    fs::copy_file(fs::path(OSKEL_SOURCE_DIR) / "Resources/com.tidewell.vantor.desktop",
                  system / "applications/com.tidewell.vantor.desktop");
    std::ofstream(system / "icons/hicolor/256x256/apps/com.tidewell.vantor.sky.png") << "png";
    setenv("XDG_DATA_HOME", (root / "user").c_str(), 1);
    setenv("XDG_DATA_DIRS", system.c_str(), 1);

    auto defaults = std::make_shared<MemoryPrefStore>();
    SkinPreference{Skin::sky, AppearanceMode::light, true}.save(*defaults);
    SkinStore store(defaults);
    store.applyAppIcon(); // the first launch writes the copy
    if (!fs::exists(FinderIcon::overridePath())) state.SkipWithError("the launchers' copy was not written");
    for (auto _ : state)
        store.applyAppIcon();
}
BENCHMARK(BM_AppIconAtLaunchUnchanged)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
