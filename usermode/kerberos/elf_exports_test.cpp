/*
 * Tests FindExportInDataFileImage, which looks a name up among the defined exports of a 64-bit ELF
 * image's dynamic symbol table, given as bytes. Fixture shared objects are read whole. LayoutOf
 * finds the section table, the dynamic symbol table's header and its linked string table's header.
 * Each corruption can then rewrite exactly one field the reader checks, or cut the image, and must
 * give no result.
 */
#include "kerberos/elf_exports.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "plugin_test_support.h"

namespace {

using Bytes = std::vector<std::byte>;

// An unopened fixture yields an empty image, which the lookup refuses.
Bytes FixtureImage(const char* fixture) {
  std::ifstream in(std::filesystem::path(kerberos_testing::kPluginFixtures) / (std::string(fixture) + ".so"),
                   std::ios::binary);
  const std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

// Where the structures the reader walks lie in an image.
struct Layout {
  // The section header table's offset, copied from e_shoff.
  uint64_t sectionTable;
  uint64_t dynsymHeader;  // the offset of the dynamic symbol table's section header
  Elf64_Shdr dynsym;
  uint64_t dynstrHeader;
  Elf64_Shdr dynstr;
};

// Reads without bounds checks, so it runs on the intact fixture; in IsRefused its result is
// computed before apply alters any byte. If several dynamic symbol tables exist, the last one is
// kept.
Layout LayoutOf(const Bytes& image) {
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof(header));
  Layout layout{header.e_shoff, 0, {}, 0, {}};
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, image.data() + header.e_shoff + i * sizeof(section), sizeof(section));
    if (section.sh_type != SHT_DYNSYM) continue;
    layout.dynsymHeader = header.e_shoff + i * sizeof(section);
    layout.dynsym = section;
    // sh_link is the string table's section index, so its header lies at e_shoff plus index times
    // 64 bytes.
    layout.dynstrHeader = header.e_shoff + section.sh_link * sizeof(section);
    std::memcpy(&layout.dynstr, image.data() + layout.dynstrHeader, sizeof(layout.dynstr));
  }
  return layout;
}

// Writes the value's bytes in host order, which matches the fixture's, since the reader accepts
// only its own byte order.
template <class Value>
void Put(Bytes& image, uint64_t offset, Value value) {
  std::memcpy(image.data() + offset, &value, sizeof(value));
}

// The image as a buffer of exactly its size, so a read outside it is caught.
std::optional<uint64_t> Find(const Bytes& image, const char* name = "service_locator") {
  return kerberos::FindExportInDataFileImage(std::span<const std::byte>(image), name);
}

// Matching is exact: a name differing in case, or cut short by one letter, is not found. Each
// fixture that lacks service_locator still answers for its own name, so the refusal is specific to
// the name.
TEST(ElfExportTest, FindsADefinedExportOnly) {
  EXPECT_TRUE(Find(FixtureImage("answers")).has_value());
  EXPECT_FALSE(Find(FixtureImage("answers"), "Service_locator").has_value());
  EXPECT_FALSE(Find(FixtureImage("answers"), "service_locato").has_value());
  EXPECT_FALSE(Find(FixtureImage("import_only")).has_value());
  EXPECT_TRUE(Find(FixtureImage("import_only"), "imported_locator").has_value());
  EXPECT_FALSE(Find(FixtureImage("other_export")).has_value());
  EXPECT_TRUE(Find(FixtureImage("other_export"), "other_locator").has_value());
}

// A named way to damage an intact image, given its layout.
struct Corruption {
  const char* name;
  std::function<void(Bytes&, const Layout&)> apply;
};

class ElfCorruptionTest : public ::testing::TestWithParam<Corruption> {};

// Each corrupted or cut image is refused without a read outside it.
TEST_P(ElfCorruptionTest, IsRefused) {
  Bytes image = FixtureImage("answers");
  // The intact image must succeed first, so a later miss comes from the corruption alone.
  ASSERT_TRUE(Find(image).has_value());
  GetParam().apply(image, LayoutOf(image));
  EXPECT_FALSE(Find(image).has_value());
}

