# Every outside library comes from Debian's packages (scripts/deps.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)

pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# Double precision: the reference our own transform is checked and timed against.
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# CRC-32 of the cleaned-sound cache files: the same checksum as zlib's, several times faster.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libswscale libavutil)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
# The on-device language model's client (HTTP on loopback).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# The WebRTC header warns under -Wextra: include it as a system directory.
get_target_property(_webrtc_inc PkgConfig::WEBRTC_APM INTERFACE_INCLUDE_DIRECTORIES)
if(_webrtc_inc)
    set_target_properties(PkgConfig::WEBRTC_APM PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_webrtc_inc}")
endif()

# The application window. Imported targets' headers are system headers, so -Wall -Wextra stays on our code.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network DBus Svg)

if(VANTOR_BUILD_TESTS)
    find_package(GTest REQUIRED)
    find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
    pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
endif()
# libebur128 judges loudness in the tests and is the benchmarks' reference run.
if(VANTOR_BUILD_TESTS OR VANTOR_BUILD_BENCH)
    pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
endif()
if(VANTOR_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()
