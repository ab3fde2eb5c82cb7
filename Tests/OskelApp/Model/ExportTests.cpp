// The single export through the model: destinations and names on real folders, the save and folder
// panels (fake), the refusal of the original, the written files judged by soxi, libsndfile and ffprobe,
// and write faults (a file-size limit in a child process, an unwritable folder, a vanished folder).

#include "AppTestEnvironment.hpp"
#include "Files/Bookmark.hpp"
#include "Files/Files.hpp"
#include "Files/WAVWriter.hpp"
#include "Kit/OwnFolders.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "StoredModel.hpp"
#include "TestSupport.hpp"
#include "Transcript/CutList.hpp"
#include "Values/EngineError.hpp"

#include <QCoreApplication>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel {
// Readable failures.
inline void PrintTo(const ExportOutcome& o, std::ostream* out) {
    *out << (o.kind == ExportOutcome::Kind::saved ? "saved(" + o.file.string() + ")"
                                                  : "failed(" + o.message + ")");
}
} // namespace oskel

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* nameRefusal = "Choose a different name, so your original isn't replaced.";
constexpr const char* folderMissing =
    "Vantor can't find your export folder. Choose it again in Settings \u25B8 General.";
constexpr const char* originalBytes = "the original recording";

// A tone with a little noise, different at every sample, so misplaced samples show.
Samples exportSound(double seconds) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> s(static_cast<std::size_t>(std::lround(seconds * OskelModel::sampleRate)));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 330 * static_cast<double>(i) / 48000)) +
               noise(random);
    return makeSamples(std::move(s));
}

using oskel::test::quoted;

// The files of a folder by name, hidden ones included.
std::set<std::string> exportNamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A 24-bit WAV file as libsndfile reads it: rate, channels, format and the samples as 24-bit values.
struct ReadWAV {
    int rate = 0, channels = 0, format = 0;
    std::vector<int> values;
};

ReadWAV readWAV(const fs::path& file) {
    ReadWAV out;
    SF_INFO info{};
    SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
    if (!sf) return out;
    out.rate = info.samplerate;
    out.channels = info.channels;
    out.format = info.format;
    out.values.resize(static_cast<std::size_t>(info.frames * info.channels));
    out.values.resize(static_cast<std::size_t>(
        sf_read_int(sf, out.values.data(), static_cast<sf_count_t>(out.values.size()))));
    sf_close(sf);
    for (int& v : out.values)
        v >>= 8;
    return out;
}

// The largest difference, in 24-bit steps, between what was read and what the samples should give.
double worstStep(const std::vector<int>& read, std::span<const float> samples) {
    if (read.size() != samples.size()) return INFINITY;
    double worst = 0;
    for (std::size_t i = 0; i < read.size(); ++i)
        worst = std::max(worst, std::abs(read[i] - std::clamp(double{samples[i]}, -1.0, 1.0) * 8388607.0));
    return worst;
}

class Export : public ::testing::Test {
protected:
    TempDir dir;
    FakeModel m;
    std::shared_ptr<FakeFilePanels> panels = std::make_shared<FakeFilePanels>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();

    void SetUp() override {
        m->filePanels = panels;
        m->desktop = desktop;
    }

    // A cleaned result of `source` ready to export; the source is made on disk when missing.
    void ready(const fs::path& source, Samples wet = exportSound(0.5), double audioStartOffset = 0) {
        if (!fs::exists(source)) writeFile(source, originalBytes);
        m->sourceURL = source;
        m->setFileName(source.filename().string());
        m->setIsVideo(SupportedFiles::kind(source.filename().string()) == FileKind::video);
        m->cleaned = CleanedAudio{wet, wet, audioStartOffset, SpeechLevels::unknown()};
        m->audioStartOffset = audioStartOffset;
        m->setPreviewSettings(m->sound());
        m.show(static_cast<double>(sampleSpan(wet).size()) / OskelModel::sampleRate, Phase::ready());
    }

    bool finished(std::chrono::milliseconds wait = shortWait) {
        return waitFor([&] { return !m->isExporting() && m->exportOutcome(); }, wait);
    }

    // Lets the fake panel answer and anything the answer started run to its end.
    void settle() { ASSERT_TRUE(settleJobs()); }

