// Writes a component's fixture folder (docs/reports.md): what tests and examples of the Rovan
// stand-in share.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace peers::rovan {

// <directory>/<component>/answers holding the manifest, and each file beside it.
inline void write_component(const std::filesystem::path& directory, const std::string& component,
                            const std::string& manifest,
                            const std::vector<std::pair<std::string, std::string>>& files = {}) {
  const std::filesystem::path folder = directory / component;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "answers", std::ios::binary) << manifest;
  for (const auto& [name, content] : files) std::ofstream(folder / name, std::ios::binary) << content;
}

}  // namespace peers::rovan
