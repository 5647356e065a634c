/*
 * Tests the module-list snapshot, the look-ups by file name and by address, the kernel's own
 * names, and the header and export readers, all against the simulated system that km::control
 * drives. Each test first shapes that system: it adds modules, hooks the list query, fails pool
 * blocks, damages an image or clears a system routine. It then checks both the status and what the
 * outputs hold afterwards. Every snapshot a look-up hands out is freed within the same test
 * through FreeSystemModules.
 */
#include "support/kernel_modules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utils.h"
#include "km/control/modules.h"
#include "km/control/pool.h"
#include "km/control/system.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"

namespace {

using km::control::ImageDamage;

// The tag QuerySystemModules gives its blocks; the pool checks and the failure injection pick
// those blocks out by it.
constexpr ULONG kSnapshotTag = km::pool_tag("tbap");

// Exported from an added module; the fixed value it returns shows that a looked-up address really
// reaches this routine.
ULONG answer_of_added_module() { return 0x51; }

// The file name part of a snapshot entry.
std::string file_name_of(const RTL_PROCESS_MODULE_INFORMATION& module) {
  // OffsetToFileName indexes into FullPathName, so the text from there to its zero is the file
  // name without its directories.
  return reinterpret_cast<const char*>(module.FullPathName) + module.OffsetToFileName;
}

using KernelModulesTest = mem_testing::MemUtilsTest;

// The snapshot must list the same modules, in the same order, as the simulated system. Its block
// must carry the snapshot tag in paged pool. FreeSystemModules also takes null.
TEST_F(KernelModulesTest, ASnapshotHoldsTheWholeListInAPagedBlock) {
  PRTL_PROCESS_MODULES snapshot = nullptr;
  ASSERT_EQ(QuerySystemModules(&snapshot), STATUS_SUCCESS);
  ASSERT_NE(snapshot, nullptr);
  const std::vector<std::string> paths = km::control::loaded_modules();
  ASSERT_EQ(snapshot->NumberOfModules, paths.size());
  for (ULONG i = 0; i < snapshot->NumberOfModules; ++i) {
    EXPECT_EQ(reinterpret_cast<const char*>(snapshot->Modules[i].FullPathName), paths[i]);
  }
  const auto info = km::control::pool_block_info(snapshot);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->tag, kSnapshotTag);
  EXPECT_EQ(info->type, PagedPool);
  FreeSystemModules(snapshot);
  FreeSystemModules(nullptr);
}

// The hook runs at each list query. Trace: queries 1 to 3 each add a module, so each answer asks
// for more than the block just sized for it and the loop reallocates. Query 4 adds nothing and
// fits, which ends the loop on its returned <= size test.
TEST_F(KernelModulesTest, AModuleListGrowingBetweenQueriesIsAskedAgainUntilTheBlockFits) {
  int queries = 0;
  km::control::set_module_list_hook([&queries] {
    // Each of the first answers finds one module more than the one before asked room for.
    ++queries;
    if (queries <= 3) {
      const std::string path = "\\SystemRoot\\System32\\drivers\\grown" + std::to_string(queries) + ".sys";
      EXPECT_TRUE(km::control::add_module(path));
    }
  });
  PRTL_PROCESS_MODULES snapshot = nullptr;
  ASSERT_EQ(QuerySystemModules(&snapshot), STATUS_SUCCESS);
  km::control::set_module_list_hook({});
  EXPECT_EQ(queries, 4) << "the first block of 8 bytes, then two that the list outgrew, then one that fits";
  ASSERT_EQ(snapshot->NumberOfModules, km::control::loaded_modules().size());
  // The module added last is the last entry, so the final block held the whole grown list.
  EXPECT_EQ(file_name_of(snapshot->Modules[snapshot->NumberOfModules - 1]), "grown3.sys");
  FreeSystemModules(snapshot);
}

// Allocation 1 is the first 8-byte block and allocation 2 the block resized to the list's answer.
// Either failure is returned as is, and *snapshot, cleared on entry, stays null.
TEST_F(KernelModulesTest, AFailedBlockFailsTheSnapshotAndKeepsNothing) {
  for (uint64_t failing : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "allocation " << failing);
    km::control::fail_nth_allocation(kSnapshotTag, failing);
    // A non-null start value shows the call itself writes the null.
    PRTL_PROCESS_MODULES snapshot = reinterpret_cast<PRTL_PROCESS_MODULES>(0x1234);
    EXPECT_EQ(QuerySystemModules(&snapshot), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(snapshot, nullptr);
    km::control::reset_pool_failures();
  }
  // A null out pointer is refused before any block is taken.
  EXPECT_EQ(QuerySystemModules(nullptr), STATUS_INVALID_PARAMETER);
}

