// libFuzzer target of the plug-in export check (kerberos/elf_exports.h): the dynamic symbol table
// of a shared object read from its bytes, over any bytes. The input is copied into a buffer of
// exactly its size, so a read outside it is caught.
//
// A name found is defined in the bytes: its text, with a terminator, lies inside them.
//
// The seeds in fuzz/corpus/elf_export/ are small ELF objects: one exporting "service_locator", one
// importing it, one exporting another name, and cut and corrupted forms.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "kerberos/elf_exports.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "elf_export_fuzz: %s\n", what);
    __builtin_trap();
  }
}

bool holds_name(const std::vector<std::byte>& image, std::string_view name) {
  const std::string_view text(reinterpret_cast<const char*>(image.data()), image.size());
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    if (at + name.size() < text.size() && text[at + name.size()] == '\0') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::byte> image(size);
  if (size != 0) std::memcpy(image.data(), data, size);
  for (const std::string_view name : {std::string_view("service_locator"), std::string_view("other_locator")}) {
    if (kerberos::FindExportInDataFileImage(std::span<const std::byte>(image), name)) {
      require(holds_name(image, name), "an export whose name is not in the image");
    }
  }
  return 0;
}
