#pragma once

#include "Engines/Bundle.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace oskel {

// Finds the DeepFilterNet model archive. Only checks that something exists; the library validates it.
namespace ModelLocator {

inline constexpr std::string_view fileName = "DeepFilterNet3_onnx.tar.gz";

// In order: the bundle's resources, $OSKEL_MODEL_PATH, the development resources (Paths).
std::optional<std::filesystem::path> modelURL(const Bundle& bundle);

// The search itself, with the environment value and the development resources folder given.
std::vector<std::filesystem::path> candidates(const Bundle& bundle, const char* environmentPath,
                                              const std::optional<std::filesystem::path>& developmentFolder);
std::optional<std::filesystem::path> firstExisting(const std::vector<std::filesystem::path>& candidates);

} // namespace ModelLocator
} // namespace oskel