    void approveCut(double start, double end) {
        CutSuggestion cut(CutSuggestion::Kind::pause, start, end, "pause");
        auto cuts = m->cutSuggestions();
        cuts.push_back(cut);
        m->setCutSuggestions(cuts);
        auto ids = m->approvedCutIDs();
        ids.insert(cut.id());
        m->setApprovedCutIDs(ids);
    }
};

} // namespace

// Next to the original and in the export folder: the suggested name, never over an existing file.
TEST_F(Export, DirectDestinationsGiveAFreeNameBesideTheOriginalOrInTheFolder) {
    struct Case {
        std::string source;
        ExportDestination destination;
        std::vector<std::string> existing; // beside the target
        std::string expected;
    };
    const Case cases[] = {
        {"talk.m4a", ExportDestination::nextToOriginal, {}, "talk (Vantor).wav"},
        {"talk.m4a", ExportDestination::nextToOriginal, {"talk (Vantor).wav"}, "talk (Vantor) 2.wav"},
        {"talk.m4a",
         ExportDestination::nextToOriginal,
         {"talk (Vantor).wav", "talk (Vantor) 2.wav"},
         "talk (Vantor) 3.wav"},
        {"notes (Vantor).wav", ExportDestination::nextToOriginal, {}, "notes (Vantor) 2.wav"},
        {".wav", ExportDestination::nextToOriginal, {}, "wav (Vantor).wav"}, // never a hidden name
        {"  .m4a", ExportDestination::nextToOriginal, {}, "Recording (Vantor).wav"},
        {"talk.m4a", ExportDestination::folder, {}, "talk (Vantor).wav"},
        {"talk.m4a", ExportDestination::folder, {"talk (Vantor).wav"}, "talk (Vantor) 2.wav"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " → " + c.expected);
        const fs::path originals = dir / ("originals" + std::to_string(n));
        const fs::path exports = dir / ("exports" + std::to_string(n++));
        fs::create_directories(originals);
        fs::create_directories(exports);
        const fs::path folder = c.destination == ExportDestination::folder ? exports : originals;
        for (const auto& name : c.existing)
            writeFile(folder / name, "earlier " + name);
        m->setExportDestination(c.destination);
        m->setExportFolder(exports);
        ready(originals / c.source);

        m->exportAudioOnly();
        ASSERT_TRUE(finished());
        EXPECT_EQ(m->exportOutcome(), ExportOutcome::saved(folder / c.expected));
        EXPECT_GT(fs::file_size(folder / c.expected), 44u);
        for (const auto& name : c.existing)
            EXPECT_EQ(readFile(folder / name), "earlier " + name);
        EXPECT_EQ(readFile(originals / c.source), originalBytes);
        EXPECT_TRUE(panels->requests.empty());
        EXPECT_EQ(m->errorMessage(), std::nullopt);
    }
}

