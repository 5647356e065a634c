// For the tests of the project's writers: the seeds of a fuzz target are the writer's samples, one
// file each, so that a change of a format reaches the fuzzer. The test holds the files equal to the
// samples; with its update variable set in the environment it writes them instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using NamedSamples = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// Each sample is `directory`/<name><extension>.
inline void expect_seeds_are_samples(const std::filesystem::path& directory, const std::string& extension,
                                     const char* update_variable, const NamedSamples& samples) {
  const bool update = std::getenv(update_variable) != nullptr;
  for (const auto& [name, sample] : samples) {
    const std::filesystem::path file = directory / (name + extension);
    if (update) {
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(sample.data()), sample.size());
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> seed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(seed, sample) << file << " differs from the writer's sample; run with " << update_variable << "=1";
  }
}

}  // namespace testing_support
