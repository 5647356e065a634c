// What the writer and logger tests share: a log file's bytes and the bytes expected of text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace log_file_testing {

inline const std::string kByteOrderMark = "\xFF\xFE";

// Where the tests' logs go.
inline constexpr char16_t kLogDirectory[] = u"C:\\ProgramData\\Np\\Logs\\";
inline constexpr char16_t kLogPath[] = u"C:\\ProgramData\\Np\\Logs\\np.log";

// The host file's bytes; empty when it does not exist.
inline std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last `count` bytes of the host file, read without the rest (fewer when it is shorter).
inline std::string FileTail(const std::filesystem::path& file, size_t count) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  const auto size = static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0));
  const size_t length = std::min(count, size);
  std::string tail(length, '\0');
  in.seekg(static_cast<std::streamoff>(size - length));
  in.read(tail.data(), static_cast<std::streamsize>(length));
  return tail;
}

// Gives the host file `size` bytes without writing them, so a large log costs nothing.
inline void PresizeFile(const std::filesystem::path& file, uintmax_t size) {
  std::ofstream(file, std::ios::binary).close();
  std::filesystem::resize_file(file, size);
}

// The text as the log file holds it: UTF-16 units, low byte first.
inline std::string Utf16Bytes(std::u16string_view text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

}  // namespace log_file_testing