// A direct export never replaces a file that appeared while it was written (another program's, or
// `vantor clean` run meanwhile): that file keeps its bytes, and the export takes the next number and says so.
TEST_F(Export, AFileThatAppearsAtTheNameDuringTheWriteIsKept) {
    struct Case {
        std::string source;
        ExportDestination destination;
        std::string taken, expected;
    };
    const Case cases[] = {
        {"talk.m4a", ExportDestination::nextToOriginal, "talk (Vantor).wav", "talk (Vantor) 2.wav"},
        {"talk.m4a", ExportDestination::folder, "talk (Vantor).wav", "talk (Vantor) 2.wav"},
        {"clip.mov", ExportDestination::nextToOriginal, "clip (Vantor).mov", "clip (Vantor) 2.mov"},
        {"clip.mp4", ExportDestination::folder, "clip (Vantor).mp4", "clip (Vantor) 2.mp4"},
    };
    const std::string meanwhile = "written by another program meanwhile";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source +
                     (c.destination == ExportDestination::folder ? " in the folder" : " beside it"));
        const fs::path originals = dir / ("originals" + std::to_string(n));
        const fs::path exports = dir / ("exports" + std::to_string(n++));
        fs::create_directories(originals);
        fs::create_directories(exports);
        const fs::path folder = c.destination == ExportDestination::folder ? exports : originals;
        const fs::path taken = folder / c.taken;
        // The writers as they are, each making the file at the name first, while the export is under way.
        const auto writeWAV = ModelServices::real().writeWAV;
        m->services.writeWAV = [&](std::span<const float> exportSound, const fs::path& to) {
            writeFile(taken, meanwhile);
            writeWAV(exportSound, to);
        };
        m->services.writeMovie = [&](const fs::path&, std::span<const float>, double, const fs::path& to,
                                     const std::vector<CaptionTrack>&, const std::vector<ClosedRange>&) {
            writeFile(taken, meanwhile);
            writeFile(to, "the cleaned movie");
        };
        m->setExportDestination(c.destination);
        m->setExportFolder(exports);
        ready(originals / c.source);
        m->exportResult();
        ASSERT_TRUE(finished());
        EXPECT_EQ(m->exportOutcome(), ExportOutcome::saved(folder / c.expected));
        EXPECT_EQ(readFile(taken), meanwhile);
        EXPECT_NE(readFile(folder / c.expected), meanwhile);
        EXPECT_GT(fs::file_size(folder / c.expected), 0u);
        // Nothing hidden left behind.
        std::set<std::string> expectedNames{c.taken, c.expected};
        if (folder == originals) expectedNames.insert(c.source);
        EXPECT_EQ(exportNamesIn(folder), expectedNames);
    }
}

// A video whose source went away (or no longer reads) fails naming it, as a failed write names its file.
TEST_F(Export, AVideoWhoseSourceCannotBeReadAgainNamesIt) {
    m->setExportDestination(ExportDestination::nextToOriginal);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        std::string message;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& f) { fs::remove(f); },
         "The file \u201cclip.mov\u201d couldn't be opened: No such file or directory"},
        {"not a movie", [](const fs::path& f) { writeFile(f, "no longer a movie"); },
         "The file \u201cclip.mov\u201d couldn't be opened."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path source = dir / c.what / "clip.mov";
        fs::create_directories(source.parent_path());
        ready(source);
        c.spoil(source);
        m->setExportOutcome(std::nullopt);
        m->exportResult();
        ASSERT_TRUE(finished(workWait)) << "the export";
        EXPECT_EQ(m->exportOutcome(), ExportOutcome::failed(c.message));
        EXPECT_FALSE(fs::exists(source.parent_path() / "clip (Vantor).mov"));
    }
}

// Asking: the panel's title, button, kind, suggested name and starting folder; cancelling changes nothing.
TEST_F(Export, SavePanelsAreSetUpPerKindAndACancelChangesNothing) {
    struct Case {
        std::string source;
        bool audioOnly;
        FilePanels::SaveRequest expected;
    };
    // Both start beside the recording, never in the process's working folder.
    const fs::path videos = dir / "videos";
    const Case cases[] = {
        {"talk.m4a",
         false,
         {"talk (Vantor).wav", videos, ContentType::wav, "wav", "Export cleaned audio", "Export"}},
        {"Clip.MOV",
         false,
         {"Clip (Vantor).mov", videos, ContentType::quickTimeMovie, "mov", "Export video with cleaned sound",
          "Export"}},
        {"clip.m4v",
         false,
         {"clip (Vantor).mp4", videos, ContentType::mpeg4Movie, "mp4", "Export video with cleaned sound",
          "Export"}},
        {"Clip.MOV",
         true,
         {"Clip (Vantor).wav", videos, ContentType::wav, "wav", "Export cleaned audio", "Export"}},
    };
    const auto earlier = ExportOutcome::failed("an earlier failure");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ready(videos / c.source);
        m->setExportOutcome(earlier);
        panels->requests.clear();
        c.audioOnly ? m->exportAudioOnly() : m->exportResult();
        ASSERT_EQ(panels->requests.size(), 1u);
        const auto& r = panels->requests[0];
        EXPECT_EQ(r.kind, FakeFilePanels::Kind::save);
        EXPECT_EQ(r.presentation, PanelPresentation::freeStanding); // no window here
        EXPECT_EQ(r.save->suggestedName, c.expected.suggestedName);
        EXPECT_EQ(r.save->folder, c.expected.folder);
        EXPECT_EQ(r.save->type, c.expected.type);
        EXPECT_EQ(r.save->defaultSuffix, c.expected.defaultSuffix);
        EXPECT_EQ(r.save->title, c.expected.title);
        EXPECT_EQ(r.save->acceptLabel, c.expected.acceptLabel);
        settle(); // the empty queue answers: cancelled
        EXPECT_FALSE(m->isExporting());
        EXPECT_EQ(m->exportOutcome(), earlier);
        EXPECT_EQ(m->errorMessage(), std::nullopt);
        for (const auto& name : exportNamesIn(videos))
            EXPECT_EQ(name.find("(Vantor)"), std::string::npos) << name;
    }
}