// section_table_beyond_the_file sets e_shoff past the image, so reading section 0 already fails.
// section_table_cut ends the image 10 bytes into the dynamic symbol table's header, and a failed
// section read ends the search.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElfCorruptionTest,
    ::testing::Values(
        Corruption{"not_elf", [](Bytes& image, const Layout&) { image[1] = std::byte{'X'}; }},
        Corruption{"32_bit_class", [](Bytes& image, const Layout&) { image[EI_CLASS] = std::byte{ELFCLASS32}; }},
        Corruption{"other_byte_order", [](Bytes& image, const Layout&) { image[EI_DATA] = std::byte{ELFDATA2MSB}; }},
        Corruption{"cut_in_the_header", [](Bytes& image, const Layout&) { image.resize(40); }},
        Corruption{"empty", [](Bytes& image, const Layout&) { image.clear(); }},
        Corruption{"section_table_beyond_the_file",
                   [](Bytes& image, const Layout&) { Put<uint64_t>(image, offsetof(Elf64_Ehdr, e_shoff), ~0ull - 8); }},
        Corruption{"section_table_cut",
                   [](Bytes& image, const Layout& layout) { image.resize(layout.dynsymHeader + 10); }},
        Corruption{"other_section_header_size",
                   [](Bytes& image, const Layout&) { Put<uint16_t>(image, offsetof(Elf64_Ehdr, e_shentsize), 40); }},
        Corruption{"symbols_beyond_the_file",
                   [](Bytes& image, const Layout& layout) {
                     // A table starting 8 bytes before the end cannot hold its size, so Region
                     // refuses it.
                     Put<uint64_t>(image, layout.dynsymHeader + offsetof(Elf64_Shdr, sh_offset), image.size() - 8);
                   }},
        Corruption{"symbol_table_size_wraps",
                   [](Bytes& image, const Layout& layout) {
                     // Region compares the size against the bytes left after the offset, so a size
                     // near 2^64 is refused without computing any sum that could wrap.
                     Put<uint64_t>(image, layout.dynsymHeader + offsetof(Elf64_Shdr, sh_size), ~0ull - 16);
                   }},
        Corruption{"other_symbol_size",
                   [](Bytes& image, const Layout& layout) {
                     // The entry size must equal sizeof(Elf64_Sym), 24, and 16 makes FindInTable
                     // stop.
                     Put<uint64_t>(image, layout.dynsymHeader + offsetof(Elf64_Shdr, sh_entsize), 16);
                   }},
        Corruption{"string_table_link_out_of_range",
                   [](Bytes& image, const Layout& layout) {
                     // A link index past the section count makes Section refuse the string table.
                     Put<uint32_t>(image, layout.dynsymHeader + offsetof(Elf64_Shdr, sh_link), 0xFFFF);
                   }},
        Corruption{"string_table_not_strings",
                   [](Bytes& image, const Layout& layout) {
                     // The linked section must have type SHT_STRTAB.
                     Put<uint32_t>(image, layout.dynstrHeader + offsetof(Elf64_Shdr, sh_type), SHT_PROGBITS);
                   }},
        Corruption{"string_table_beyond_the_file",
                   [](Bytes& image, const Layout& layout) {
                     // A string table as large as the whole image cannot fit after its nonzero
                     // offset.
                     Put<uint64_t>(image, layout.dynstrHeader + offsetof(Elf64_Shdr, sh_size), image.size());
                   }},
        // The names end before their terminators: the last name runs into the table's end.
        Corruption{"string_table_cut_before_the_name",
                   [](Bytes& image, const Layout& layout) {
                     // With size 1, StringAt refuses every name offset of 1 or more, since the
                     // offset reaches the table's size.
                     Put<uint64_t>(image, layout.dynstrHeader + offsetof(Elf64_Shdr, sh_size), 1);
                   }},
        Corruption{"symbols_cut_to_none",
                   [](Bytes& image, const Layout& layout) {
                     // 23 bytes give 23 / 24 = 0 symbols, so no entry is read.
                     Put<uint64_t>(image, layout.dynsymHeader + offsetof(Elf64_Shdr, sh_size), sizeof(Elf64_Sym) - 1);
                   }},
        Corruption{"cut_in_the_symbols",
                   [](Bytes& image, const Layout& layout) { image.resize(layout.dynsym.sh_offset + 30); }},
        Corruption{"cut_in_the_strings",
                   [](Bytes& image, const Layout& layout) { image.resize(layout.dynstr.sh_offset + 3); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A name whose text ends at the table's end without its terminator is not read past it.
TEST(ElfExportTest, ANameWithoutItsTerminatorIsNotFound) {
  Bytes image = FixtureImage("answers");
  const Layout layout = LayoutOf(image);
  const std::string_view strings(reinterpret_cast<const char*>(image.data()) + layout.dynstr.sh_offset,
                                 layout.dynstr.sh_size);
  // The search text includes the terminator, 16 bytes in all, so it matches the whole name, not a
  // prefix of a longer one.
  const size_t name = strings.find(std::string_view("service_locator\0", 16));
  ASSERT_NE(name, std::string_view::npos);
  // The table then ends just after the name's last letter. For a name at 40, the size is 55 and
  // the terminator at 55 lies outside, so memchr finds none.
  Put<uint64_t>(image, layout.dynstrHeader + offsetof(Elf64_Shdr, sh_size), name + 15);
  EXPECT_FALSE(Find(image).has_value());
}

}  // namespace
