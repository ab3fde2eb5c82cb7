#pragma once

// File names: which files Vantor opens, and the names it gives exported files.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

enum class FileKind { audio, video, other };

// Which files are recordings Vantor opens, judged from the name alone.
namespace SupportedFiles {

inline constexpr std::array<std::string_view, 9> audioExtensions{"m4a",  "wav", "mp3",  "aiff", "aif",
                                                                 "aifc", "caf", "flac", "aac"};
inline constexpr std::array<std::string_view, 3> videoExtensions{"mp4", "mov", "m4v"};
// The formats named to users (more open than are named).
inline constexpr std::array<std::string_view, 6> displayFormats{"M4A", "WAV", "MP3", "AIFF", "MP4", "MOV"};

// By the extension after the last dot (none when the only dot leads the name), in any letter case.
FileKind kind(std::string_view fileName);

// The desktop's name (a MIME type) for files of each extension above, as the shared MIME database
// registers them; "caf" has no entry there, so Apple's own name stands for it.
struct MimeName {
    std::string_view extension;
    std::string_view type;
};
inline constexpr std::array<MimeName, 12> mimeNames{{{"m4a", "audio/mp4"},
                                                     {"wav", "audio/x-wav"},
                                                     {"mp3", "audio/mpeg"},
                                                     {"aiff", "audio/x-aiff"},
                                                     {"aif", "audio/x-aiff"},
                                                     {"aifc", "audio/x-aifc"},
                                                     {"caf", "audio/x-caf"},
                                                     {"flac", "audio/flac"},
                                                     {"aac", "audio/aac"},
                                                     {"mp4", "video/mp4"},
                                                     {"mov", "video/quicktime"},
                                                     {"m4v", "video/mp4"}}};

// Every type once, in the order above: what the desktop entry offers to open.
std::vector<std::string> mimeTypes();

} // namespace SupportedFiles

// Names of exported files.
namespace ExportNaming {

inline constexpr std::string_view mark = " (Vantor)";
inline constexpr std::string_view fallbackName = "Recording";

// 'Interview.mp3' → 'Interview (Vantor).wav'; a name already marked is not marked twice. Never hidden
// (leading dots go: '.wav' → 'wav (Vantor).wav') and never longer than a file name may be: a long stem is
// shortened at a character boundary, the mark and the extension stay.
std::string suggestedName(std::string_view sourceName);
// 'Clip.MOV' → 'Clip (Vantor).mov', anything else → '… (Vantor).mp4'.
std::string suggestedVideoName(std::string_view sourceName);
// "mov" for a .mov source (any letter case), otherwise "mp4".
std::string_view videoContainerExtension(std::string_view sourceName);

// The first file in `folder` that `exists` says is free: the name itself, then 'name 2.ext', 'name 3.ext', …
// `exists` is called once per candidate; the file system is never touched here.
// The result always lies directly inside `folder`: slashes and NULs are dropped from the name, "", "." and
// ".." become "Recording", and a name longer than a file name may be (255 bytes) is shortened at a character
// boundary before its mark (" (Vantor)", kept), number and extension.
std::filesystem::path uniqueURL(const std::filesystem::path& folder, std::string_view name,
                                const std::function<bool(const std::filesystem::path&)>& exists);

// A file stem from a title: no path or shell-special characters, control or format characters or line breaks,
// no whitespace or dots at the ends, single spaces, at most 80 characters and at most `maxStemBytes` bytes of
// UTF-8. Nothing when no usable character is left.
inline constexpr std::size_t maxStemBytes = 200;
std::optional<std::string> fileStem(std::string_view title);

} // namespace ExportNaming
} // namespace oskel