// A recording piped into `vantor open -` lies in a run folder that a later run's sweep empties: no export
// is suggested or written there, whether the panel asks or the preference says next to the original; the
// panel starts in its usual folder instead.
TEST_F(Export, AFolderOfStandardInputCopiesIsNeverSuggested) {
    ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    const fs::path runs[] = {OwnFolders::standardInputFolder(dir / "tmp") /
                                 "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                             OwnFolders::standardInputFallback() / "run"};
    for (const fs::path& run : runs) {
        for (const char* source : {"second take.wav", "clip.mov"}) {
            for (const auto destination : {ExportDestination::ask, ExportDestination::nextToOriginal}) {
                SCOPED_TRACE(run.string() + " " + source + " " + std::string(rawValue(destination)));
                fs::create_directories(run);
                ready(run / source);
                m->setExportDestination(destination);
                panels->requests.clear();
                m->exportResult();
                ASSERT_EQ(panels->requests.size(), 1u);
                EXPECT_EQ(panels->requests[0].save->folder, std::nullopt);
                settle();
                for (const auto& name : exportNamesIn(run))
                    EXPECT_EQ(name.find("(Vantor)"), std::string::npos) << name;
            }
        }
    }
    // Beside an ordinary recording the panel still starts in its folder.
    ready(dir / "takes" / "talk.wav");
    m->setExportDestination(ExportDestination::ask);
    panels->requests.clear();
    m->exportResult();
    ASSERT_EQ(panels->requests.size(), 1u);
    EXPECT_EQ(panels->requests[0].save->folder, dir / "takes");
    settle();
}

// A folder that is gone, is now a file, or was never chosen: the banner, then the panel, whose answer
// exports normally.
TEST_F(Export, AMissingExportFolderShowsTheBannerThenThePanel) {
    writeFile(dir / "now a file", "x");
    const std::optional<fs::path> folders[] = {dir / "deleted", dir / "now a file", std::nullopt};
    int n = 0;
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.value_or("(none)").string());
        ready(dir / "talk.m4a");
        m->setExportDestination(ExportDestination::folder);
        m->setExportFolder(folder);
        m->clearError();
        panels->requests.clear();
        const fs::path target = dir / ("chosen " + std::to_string(n++) + ".wav");
        panels->replies = {target};
        m->setExportOutcome(std::nullopt);
        m->exportAudioOnly();
        EXPECT_EQ(m->errorMessage(), folderMissing);
        ASSERT_EQ(panels->requests.size(), 1u);
        EXPECT_EQ(panels->requests[0].kind, FakeFilePanels::Kind::save);
        ASSERT_TRUE(finished());
        EXPECT_EQ(m->exportOutcome(), ExportOutcome::saved(target));
        EXPECT_TRUE(fs::exists(target));
        EXPECT_EQ(m->exportFolder(), folder);
        EXPECT_EQ(m->exportDestination(), ExportDestination::folder);
    }
}