// The match is an entry inside the returned snapshot, not a copy, so module stays valid only until
// holder is freed; the name matches in any case.
TEST_F(KernelModulesTest, FindHandsOutTheFirstMatchInsideTheSnapshotItHolds) {
  PRTL_PROCESS_MODULES holder = nullptr;
  PRTL_PROCESS_MODULE_INFORMATION module = nullptr;
  ASSERT_EQ(FindKernelModule(KernelModuleMatchByFileName, "fwpkclnt.SYS", &holder, &module), STATUS_SUCCESS);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(module, &holder->Modules[1]);
  EXPECT_EQ(module->ImageBase, km::control::module_image_base("FWPKCLNT.SYS"));
  FreeSystemModules(holder);

  // By address: the last byte of an image is in it, the byte after is not.
  auto* base = static_cast<UCHAR*>(km::control::module_image_base("FWPKCLNT.SYS"));
  // The image base is the first address KernelModuleMatchByAddress accepts, since address - base
  // is 0.
  ASSERT_EQ(FindKernelModule(KernelModuleMatchByAddress, base, &holder, &module), STATUS_SUCCESS);
  const ULONG size = module->ImageSize;
  EXPECT_EQ(file_name_of(*module), "FWPKCLNT.SYS");
  FreeSystemModules(holder);
  // Here address - base is ImageSize - 1, the largest value still below ImageSize, so this is the
  // last byte that matches.
  ASSERT_EQ(FindKernelModule(KernelModuleMatchByAddress, base + size - 1, &holder, &module), STATUS_SUCCESS);
  EXPECT_EQ(module->ImageBase, base);
  FreeSystemModules(holder);
}

