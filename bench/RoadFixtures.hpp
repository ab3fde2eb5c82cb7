#pragma once

// The files and cuts the main-road benchmarks share: the hour's recording as WAV and MP3, a 10-minute
// 1080p movie, and a 3 s cut in every minute. Files are made once with the ffmpeg command and kept in the
// temp folder between runs.

#include "Insights/Tighten.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace oskel::bench {

// The recording's length: 60 minutes unless VANTOR_ROAD_MINUTES says otherwise.
inline double roadMinutes() {
    const char* m = std::getenv("VANTOR_ROAD_MINUTES");
    return m && *m ? std::atof(m) : 60.0;
}

inline std::filesystem::path roadFolder() {
    const auto folder = std::filesystem::temp_directory_path() / "vantor-bench-app-road";
    std::filesystem::create_directories(folder);
    return folder;
}

// The recording, made once per length: a tone on the left, noise on the right, 44.1 kHz stereo, as WAV or
// (128 kb/s) MP3; an empty path when ffmpeg could not make it.
inline std::filesystem::path roadRecording(const std::string& extension) {
    namespace fs = std::filesystem;
    const fs::path folder = roadFolder();
    const std::string stem = "road-" + std::to_string(static_cast<int>(roadMinutes() * 60)) + "s";
    const fs::path file = folder / (stem + "." + extension);
    if (fs::exists(file)) return file;
    const fs::path partial = folder / (stem + ".partial." + extension);
    const std::string seconds = std::to_string(roadMinutes() * 60);
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=44100:duration=" + seconds +
        "' -f lavfi -i 'anoisesrc=sample_rate=44100:amplitude=0.05:duration=" + seconds +
        "' -filter_complex '[0][1]amerge=inputs=2[a]' -map '[a]' " +
        (extension == "mp3" ? "-c:a libmp3lame -b:a 128k " : "-c:a pcm_s16le ") + "'" + partial.string() +
        "'";
    if (std::system(command.c_str()) != 0) return {};
    fs::rename(partial, file);
    return file;
}

// A 10-minute 1080p movie with sound; nothing when ffmpeg could not make it.
inline std::optional<std::filesystem::path> roadVideo() {
    namespace fs = std::filesystem;
    const fs::path folder = roadFolder() / "video";
    fs::create_directories(folder);
    const fs::path source = folder / "road-1080p-600s.mp4";
    if (!fs::exists(source)) {
        const fs::path partial = folder / "partial.mp4";
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=600 -f lavfi "
            "-i "
            "sine=frequency=220:sample_rate=48000:duration=600 -c:v libx264 -preset ultrafast -threads 2 "
            "-pix_fmt yuv420p -c:a aac -shortest '" +
            partial.string() + "'";
        if (std::system(command.c_str()) != 0) return std::nullopt;
        fs::rename(partial, source);
    }
    return source;
}

// A 3 s pause cut in every minute of `seconds`, and the ids that approve them all.
struct RoadCuts {
    std::vector<CutSuggestion> suggestions;
    std::set<std::string> approved;
};

inline RoadCuts minuteCuts(double seconds) {
    RoadCuts cuts;
    for (double at = 30; at + 3 < seconds; at += 60) {
        cuts.suggestions.emplace_back(CutSuggestion::Kind::pause, at, at + 3, "3.0 s pause");
        cuts.approved.insert(cuts.suggestions.back().id());
    }
    return cuts;
}

} // namespace oskel::bench