// Not ready, changes pending, an export running, no result, a video without its file: nothing at all.
TEST_F(Export, ExportsAskedForAtTheWrongTimeDoNothing) {
    struct Case {
        std::string what;
        std::function<void(OskelModel&)> spoil;
    };
    const Case cases[] = {
        {"changes pending",
         [](OskelModel& m) {
             SoundSettings changed = m.sound();
             changed.noise = changed.noise == 40 ? 50 : 40;
             m.setSound(changed);
         }},
        {"export running", [](OskelModel& m) { m.setIsExporting(true); }},
        {"cleaning", [](OskelModel& m) { m.setPhase(Phase::cleaning(0.5)); }},
        {"original", [](OskelModel& m) { m.setPhase(Phase::original()); }},
        {"no result", [](OskelModel& m) { m.cleaned.reset(); }},
        {"video without its file", [](OskelModel& m) { m.sourceURL.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ready(dir / "clip.mp4");
        m->setExportDestination(ExportDestination::nextToOriginal);
        m->setExportOutcome(std::nullopt);
        c.spoil(*m.model);
        const bool running = m->isExporting();
        m->exportResult();
        if (c.what != "video without its file") m->exportAudioOnly();
        settle();
        EXPECT_EQ(m->isExporting(), running);
        EXPECT_EQ(m->exportOutcome(), std::nullopt);
        EXPECT_EQ(m->errorMessage(), std::nullopt);
        EXPECT_TRUE(panels->requests.empty());
        EXPECT_EQ(exportNamesIn(dir.path()), std::set<std::string>{"clip.mp4"});
        m->setIsExporting(false);
    }
}

// While one export runs, asking again writes nothing more.
TEST_F(Export, ASecondExportWhileOneRunsDoesNothing) {
    m->setExportDestination(ExportDestination::nextToOriginal);
    ready(dir / "talk.m4a", exportSound(2));
    m->exportAudioOnly();
    EXPECT_TRUE(m->isExporting());
    EXPECT_EQ(m->exportOutcome(), std::nullopt);
    m->exportAudioOnly();
    m->exportResult();
    ASSERT_TRUE(finished());
    settle();
    EXPECT_EQ(m->exportOutcome(), ExportOutcome::saved(dir / "talk (Vantor).wav"));
    EXPECT_EQ(exportNamesIn(dir.path()), (std::set<std::string>{"talk.m4a", "talk (Vantor).wav"}));
}

// The original itself, a link to it, or its path spelled another way: audio shows the banner and starts
// nothing, video ends as failed; the original keeps its bytes.
TEST_F(Export, TheOriginalsOwnPathIsRefused) {
    const fs::path folder = dir / "takes";
    const fs::path original = folder / "notes (Vantor).wav";
    ready(original);
    fs::create_directories(folder / "sub");
    fs::create_symlink(original, dir / "link.wav");
    const fs::path answers[] = {original, dir / "link.wav",
                                folder / "sub" / ".." / "." / original.filename()};
    const auto earlier = ExportOutcome::saved(dir / "earlier.wav");
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.string());
        m->clearError();
        m->setExportOutcome(earlier);
        panels->replies = {answer};
        m->exportAudioOnly();
        ASSERT_EQ(panels->requests.back().save->suggestedName, "notes (Vantor).wav"); // accepted as offered
        ASSERT_TRUE(waitFor([&] { return m->errorMessage().has_value(); }));
        EXPECT_EQ(m->errorMessage(), nameRefusal);
        settle();
        EXPECT_FALSE(m->isExporting());
        EXPECT_EQ(m->exportOutcome(), earlier);
        EXPECT_EQ(readFile(original), originalBytes);
    }
    EXPECT_EQ(exportNamesIn(folder), (std::set<std::string>{"notes (Vantor).wav", "sub"}));

    const fs::path video = dir / "clip.mov";
    ready(video);
    m->clearError();
    m->setExportOutcome(std::nullopt);
    panels->replies = {video};
    m->exportResult();
    ASSERT_TRUE(finished());
    EXPECT_EQ(m->exportOutcome(), ExportOutcome::failed(nameRefusal));
    EXPECT_EQ(m->errorMessage(), std::nullopt);
    EXPECT_EQ(readFile(video), originalBytes);
}