TEST_F(KernelModulesTest, FindWithoutAMatchOrArgumentsHandsOutNothing) {
  PRTL_PROCESS_MODULES holder = reinterpret_cast<PRTL_PROCESS_MODULES>(0x1234);
  PRTL_PROCESS_MODULE_INFORMATION module = reinterpret_cast<PRTL_PROCESS_MODULE_INFORMATION>(0x1234);
  struct Case {
    const char* why;
    KernelModuleMatch match;
    const void* data;
    bool with_holder;
    bool with_module;
    NTSTATUS status;
  };
  // A longer name fails where the file's zero meets the name's '.', and a prefix fails where the
  // name's zero meets the file's '.'. The stack address of holder lies in no module's image.
  const Case cases[] = {
      {"no module of the name", KernelModuleMatchByFileName, "tcpip.sys", true, true, STATUS_NOT_FOUND},
      {"a name longer than the file's", KernelModuleMatchByFileName, "FWPKCLNT.SYS.X", true, true, STATUS_NOT_FOUND},
      {"a prefix of the file's name", KernelModuleMatchByFileName, "FWPKCLNT", true, true, STATUS_NOT_FOUND},
      {"an address in no image", KernelModuleMatchByAddress, &holder, true, true, STATUS_NOT_FOUND},
      {"no routine", nullptr, "FWPKCLNT.SYS", true, true, STATUS_INVALID_PARAMETER},
      {"no holder", KernelModuleMatchByFileName, "FWPKCLNT.SYS", false, true, STATUS_INVALID_PARAMETER},
      {"no out pointer", KernelModuleMatchByFileName, "FWPKCLNT.SYS", true, false, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(FindKernelModule(c.match, c.data, c.with_holder ? &holder : nullptr, c.with_module ? &module : nullptr),
              c.status);
    // Only a search that ran frees its snapshot and clears both outputs; argument errors return
    // before writing them.
    if (c.status == STATUS_NOT_FOUND) {
      EXPECT_EQ(holder, nullptr) << "the snapshot was freed";
      EXPECT_EQ(module, nullptr);
    }
  }
}

// names_kernel sends "nt", "ntoskrnl" and "ntoskrnl.exe", in any case, to the module that holds
// PsGetVersion, so the added module named "nt" is never the answer.
TEST_F(KernelModulesTest, TheKernelIsFoundByItsNamesInAnyCaseThroughPsGetVersion) {
  // A module whose file is called "nt" is not the kernel.
  ASSERT_TRUE(km::control::add_module("\\SystemRoot\\System32\\drivers\\nt"));
  const PVOID kernel = km::control::module_image_base("ntoskrnl.exe");
  ASSERT_NE(kernel, nullptr);
  for (const char* name : {"ntoskrnl.exe", "NTOSKRNL.EXE", "NtOsKrnl.Exe", "ntoskrnl", "NTOSKRNL", "nt", "NT"}) {
    SCOPED_TRACE(name);
    PVOID base = nullptr;
    EXPECT_EQ(KeQueryKernelModuleHandle(name, &base), STATUS_SUCCESS);
    EXPECT_EQ(base, kernel);
  }
}

TEST_F(KernelModulesTest, OtherModulesAreFoundByTheirFileNamesInAnyCase) {
  struct Case {
    const char* name;
    NTSTATUS status;
    const char* file;  // whose base comes back
  };
  // "ntoskrnl.ex" is not one of the kernel's names, so it is matched by file name and finds
  // nothing. An empty name matches only a file name that is itself empty.
  const Case cases[] = {
      {"fwpkclnt.sys", STATUS_SUCCESS, "FWPKCLNT.SYS"},
      {"FwpKClnt.Sys", STATUS_SUCCESS, "FWPKCLNT.SYS"},
      {"ntoskrnl.ex", STATUS_NOT_FOUND, nullptr},
      {"tcpip.sys", STATUS_NOT_FOUND, nullptr},
      {"", STATUS_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On failure KeQueryKernelModuleHandle has already set the base to null.
    PVOID base = reinterpret_cast<PVOID>(0x1234);
    EXPECT_EQ(KeQueryKernelModuleHandle(c.name, &base), c.status);
    EXPECT_EQ(base, c.file == nullptr ? nullptr : km::control::module_image_base(c.file));
  }
}

TEST_F(KernelModulesTest, TheKernelCannotBeFoundWithoutPsGetVersionNorWithoutArguments) {
  // Without PsGetVersion the kernel's names cannot be resolved and give STATUS_INVALID_PARAMETER,
  // with the base already cleared. The routines are restored before the argument checks.
  km::control::set_system_routine("PsGetVersion", nullptr);
  PVOID base = reinterpret_cast<PVOID>(0x1234);
  EXPECT_EQ(KeQueryKernelModuleHandle("ntoskrnl.exe", &base), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(base, nullptr);
  km::control::reset_system_routines();
  EXPECT_EQ(KeQueryKernelModuleHandle(nullptr, &base), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KeQueryKernelModuleHandle("nt", nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(KernelModulesTest, TheHeadersOfAnImageAreWhereThePeLayoutPutsThem) {
  auto* base = static_cast<UCHAR*>(km::control::module_image_base("ntoskrnl.exe"));
  PIMAGE_FILE_HEADER file_header = nullptr;
  PIMAGE_OPTIONAL_HEADER64 optional_header = nullptr;
  PIMAGE_SECTION_HEADER section = nullptr;
  ASSERT_EQ(GetPeHeaders(base, &file_header, &optional_header, &section), STATUS_SUCCESS);
  UCHAR* nt = base + reinterpret_cast<PIMAGE_DOS_HEADER>(base)->e_lfanew;
  // Worked offsets from the NT headers: the file header follows the 4-byte signature (4), the
  // optional header follows the 20-byte file header (24), and the sections follow the 240-byte
  // 64-bit optional header (264).
  EXPECT_EQ(reinterpret_cast<UCHAR*>(file_header), nt + 4);
  EXPECT_EQ(reinterpret_cast<UCHAR*>(optional_header), nt + 24);
  EXPECT_EQ(reinterpret_cast<UCHAR*>(section), nt + 264);
  EXPECT_EQ(file_header->Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(optional_header->Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_EQ(GetPeHeaders(base, nullptr, nullptr, nullptr), STATUS_SUCCESS) << "every output is optional";
  EXPECT_EQ(GetPeHeaders(nullptr, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(KernelModulesTest, ExportsAreFoundIgnoringCaseAndReachTheirRoutines) {
  // The added module's export table names AnswerRoutine. Every spelling finds it because names are
  // compared through upper_ascii, and calling the address must return that routine's value.
  ASSERT_TRUE(km::control::add_module("\\SystemRoot\\System32\\drivers\\extra.sys",
                                      {{"AnswerRoutine", reinterpret_cast<void*>(&answer_of_added_module)}}));
  PVOID extra = km::control::module_image_base("extra.sys");
  for (const char* name : {"AnswerRoutine", "answerroutine", "ANSWERROUTINE"}) {
    SCOPED_TRACE(name);
    PVOID address = nullptr;
    ASSERT_EQ(MmGetKernelModuleRoutineAddress(extra, name, &address), STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<ULONG (*)()>(address)(), 0x51u);
  }
  // The kernel's own exports are what the system's look-up by name finds.
  PVOID kernel = nullptr;
  ASSERT_EQ(KeQueryKernelModuleHandle("ntoskrnl.exe", &kernel), STATUS_SUCCESS);
  PVOID address = nullptr;
  // Lower case again, checked against the system's own look-up by name.
  ASSERT_EQ(MmGetKernelModuleRoutineAddress(kernel, "psgetversion", &address), STATUS_SUCCESS);
  EXPECT_EQ(address, GetSystemRoutineByName(u"PsGetVersion"));
}

TEST_F(KernelModulesTest, NamesNoExportHasAreNotFound) {
  PVOID kernel = km::control::module_image_base("ntoskrnl.exe");
  // A name must end exactly where the export's name does, so a prefix, a longer name and an empty
  // name all miss; the address stays cleared.
  for (const char* name : {"PsGetVersio", "PsGetVersionX", "", "NoSuchRoutine"}) {
    SCOPED_TRACE(name);
    PVOID address = reinterpret_cast<PVOID>(0x1234);
    EXPECT_EQ(MmGetKernelModuleRoutineAddress(kernel, name, &address), STATUS_NOT_FOUND);
    EXPECT_EQ(address, nullptr);
  }
  // A module added without exports has no export directory to search.
  ASSERT_TRUE(km::control::add_module("\\SystemRoot\\System32\\drivers\\bare.sys"));
  PVOID address = nullptr;
  EXPECT_EQ(MmGetKernelModuleRoutineAddress(km::control::module_image_base("bare.sys"), "Routine", &address),
            STATUS_NOT_FOUND)
      << "an image without exports";
}

TEST_F(KernelModulesTest, DamagedImagesAndMissingArgumentsAreRefused) {
  struct Case {
    const char* why;
    ImageDamage damage;
    NTSTATUS status;
  };
  // GetPeHeaders catches the first three damages, so both routines return STATUS_UNSUCCESSFUL. An
  // export directory past SizeOfImage passes the headers and fails in_image instead, so
  // GetPeHeaders is checked only for the other three.
  const Case cases[] = {
      {"DOS signature", ImageDamage::DosSignature, STATUS_UNSUCCESSFUL},
      {"NT signature", ImageDamage::NtSignature, STATUS_UNSUCCESSFUL},
      {"PE32 optional header", ImageDamage::OptionalHeaderMagic, STATUS_UNSUCCESSFUL},
      {"export directory past the end", ImageDamage::ExportDirectoryOutOfRange, STATUS_INVALID_IMAGE_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case first gives the module an export to look for, then damages its image.
    ASSERT_TRUE(
        km::control::set_module_export("FWPKCLNT.SYS", "Undamaged", reinterpret_cast<void*>(&answer_of_added_module)));
    PVOID base = km::control::module_image_base("FWPKCLNT.SYS");
    ASSERT_TRUE(km::control::damage_module_image("FWPKCLNT.SYS", c.damage));
    PVOID address = reinterpret_cast<PVOID>(0x1234);
    EXPECT_EQ(MmGetKernelModuleRoutineAddress(base, "Undamaged", &address), c.status);
    EXPECT_EQ(address, nullptr);
    if (c.damage != ImageDamage::ExportDirectoryOutOfRange) {
      EXPECT_EQ(GetPeHeaders(base, nullptr, nullptr, nullptr), STATUS_UNSUCCESSFUL);
    }
  }
  PVOID address = reinterpret_cast<PVOID>(0x1234);
  PVOID kernel = km::control::module_image_base("ntoskrnl.exe");
  // A null out pointer is refused first. When one is given, it is cleared before the base and the
  // name are checked, so both later calls leave it null.
  EXPECT_EQ(MmGetKernelModuleRoutineAddress(kernel, "PsGetVersion", nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(MmGetKernelModuleRoutineAddress(nullptr, "PsGetVersion", &address), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(MmGetKernelModuleRoutineAddress(kernel, nullptr, &address), STATUS_INVALID_PARAMETER);
}

}  // namespace
