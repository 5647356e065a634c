// Driver images read as ELF files. See driver_image_file.h.

#include "inputs/driver_image_file.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "inputs/inputs.h"

namespace nphost {
namespace {

#if defined(__x86_64__)
// The images must be built for the machine nphost runs on; any other architecture stops the build.
constexpr Elf64_Half kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kThisMachine = EM_AARCH64;
#else
#error "nphost loads 64-bit x86 or Arm images"
#endif

// The file's bytes at an offset, as the ELF headers place them.
class ElfFile {
 public:
  explicit ElfFile(const std::filesystem::path& file) : file_(file), in_(file, std::ios::binary) {
    // The size is measured once, by seeking to the end; read checks every range against it.
    in_.seekg(0, std::ios::end);
    size_ = static_cast<Elf64_Off>(in_.tellg());
  }

  // `count` records of `size` bytes each (at least sizeof(Record)) at `offset`; false when the file
  // does not hold them.
  template <typename Record>
  bool read(Elf64_Off offset, size_t count, size_t size, std::vector<Record>* records) {
    // Dividing keeps the range check from overflowing: with 1000 bytes, offset 900 and 64-byte
    // records, at most one record fits. A size below sizeof(Record) is refused, which also rules
    // out dividing by zero.
    if (size < sizeof(Record) || offset > size_ || count > (size_ - offset) / size) return false;
    std::vector<char> bytes(count * size);
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
    records->resize(count);
    // Each record is copied from the start of its size-byte slot, so entries longer than the
    // struct are stepped over.
    for (size_t i = 0; i < count; ++i) std::memcpy(&(*records)[i], bytes.data() + i * size, sizeof(Record));
    return true;
  }

  InputError fault(const std::string& what) const { return InputError(file_, what); }

 private:
  std::filesystem::path file_;
  std::ifstream in_;
  Elf64_Off size_ = 0;
};

}  // namespace

std::set<std::string, std::less<>> driver_image_exports(const std::filesystem::path& file) {
  check_readable(file);
  ElfFile elf(file);
  std::vector<Elf64_Ehdr> header;
  // One header is read, and its magic compared, before any other field is used.
  if (!elf.read(0, 1, sizeof(Elf64_Ehdr), &header) || std::memcmp(header[0].e_ident, ELFMAG, SELFMAG) != 0) {
    throw elf.fault("not a driver image: no ELF file");
  }
  const Elf64_Ehdr& h = header[0];
  // Only 64-bit little-endian images for kThisMachine pass; the fault gives the class and machine
  // found.
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != kThisMachine) {
    throw elf.fault("not a driver image: an ELF file for another machine (class " +
                    std::to_string(h.e_ident[EI_CLASS]) + ", machine " + std::to_string(h.e_machine) + ")");
  }
  // A driver image must be a shared object (ET_DYN).
  if (h.e_type != ET_DYN) {
    throw elf.fault("not a driver image: an ELF file of type " + std::to_string(h.e_type) + ", not a shared object");
  }
  std::vector<Elf64_Shdr> sections;
  if (!elf.read(h.e_shoff, h.e_shnum, h.e_shentsize, &sections)) {
    throw elf.fault("not a driver image: its section headers lie beyond the file");
  }
  std::set<std::string, std::less<>> exports;
  for (const Elf64_Shdr& table : sections) {
    // Only dynamic symbol tables are searched; each one's sh_link indexes its string table.
    if (table.sh_type != SHT_DYNSYM) continue;
    std::vector<Elf64_Sym> symbols;
    std::vector<char> names;
    // A zero entry size, or a string-table index beyond the sections, is refused before the
    // division and the lookup.
    if (table.sh_entsize == 0 || table.sh_link >= sections.size() ||
        !elf.read(table.sh_offset, table.sh_size / table.sh_entsize, table.sh_entsize, &symbols) ||
        !elf.read(sections[table.sh_link].sh_offset, sections[table.sh_link].sh_size, 1, &names)) {
      throw elf.fault("not a driver image: its dynamic symbol table lies beyond the file");
    }
    for (const Elf64_Sym& symbol : symbols) {
      const unsigned char binding = ELF64_ST_BIND(symbol.st_info);
      // Undefined symbols, local bindings and names starting outside the string table are skipped.
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
          symbol.st_name >= names.size()) {
        continue;
      }
      const char* name = names.data() + symbol.st_name;
      // strnlen stops at the table's end, so a name with no terminating NUL still stays inside the
      // table.
      exports.emplace(name, strnlen(name, names.size() - symbol.st_name));
    }
  }
  return exports;
}

void check_driver_image(const std::filesystem::path& file, const std::string& entry) {
  // The entry must be among the exported names; any ELF fault from driver_image_exports is thrown
  // first.
  if (!driver_image_exports(file).contains(entry)) {
    throw InputError(file, "not a driver image: it exports no " + entry);
  }
}

}  // namespace nphost