// A new export is readable by no one its recording keeps out (under umask 022 a 0600 recording gave a 0644
// export); a file the panel was told to replace keeps its own mode.
TEST_F(Export, ANewExportGetsNoMorePermissionThanItsRecording) {
    const auto privately = fs::perms::owner_read | fs::perms::owner_write;
    const auto readable = privately | fs::perms::group_read | fs::perms::others_read;
    struct Case {
        std::string source;
        fs::perms mode;
        std::optional<std::string> panelAnswer; // none: beside the original
        std::optional<fs::perms> replaced;      // the mode of a file at the answer
        fs::perms expected;
    };
    const Case cases[] = {
        {"talk.m4a", privately, std::nullopt, std::nullopt, privately},
        {"talk.m4a", readable, std::nullopt, std::nullopt, readable},
        {"talk.m4a", privately, "chosen.wav", std::nullopt, privately},
        {"talk.m4a", privately, "chosen.wav", readable, readable},
        {"clip.mov", privately, std::nullopt, std::nullopt, privately},
        {"clip.mov", privately, "chosen.mov", std::nullopt, privately},
    };
    m->services.writeMovie = [](const fs::path&, std::span<const float>, double, const fs::path& to,
                                const std::vector<CaptionTrack>&,
                                const std::vector<ClosedRange>&) { writeFile(to, "the cleaned movie"); };
    const auto umask = ::umask(022);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + (c.panelAnswer ? " as " + *c.panelAnswer : " beside it"));
        const fs::path folder = dir / ("permissions" + std::to_string(n++));
        fs::create_directories(folder);
        ready(folder / c.source);
        fs::permissions(folder / c.source, c.mode);
        if (c.replaced) {
            writeFile(folder / *c.panelAnswer, "an earlier file");
            fs::permissions(folder / *c.panelAnswer, *c.replaced);
        }
        m->setExportDestination(c.panelAnswer ? ExportDestination::ask : ExportDestination::nextToOriginal);
        if (c.panelAnswer) panels->replies = {folder / *c.panelAnswer};
        m->setExportOutcome(std::nullopt);
        m->exportResult();
        ASSERT_TRUE(finished());
        ASSERT_EQ(m->exportOutcome()->kind, ExportOutcome::Kind::saved) << m->exportOutcome()->message;
        EXPECT_EQ(fs::status(m->exportOutcome()->file).permissions() & fs::perms::all, c.expected);
        std::set<std::string> names{c.source, m->exportOutcome()->file.filename().string()};
        EXPECT_EQ(exportNamesIn(folder), names) << "nothing hidden left behind";
    }
    ::umask(umask);
}

