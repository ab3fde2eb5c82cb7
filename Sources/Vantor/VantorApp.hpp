#pragma once

// The program behind its front (main.cpp): Qt, FFmpeg and the engines live in this shared library, which the
// front loads only for a command line with work to do, so usage errors and the help text cost no more than
// starting the front itself. Called with the process's own arguments; gives its exit status.
extern "C" __attribute__((visibility("default"))) int vantor_app_main(int argc, char** argv);

// What the front looks the entry up by.
inline constexpr const char* vantorAppEntry = "vantor_app_main";
