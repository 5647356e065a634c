#include "kerberos/elf_exports.h"

#include <elf.h>

#include <cstring>

namespace kerberos {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kOwnByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kOwnByteOrder = ELFDATA2MSB;
#endif

// A record of the image at `offset`, copied out (the image need not be aligned); none when it does
// not lie wholly inside.
template <class Record>
std::optional<Record> ReadRecord(std::span<const std::byte> image, uint64_t offset) {
  if (offset > image.size() || image.size() - offset < sizeof(Record)) return std::nullopt;
  Record record;
  std::memcpy(&record, image.data() + offset, sizeof(Record));
  return record;
}

// The table's bytes when [offset, offset + size) lies inside the image.
std::optional<std::span<const std::byte>> Region(std::span<const std::byte> image, uint64_t offset, uint64_t size) {
  if (offset > image.size() || image.size() - offset < size) return std::nullopt;
  return image.subspan(offset, size);
}

// Section `index` of the header table.
std::optional<Elf64_Shdr> Section(std::span<const std::byte> image, const Elf64_Ehdr& header, uint64_t index) {
  // e_shoff is checked first, so the sum below cannot wrap.
  if (index >= header.e_shnum || header.e_shoff > image.size()) return std::nullopt;
  return ReadRecord<Elf64_Shdr>(image, header.e_shoff + index * sizeof(Elf64_Shdr));
}

// The name at `offset` of the string table: ends at its terminator, which must lie inside.
std::optional<std::string_view> StringAt(std::span<const std::byte> strings, uint64_t offset) {
  if (offset >= strings.size()) return std::nullopt;
  const auto* start = reinterpret_cast<const char*>(strings.data()) + offset;
  const void* end = std::memchr(start, '\0', strings.size() - offset);
  if (end == nullptr) return std::nullopt;
  return std::string_view(start, static_cast<size_t>(static_cast<const char*>(end) - start));
}

bool IsDefinedExport(const Elf64_Sym& symbol) {
  const unsigned type = ELF64_ST_TYPE(symbol.st_info);
  const unsigned binding = ELF64_ST_BIND(symbol.st_info);
  return symbol.st_shndx != SHN_UNDEF && (type == STT_FUNC || type == STT_OBJECT) &&
         (binding == STB_GLOBAL || binding == STB_WEAK);
}

// The export in one dynamic symbol table.
std::optional<uint64_t> FindInTable(std::span<const std::byte> image, const Elf64_Ehdr& header,
                                    const Elf64_Shdr& table, std::string_view name) {
  if (table.sh_entsize != sizeof(Elf64_Sym)) return std::nullopt;
  const std::optional<std::span<const std::byte>> symbols = Region(image, table.sh_offset, table.sh_size);
  const std::optional<Elf64_Shdr> stringSection = Section(image, header, table.sh_link);
  if (!symbols || !stringSection || stringSection->sh_type != SHT_STRTAB) return std::nullopt;
  const std::optional<std::span<const std::byte>> strings =
      Region(image, stringSection->sh_offset, stringSection->sh_size);
  if (!strings) return std::nullopt;
  const uint64_t count = symbols->size() / sizeof(Elf64_Sym);
  for (uint64_t i = 0; i < count; ++i) {
    const std::optional<Elf64_Sym> symbol = ReadRecord<Elf64_Sym>(*symbols, i * sizeof(Elf64_Sym));
    if (!symbol || !IsDefinedExport(*symbol)) continue;
    const std::optional<std::string_view> symbolName = StringAt(*strings, symbol->st_name);
    if (symbolName && *symbolName == name) return symbol->st_value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> FindExportInDataFileImage(std::span<const std::byte> image, std::string_view name) {
  const std::optional<Elf64_Ehdr> header = ReadRecord<Elf64_Ehdr>(image, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_ident[EI_DATA] != kOwnByteOrder || header->e_shentsize != sizeof(Elf64_Shdr)) {
    return std::nullopt;
  }
  for (uint64_t i = 0; i < header->e_shnum; ++i) {
    const std::optional<Elf64_Shdr> section = Section(image, *header, i);
    if (!section) return std::nullopt;
    if (section->sh_type != SHT_DYNSYM) continue;
    return FindInTable(image, *header, *section, name);
  }
  return std::nullopt;
}

}  // namespace kerberos