// soxi and libsndfile read the file as 24-bit mono 48 kHz with the shaped sound in it; approved cuts
// shorten it by exactly their time; a video's sound starts at its first sample, not at the picture's start.
TEST_F(Export, TheWrittenWAVHoldsTheShapedSoundAsReadersSeeIt) {
    if (!haveProgram("soxi")) GTEST_SKIP() << "sox is not installed";
    const Samples wet = exportSound(3);
    const auto samples = sampleSpan(wet);
    m->setExportDestination(ExportDestination::nextToOriginal);

    ready(dir / "talk.m4a", wet);
    m->exportAudioOnly();
    ASSERT_TRUE(finished());
    const fs::path whole = dir / "talk (Vantor).wav";
    ASSERT_EQ(m->exportOutcome(), ExportOutcome::saved(whole));
    const auto soxi = [](const fs::path& f) {
        return runCommand("for o in -t -r -c -b -e -s; do soxi $o " + quoted(f) + "; done").output;
    };
    EXPECT_EQ(soxi(whole), "wav\n48000\n1\n24\nSigned Integer PCM\n144000\n");
    ReadWAV read = readWAV(whole);
    EXPECT_EQ(read.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(read.rate, 48000);
    EXPECT_EQ(read.channels, 1);
    EXPECT_LE(worstStep(read.values, samples), 1.0);
    // The file is exactly the writer's bytes for these samples.
    const auto encoded = WAVWriter::encode24(samples, 48000, 1);
    EXPECT_EQ(readFile(whole), std::string(encoded.begin(), encoded.end()));

    approveCut(0.5, 1.0);
    approveCut(2.0, 2.25);
    m->exportAudioOnly();
    ASSERT_TRUE(finished());
    const fs::path cut = dir / "talk (Vantor) 2.wav";
    ASSERT_EQ(m->exportOutcome(), ExportOutcome::saved(cut));
    EXPECT_EQ(soxi(cut), "wav\n48000\n1\n24\nSigned Integer PCM\n108000\n"); // 0.75 s shorter
    read = readWAV(cut);
    const auto expected = CutList::apply(samples, 48000, m->approvedCuts());
    EXPECT_LE(worstStep(read.values, expected), 1.0);

    m->setCutSuggestions({});
    m->setApprovedCutIDs({});
    ready(dir / "clip.mov", wet, 0.5);
    m->exportAudioOnly();
    ASSERT_TRUE(finished());
    read = readWAV(dir / "clip (Vantor).wav");
    EXPECT_EQ(read.values.size(), samples.size());
    EXPECT_LE(worstStep(read.values, samples), 1.0);
}

// The movie keeps the source's picture packet for packet and carries the cleaned sound as one AAC mono
// 48 kHz track; "Show in Folder" selects it.
TEST_F(Export, TheVideoKeepsItsPictureAndCarriesTheCleanedSound) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "needs ffmpeg";
    const fs::path source = dir / "clip.mp4";
    auto made = runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
                           "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:v libx264 "
                           "-pix_fmt yuv420p -c:a aac -shortest " +
                           quoted(source) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    ready(source, exportSound(2));
    const fs::path target = dir / "out" / "clip (Vantor).mp4";
    fs::create_directories(target.parent_path());
    panels->replies = {target};
    m->exportResult();
    ASSERT_TRUE(finished(workWait)) << "the video's export";
    ASSERT_EQ(m->exportOutcome(), ExportOutcome::saved(target));

    const auto picture = [](const fs::path& f) {
        return runCommand("ffmpeg -nostdin -v error -i " + quoted(f) + " -map 0:v -c copy -f streamhash -")
            .output;
    };
    EXPECT_EQ(picture(target), picture(source));
    EXPECT_NE(picture(target), "");
    const auto streams = runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,channels,"
                                    "sample_rate -of compact=p=0:nk=1 " +
                                    quoted(target));
    EXPECT_EQ(streams.output, "h264|video\naac|audio|48000|1\n");

    m->revealExportedFile();
    EXPECT_EQ(desktop->revealed, std::vector<fs::path>{target});
}

// Run by WriteFaults below in a child of its own: a file-size limit makes the write fail part-way.
TEST_F(Export, ChildWritesUnderAFileSizeLimit) {
    const char* folder = std::getenv("VANTOR_EXPORT_CHILD_FOLDER");
    if (!folder) GTEST_SKIP() << "only run by WriteFaults";
    ready(fs::path(folder) / "talk.m4a", exportSound(20)); // 2.9 MB of WAV
    panels->replies = {fs::path(folder) / "talk (Vantor).wav"};
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1 << 20, 1 << 20};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    m->exportAudioOnly();
    ASSERT_TRUE(finished());
    ASSERT_EQ(m->exportOutcome()->kind, ExportOutcome::Kind::failed);
    std::cout << "outcome: " << m->exportOutcome()->message << "\n";
}

