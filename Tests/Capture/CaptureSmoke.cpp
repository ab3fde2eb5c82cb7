// The workspace capture end to end: runs the built program with --capture-workspace in a home of its own on
// an offscreen 2560 × 1440 screen and checks its status, lines, files and pictures, and that it stored
// nothing. Usage: capture_smoke VANTOR OUTPUT-FOLDER (the folder is emptied first and kept afterwards).

#include <QCoreApplication>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Counts failed expectations. Checks go on after a failure, so one run reports them all, and any
// failure makes the exit status 1.
int failures = 0;

void expect(bool condition, const std::string& what) {
    if (condition) return;
    ++failures;
    std::fprintf(stderr, "capture_smoke: %s\n", what.c_str());
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders and replaces any file already there.
void writeAll(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Every PNG the run must write, with the window size it is taken at (height 0: at least 200).
std::vector<std::pair<std::string, QSize>> expectedPictures() {
    std::vector<std::pair<std::string, QSize>> out;
    // 4 sizes × 6 pages give 24 pictures, Settings' 5 categories × 2 sizes give 10, and 6 skins ×
    // 2 looks give 12. Each look adds 6 Waveform or Analysis pictures, 2 not-cleaned pictures and
    // 1 panel picture, 9 × 2 = 18 in all. The total is 64.
    const QSize pageSizes[] = {{760, 640}, {1120, 800}, {1680, 1050}, {2560, 1440}};
    for (const QSize size : pageSizes)
        for (const char* page : {"enhance", "compare", "batch", "recent", "audio-engines", "settings"})
            out.emplace_back(std::string(page) + "-" + std::to_string(size.width()) + ".png", size);
    for (const QSize size : {QSize(760, 640), QSize(1120, 800)})
        for (const char* category : {"general", "appearance", "updates", "storage", "about"})
            out.emplace_back(
                "settings-" + std::string(category) + "-" + std::to_string(size.width()) + ".png", size);
    for (const char* skin : {"green", "signature", "sky", "turquoise", "bordeaux", "wisteria"})
        for (const char* look : {"light", "dark"})
            out.emplace_back("enhance-" + std::string(skin) + "-" + look + ".png", QSize(1120, 800));
    for (const char* look : {"light", "dark"}) {
        for (const QSize size : {QSize(760, 640), QSize(1120, 800), QSize(1680, 1050)})
            for (const char* mode : {"waveform", "analysis"})
                out.emplace_back("enhance-" + std::string(mode) + "-" + std::to_string(size.width()) + "-" +
                                     look + ".png",
                                 size);
        for (const QSize size : {QSize(760, 640), QSize(1120, 800)})
            out.emplace_back("enhance-not-cleaned-" + std::to_string(size.width()) + "-" + look + ".png",
                             size);
        // Height 0 means the width must match exactly and the height must be at least 200.
        out.emplace_back("appearance-panel-" + std::string(look) + ".png", QSize(300, 0));
    }
    return out;
}

} // namespace

// Status 2 is a wrong argument count; otherwise the status is 1 on any failed expectation and 0
// when all hold.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: capture_smoke VANTOR OUTPUT-FOLDER\n");
        return 2;
    }
    const QString vantor = QString::fromLocal8Bit(argv[1]);
    const fs::path out = argv[2];
    // The seeded files hold "older", which is neither a PNG nor a 288,044-byte recording, so a run
    // that failed to replace them fails the decode or size check.
    fs::remove_all(out);
    // Older files of the same names are replaced.
    writeAll(out / "Generated interview.wav", "older");
    writeAll(out / "enhance-760.png", "older");
    writeAll(out / "appearance-panel-dark.png", "older");

    // Holds the home, runtime folder, screen file and socket path; the folder is removed when main
    // returns.
    QTemporaryDir scratch;
    const fs::path home = fs::path(scratch.path().toStdString()) / "home";
    const fs::path config = home / ".config", data = home / ".local/share", cache = home / ".cache";
    for (const fs::path& folder : {config, data, cache})
        fs::create_directories(folder);
    // A stored skin the capture's skin pass must leave as it is on disk.
    const fs::path preferences = config / "com.tidewell.vantor" / "preferences.json";
    // The run must leave this compared byte for byte unchanged, even though its skin pass shows
    // every skin.
    const std::string stored = "{\n    \"Vantor.appearance.skin.v1\": \"sky\"\n}\n";
    writeAll(preferences, stored);
    const fs::path screen = fs::path(scratch.path().toStdString()) / "screen.json";
    // One 2560 × 1440 screen at 96 dpi and a device pixel ratio of 1, as large as the largest page
    // size.
    writeAll(screen, R"({"screens": [{"name": "capture", "x": 0, "y": 0, "width": 2560, "height": 1440,)"
                     R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");

    // HOME and the XDG folders point into the scratch folder, so anything the run stores lands
    // where the checks below look for it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.native()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(config.native()));
    env.insert("XDG_DATA_HOME", QString::fromStdString(data.native()));
    env.insert("XDG_CACHE_HOME", QString::fromStdString(cache.native()));
    const fs::path runtime = fs::path(scratch.path().toStdString()) / "runtime";
    fs::create_directories(runtime);
    // The runtime folder is owner-only (0700); Qt reports a runtime folder with other permissions
    // on standard error, which would fail the empty standard error check.
    fs::permissions(runtime, fs::perms::owner_all);
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.native()));
    // Without a session bus address, the run cannot reach the session bus of whoever runs the
    // test.
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + QString::fromStdString(screen.native()));
    env.insert("SDL_AUDIODRIVER", "dummy");
    env.insert("VANTOR_INSTANCE_SOCKET",
               QString::fromStdString((fs::path(scratch.path().toStdString()) / "s").native()));

    QProcess process;
    process.setProcessEnvironment(env);
    process.start(vantor, {"--capture-workspace", QString::fromStdString(out.native())});
    // ctest's own time limit ends a run that never finishes.
    process.waitForFinished(-1);
    const std::string stdoutText = process.readAllStandardOutput().toStdString();
    const std::string stderrText = process.readAllStandardError().toStdString();
    // Only the program's standard output is echoed; its standard error shows only inside a failure
    // message.
    std::fputs(stdoutText.c_str(), stdout);

    expect(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
           "the run did not end with status 0 (" + std::to_string(process.exitCode()) + ")");
    expect(stderrText.empty(), "standard error was not empty: " + stderrText);
    const std::string ok =
        "WORKSPACE CHECK OK: six sections at minimum, standard, large and full-screen sizes, the "
        "preview growing with the window, every part of Settings, Enhance in every skin, "
        "Waveform and Analysis with a loop, a recording waiting for Clean audio, and the "
        "Appearance panel\n";
    // Checks only the end of the output, so earlier lines may hold anything.
    expect(stdoutText.size() >= ok.size() && stdoutText.ends_with(ok),
           "the last line is not the CHECK OK line");

    std::set<std::string> expectedNames{"Generated interview.wav"};
    for (const auto& [name, size] : expectedPictures())
        expectedNames.insert(name);
    // A name repeated in the list would shrink the set below 65 and fail here.
    expect(expectedNames.size() == 65, "the expected list does not hold 64 pictures and the recording");
    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(out))
        written.insert(entry.path().filename().string());
    // Equality fails both on a missing file and on any extra one.
    expect(written == expectedNames, "the folder does not hold exactly the 64 pictures and the recording");
    for (const auto& [name, size] : expectedPictures()) {
        QImageReader reader(QString::fromStdString((out / name).native()), "png");
        const QImage picture = reader.read();
        if (picture.isNull()) {
            expect(false, name + " does not decode as PNG");
            continue;
        }
        // Every other picture must be exactly the window size it was taken at.
        const bool fits = size.height() == 0 ? picture.width() == size.width() && picture.height() >= 200
                                             : picture.size() == size;
        expect(fits,
               name + " is " + std::to_string(picture.width()) + " × " + std::to_string(picture.height()));
    }
    // A 44-byte header plus 96,000 samples at three bytes each gives 288,044 bytes.
    expect(fs::file_size(out / "Generated interview.wav") == 44 + 96'000 * 3,
           "the recording is not 96,000 samples");

    // Nothing stored: the skin preference as it was, no Recent list, no cached sound.
    expect(readAll(preferences) == stored, "the stored preferences changed");
    std::set<std::string> configFiles;
    // Walks the whole preferences folder; only preferences.json may exist anywhere in it.
    for (const auto& entry : fs::recursive_directory_iterator(preferences.parent_path()))
        configFiles.insert(entry.path().filename().string());
    expect(configFiles == std::set<std::string>{"preferences.json"}, "files appeared beside the preferences");
    expect(!fs::exists(data / "Vantor" / "sessions.json"), "a Recent list was written");
    // The cache folder may exist, but it may hold folders only, never a file.
    if (fs::exists(cache / "com.tidewell.vantor"))
        for (const auto& entry : fs::recursive_directory_iterator(cache / "com.tidewell.vantor"))
            expect(!entry.is_regular_file(), "a cache file was written: " + entry.path().string());

    // Success prints one line; failures were already printed one by one on standard error.
    if (failures == 0) std::puts("capture_smoke: passed");
    return failures == 0 ? 0 : 1;
}
