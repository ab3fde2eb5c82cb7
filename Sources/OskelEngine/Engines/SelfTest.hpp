#pragma once

// `vantor --self-test`: Vantor Clean and Vantor Pro checked on a generated noise.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace oskel {

// "vantor --self-test": both noise-removal engines clean the same generated noise and must lower its
// level by a fixed number of decibels. Runs synchronously, writes nothing to disk.
namespace SelfTest {

inline constexpr std::size_t signalLength = 96'000; // two seconds at 48 kHz
// The measured window leaves out the engines' settling at the start and the last 0.1 s.
inline constexpr std::size_t windowStart = 24'000;
inline constexpr std::size_t windowEnd = 91'200;
inline constexpr double cleanMinimumDB = 15.0;
inline constexpr double proMinimumDB = 6.0;

// Uniform white noise in [-0.03, 0.03) from a 64-bit xorshift, the same on every run and machine.
std::vector<float> testSignal();

// Root mean square over [windowStart, windowEnd), summed in order in double precision.
// The samples must number at least windowEnd.
double windowRMS(std::span<const float> samples);

// 20 log10(input / max(output, 1e-9)): a silent output counts against 1e-9.
double reductionDB(double inputRMS, double outputRMS);

// NumberText::shortest, the form the self-test's lines write their decibels in: "12.5", "3.0".
std::string decimalText(double value);

// Cleans the test signal with the model at the path; throws EngineError on failure.
using Cleaner =
    std::function<std::vector<float>(const std::filesystem::path& model, std::span<const float> signal)>;

// Thrown by a Pro cleaner whose model is installed but does not load: the self-test then says the model
// was not installed rather than that the (Vantor Clean) engine could not start.
struct ProModelUnusable : std::runtime_error {
    ProModelUnusable() : std::runtime_error("Vantor Pro's model could not be loaded") {}
};

struct Setup {
    std::optional<std::filesystem::path> cleanModel; // nothing: no DeepFilterNet archive was found
    Cleaner clean;
    std::optional<std::filesystem::path> proModel; // nothing: no Pro model installed, Pro is skipped
    Cleaner pro;
};

// The installed resources' models (ModelLocator, the Pro model) and the real engines.
Setup installed();

// 0 when every check passed, 1 at the first failure. Result lines go to out, the failure line to err.
int run(const Setup& setup, std::ostream& out, std::ostream& err);

// run(installed(), std::cout, std::cerr).
int run();

} // namespace SelfTest
} // namespace oskel