// A write that fails part-way, a folder that can't be written, a folder removed while the panel was open:
// failed with the file's name and the system's reason, nothing partial and no temporary file left, an
// earlier file at the target untouched; nothing to show in the file manager.
TEST_F(Export, WriteFaultsEndAsFailedAndLeaveNothingBehind) {
    // Part-way.
    const fs::path full = dir / "full";
    fs::create_directories(full);
    writeFile(full / "talk (Vantor).wav", "an earlier export");
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto child = runCommand("VANTOR_EXPORT_CHILD_FOLDER=" + quoted(full) + " " + quoted(self) +
                                  " --gtest_filter=Export.ChildWritesUnderAFileSizeLimit");
    EXPECT_EQ(child.status, 0) << child.output;
    EXPECT_NE(child.output.find(
                  "outcome: The file \u201ctalk (Vantor).wav\u201d couldn't be saved: File too large\n"),
              std::string::npos)
        << child.output;
    EXPECT_EQ(readFile(full / "talk (Vantor).wav"), "an earlier export");
    EXPECT_EQ(exportNamesIn(full), (std::set<std::string>{"talk.m4a", "talk (Vantor).wav"}));

    // A folder that can't be written: made immutable for root, read-only for anyone else.
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    const bool root = geteuid() == 0;
    const bool lockedUp =
        root ? runCommand("chattr +i " + quoted(locked) + " 2>/dev/null").status == 0
             : (fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec), true);
    // Removed while the panel was open.
    const fs::path gone = dir / "gone";
    fs::create_directories(gone);

    ready(dir / "talk.m4a", exportSound(1));
    struct Case {
        fs::path target;
        std::string reason;
        std::function<void()> meanwhile;
    };
    std::vector<Case> cases{{gone / "x.wav", "No such file or directory", [&] { fs::remove_all(gone); }}};
    if (lockedUp)
        cases.push_back({locked / "y.wav", root ? "Operation not permitted" : "Permission denied", [] {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string());
        panels->replies = {c.target};
        m->setExportOutcome(std::nullopt);
        m->exportAudioOnly();
        c.meanwhile();
        ASSERT_TRUE(finished());
        EXPECT_EQ(m->exportOutcome(), ExportOutcome::failed("The file \u201c" + c.target.filename().string() +
                                                            "\u201d couldn't be saved: " + c.reason));
        EXPECT_FALSE(fs::exists(c.target));
        m->revealExportedFile();
        EXPECT_TRUE(desktop->revealed.empty());
    }
    if (lockedUp) {
        EXPECT_TRUE(exportNamesIn(locked).empty());
        if (root) runCommand("chattr -i " + quoted(locked));
        fs::permissions(locked, fs::perms::owner_all);
    } else {
        ADD_FAILURE() << "the folder could not be locked";
    }
}

// The chosen folder becomes the export folder and its bookmark is stored, with the destination; under
// --capture-workspace both apply until quit and nothing is stored; a cancel changes nothing.
TEST(ExportFolder, ChoosingAFolderStoresItsBookmarkUnlessCapturing) {
    for (const bool capturing : {false, true}) {
        SCOPED_TRACE(capturing ? "capturing" : "stored");
        ScopedArguments arguments(capturing ? std::vector<std::string>{"vantor", "--capture-workspace"}
                                            : std::vector<std::string>{"vantor"});
        Storage storage;
        const fs::path earlier = storage.dir / "earlier";
        const fs::path chosen = storage.dir / "Cleaned takes";
        fs::create_directories(chosen);
        auto model = storage.makeModel();
        auto panels = std::make_shared<FakeFilePanels>();
        model->filePanels = panels;
        model->setExportFolder(earlier);
        storage.defaults->writes.clear();

        model->chooseExportFolder(); // cancelled
        ASSERT_TRUE(waitFor([&] { return panels->requests.size() == 1; }));
        const auto& r = panels->requests[0];
        EXPECT_EQ(r.kind, FakeFilePanels::Kind::folder);
        EXPECT_EQ(r.presentation, PanelPresentation::freeStanding);
        EXPECT_EQ(r.folder->folder, earlier);
        EXPECT_EQ(r.folder->acceptLabel, "Choose");
        EXPECT_EQ(r.folder->message, "Choose where to save cleaned recordings.");
        ASSERT_TRUE(settleJobs()); // the panel's answer: cancelled
        EXPECT_EQ(model->exportFolder(), earlier);
        EXPECT_EQ(model->exportDestination(), ExportDestination::ask);

        panels->replies = {chosen};
        model->chooseExportFolder();
        ASSERT_TRUE(waitFor([&] { return model->exportDestination() == ExportDestination::folder; }));
        EXPECT_EQ(model->exportFolder(), chosen);
        if (capturing) {
            EXPECT_TRUE(storage.defaults->writes.empty());
        } else {
            const auto written = storage.defaults->written();
            ASSERT_TRUE(written.contains("Vantor.export.folder.v1"));
            EXPECT_EQ(written.at("Vantor.export.folder.v1").bytes(), Bookmark::make(chosen));
            ASSERT_TRUE(written.contains("Vantor.export.destination.v1"));
            EXPECT_EQ(written.at("Vantor.export.destination.v1").text(), "folder");
            // And a model made later finds it.
            auto later = storage.makeModel();
            EXPECT_EQ(later->exportFolder(), chosen);
            EXPECT_EQ(later->exportDestination(), ExportDestination::folder);
        }
    }
}
