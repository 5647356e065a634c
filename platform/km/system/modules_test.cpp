// The loaded-module list: SystemModuleInformation over in-memory PE32+ images whose exports reach
// the stand-in's routines, and the control that edits and damages them.
#include "km/control/modules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kernel/zw_test_support.h"
#include "km/control/kernel.h"
#include "km/control/system.h"
#include "km/image.h"
#include "km/status.h"
#include "km/system.h"
#include "netio/nsi.h"
#include "testing/kernel/kernel_fixture.h"
#include "wfp/fwpsk.h"

namespace {

using km::control::ImageDamage;
using km::control::kKernelModulePath;
using km::control::kWfpClientModulePath;

// The kernel image, FWPKCLNT.SYS and NETIO.SYS.
constexpr size_t kDefaultModules = 3;

using PsGetVersionRoutine = BOOLEAN (*)(PULONG, PULONG, PULONG, PUNICODE_STRING);

// One entry of the module list, copied out of the query buffer.
struct LoadedModule {
  UCHAR* base;
  ULONG size;
  std::string path;
  std::string file_name;
};

// The module list as a driver takes it: a small buffer first, then the length the kernel asks for
// until it fits.
std::vector<LoadedModule> query_modules() {
  // Starts with 8 bytes, too few for any entry, so the first call takes the length from the
  // kernel. A list hook can grow the list between calls, hence the loop.
  std::vector<UCHAR> buffer(8);
  ULONG needed = 0;
  NTSTATUS status;
  while ((status = ZwQuerySystemInformation(SystemModuleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                                            &needed)) == STATUS_INFO_LENGTH_MISMATCH) {
    // A mismatch that asks for no more than the buffer already has would repeat forever, so the
    // loop stops and the status check below fails.
    if (needed <= buffer.size()) break;
    buffer.assign(needed, 0);
  }
  EXPECT_EQ(status, STATUS_SUCCESS);
  std::vector<LoadedModule> modules;
  if (status != STATUS_SUCCESS) return modules;
  ULONG count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  // The reported length must match the count: the header plus count entries.
  EXPECT_EQ(needed, offsetof(RTL_PROCESS_MODULES, Modules) + count * sizeof(RTL_PROCESS_MODULE_INFORMATION));
  for (ULONG i = 0; i < count; ++i) {
    RTL_PROCESS_MODULE_INFORMATION entry;
    std::memcpy(&entry, buffer.data() + offsetof(RTL_PROCESS_MODULES, Modules) + i * sizeof entry, sizeof entry);
    const auto* path = reinterpret_cast<const char*>(entry.FullPathName);
    // FullPathName is read as a zero-terminated string, and OffsetToFileName points at the file
    // name inside it.
    modules.push_back({static_cast<UCHAR*>(entry.ImageBase), entry.ImageSize, path, path + entry.OffsetToFileName});
  }
  return modules;
}

std::optional<LoadedModule> find_module(const std::string& file_name) {
  for (const LoadedModule& module : query_modules()) {
    if (module.file_name == file_name) return module;
  }
  return std::nullopt;
}

template <typename T>
T read_at(const LoadedModule& module, ULONG offset) {
  T value;
  std::memcpy(&value, module.base + offset, sizeof value);
  return value;
}

bool fits(const LoadedModule& module, ULONGLONG offset, ULONGLONG length) {
  // Tested as length <= size - offset after offset <= size, so the sum cannot wrap: size 4096,
  // offset 4090, length 8 gives 8 <= 6, false.
  return offset <= module.size && length <= module.size - offset;
}

// Walks the headers and the export directory as a driver's look-up does, checking every offset
// against the image's size: STATUS_INVALID_IMAGE_FORMAT for headers it refuses, STATUS_NOT_FOUND
// for a name the image does not export.
NTSTATUS find_export(const LoadedModule& module, std::string_view name, void** address) {
  *address = nullptr;
  if (!fits(module, 0, sizeof(IMAGE_DOS_HEADER))) return STATUS_INVALID_IMAGE_FORMAT;
  const auto dos = read_at<IMAGE_DOS_HEADER>(module, 0);
  // e_lfanew is signed, so a negative value is refused before it is cast.
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
      !fits(module, static_cast<ULONG>(dos.e_lfanew), sizeof(IMAGE_NT_HEADERS64))) {
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  const auto nt = read_at<IMAGE_NT_HEADERS64>(module, static_cast<ULONG>(dos.e_lfanew));
  if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  const IMAGE_DATA_DIRECTORY directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (!fits(module, directory.VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY))) return STATUS_INVALID_IMAGE_FORMAT;
  const auto exports = read_at<IMAGE_EXPORT_DIRECTORY>(module, directory.VirtualAddress);
  if (!fits(module, exports.AddressOfFunctions, 4ULL * exports.NumberOfFunctions) ||
      !fits(module, exports.AddressOfNames, 4ULL * exports.NumberOfNames) ||
      !fits(module, exports.AddressOfNameOrdinals, 2ULL * exports.NumberOfNames)) {
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  for (ULONG i = 0; i < exports.NumberOfNames; ++i) {
    const auto name_offset = read_at<ULONG>(module, exports.AddressOfNames + 4 * i);
    // A name entry that does not fit in the image is skipped rather than refused.
    if (!fits(module, name_offset, name.size() + 1)) continue;
    // The name must match byte for byte and be followed by a zero, so a stored "PsGetVersionEx"
    // does not match "PsGetVersion".
    if (std::memcmp(module.base + name_offset, name.data(), name.size()) != 0 ||
        module.base[name_offset + name.size()] != 0) {
      continue;
    }
    const auto ordinal = read_at<USHORT>(module, exports.AddressOfNameOrdinals + 2 * i);
    // The ordinal read from the name-ordinal table indexes the function table and must lie inside
    // it.
    if (ordinal >= exports.NumberOfFunctions) return STATUS_INVALID_IMAGE_FORMAT;
    const auto function = read_at<ULONG>(module, exports.AddressOfFunctions + 4 * ordinal);
    if (function == 0 || function >= module.size) return STATUS_INVALID_IMAGE_FORMAT;
    *address = module.base + function;
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_FOUND;
}

void* export_of(const std::string& file_name, std::string_view name) {
  // Each call queries the module list again, so it sees images rebuilt since the last call.
  std::optional<LoadedModule> module = find_module(file_name);
  if (!module) return nullptr;
  void* address = nullptr;
  return find_export(*module, name, &address) == STATUS_SUCCESS ? address : nullptr;
}

bool inside(const LoadedModule& module, const void* address) {
  auto* byte = static_cast<const UCHAR*>(address);
  return byte >= module.base && byte < module.base + module.size;
}

void* routine_by_name(std::u16string_view name) {
  // counted builds a UNICODE_STRING over the text for MmGetSystemRoutineAddress.
  UNICODE_STRING text = km::testing_support::counted(name);
  return MmGetSystemRoutineAddress(&text);
}

// Stand-ins for the routines of the filtering platform's client library: each answers its number.
template <ULONG N>
ULONG stand_in() {
  // Each N is a separate function, so the value returned tells which one a stub reached.
  return N;
}

const char* const kWfpRoutines[] = {
    "FwpsCalloutRegister1",       "FwpsPendClassify0",       "FwpsCompleteClassify0",     "FwpsAcquireClassifyHandle0",
    "FwpsReleaseClassifyHandle0", "FwpsInjectMacSendAsync0", "FwpsInjectMacReceiveAsync0"};
using StandIn = ULONG (*)();
// Parallel to kWfpRoutines: kStandIns[i] returns i + 1, which the removal test relies on.
const StandIn kStandIns[] = {&stand_in<1>, &stand_in<2>, &stand_in<3>, &stand_in<4>,
                             &stand_in<5>, &stand_in<6>, &stand_in<7>};

class ModuleListTest : public testing_support::KernelTest {
 protected:
  // Starts the kernel again, so that the module list is built from what is registered now.
  void restart_kernel() {
    // Problems reported by the stop become test failures instead of being dropped.
    for (const std::string& problem : km::control::stop_kernel()) ADD_FAILURE() << problem;
    km::control::start_kernel(kernel_config());
  }
};

TEST_F(ModuleListTest, TheDefaultListIsTheKernelThenTheWfpClientAndNetio) {
  EXPECT_EQ(
      km::control::loaded_modules(),
      (std::vector<std::string>{std::string(kKernelModulePath), std::string(kWfpClientModulePath), kNetioModulePath}));
  const std::vector<LoadedModule> modules = query_modules();
  ASSERT_EQ(modules.size(), kDefaultModules);
  EXPECT_EQ(modules[0].path, "\\SystemRoot\\system32\\ntoskrnl.exe");
  EXPECT_EQ(modules[0].file_name, "ntoskrnl.exe");
  EXPECT_EQ(modules[1].path, "\\SystemRoot\\System32\\drivers\\FWPKCLNT.SYS");
  EXPECT_EQ(modules[1].file_name, "FWPKCLNT.SYS");
  EXPECT_EQ(modules[2].file_name, "NETIO.SYS");
  for (const LoadedModule& module : modules) {
    EXPECT_NE(module.base, nullptr);
    EXPECT_GE(module.size, 4096u);
    // module_image_base agrees with the queried list for each module and, below, ignores case.
    EXPECT_EQ(module.base, km::control::module_image_base(module.file_name));
  }
  EXPECT_EQ(km::control::module_image_base("fwpkclnt.sys"), modules[1].base);
}

TEST_F(ModuleListTest, AShortBufferGetsTheLengthNeededAndNothingWritten) {
  constexpr ULONG kNeeded =
      offsetof(RTL_PROCESS_MODULES, Modules) + kDefaultModules * sizeof(RTL_PROCESS_MODULE_INFORMATION);
  struct Case {
    ULONG length;
    NTSTATUS status;
  };
  const Case cases[] = {{0, STATUS_INFO_LENGTH_MISMATCH}, {4, STATUS_INFO_LENGTH_MISMATCH},
                        {8, STATUS_INFO_LENGTH_MISMATCH}, {kNeeded - 1, STATUS_INFO_LENGTH_MISMATCH},
                        {kNeeded, STATUS_SUCCESS},        {kNeeded + 100, STATUS_SUCCESS}};
  for (const Case& test : cases) {
    // The buffer is always kNeeded + 100 bytes of 0xCC, so a write past the length passed in
    // shows.
    std::vector<UCHAR> buffer(kNeeded + 100, 0xCC);
    ULONG returned = 0;
    EXPECT_EQ(ZwQuerySystemInformation(SystemModuleInformation, buffer.data(), test.length, &returned), test.status)
        << test.length;
    // The needed length is reported for every length, refused or not.
    EXPECT_EQ(returned, kNeeded) << test.length;
    if (test.status == STATUS_SUCCESS) {
      ULONG count = 0;
      std::memcpy(&count, buffer.data(), sizeof count);
      EXPECT_EQ(count, kDefaultModules);
      EXPECT_EQ(buffer[kNeeded], 0xCC) << "nothing past the answer";
    } else {
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](UCHAR byte) { return byte == 0xCC; })) << test.length;
    }
  }
  // A null return length is accepted, and a null buffer is refused with the same status.
  EXPECT_EQ(ZwQuerySystemInformation(SystemModuleInformation, nullptr, 0, nullptr), STATUS_INFO_LENGTH_MISMATCH);
}

TEST_F(ModuleListTest, TheKernelImageExportsPsGetVersion) {
  // The version set here is what PsGetVersion, reached through the kernel image's stub, writes
  // back.
  km::control::set_os_version(6, 3, 9600);
  void* address = export_of("ntoskrnl.exe", "PsGetVersion");
  ASSERT_NE(address, nullptr);
  ULONG major = 0;
  ULONG minor = 0;
  ULONG build = 0;
  EXPECT_EQ(reinterpret_cast<PsGetVersionRoutine>(address)(&major, &minor, &build, nullptr), FALSE);
  EXPECT_EQ(major, 6u);
  EXPECT_EQ(minor, 3u);
  EXPECT_EQ(build, 9600u);
}

// Each routine found by name has to lie inside the kernel image, since the name look-up goes
// through the image's stubs.
TEST_F(ModuleListTest, RoutinesFoundByNameLieInsideTheKernelImage) {
  const std::optional<LoadedModule> kernel = find_module("ntoskrnl.exe");
  ASSERT_TRUE(kernel.has_value());
  for (const char16_t* name : {u"PsGetVersion", u"PsGetProcessId", u"HalMakeBeep"}) {
    void* routine = routine_by_name(name);
    ASSERT_NE(routine, nullptr);
    EXPECT_TRUE(inside(*kernel, routine));
  }
  EXPECT_EQ(routine_by_name(u"PsGetVersion"), export_of("ntoskrnl.exe", "PsGetVersion"));
  // A routine put in place by hand is no export of the image: it is found where it is.
  km::control::set_system_routine("PsGetVersion", reinterpret_cast<void*>(&stand_in<9>));
  EXPECT_EQ(routine_by_name(u"PsGetVersion"), reinterpret_cast<void*>(&stand_in<9>));
}

TEST_F(ModuleListTest, TheWfpClientExportsTheEnginesRoutines) {
  for (const char* name : kWfpRoutines) EXPECT_NE(export_of("FWPKCLNT.SYS", name), nullptr) << name;
  // The IP header rebuild is found by name too, and a system without it is one export less.
  EXPECT_NE(export_of("FWPKCLNT.SYS", "FwpsConstructIpHeaderForTransportPacket0"), nullptr);
  // Removing the export rebuilds the WFP client's image without it.
  ASSERT_TRUE(km::control::set_module_export("FWPKCLNT.SYS", "FwpsConstructIpHeaderForTransportPacket0", nullptr));
  EXPECT_EQ(export_of("FWPKCLNT.SYS", "FwpsConstructIpHeaderForTransportPacket0"), nullptr);
  // The control's look-up finds what a driver's walk of the export directory finds.
  for (const char* name : kWfpRoutines) {
    // The control's look-up ignores case in the file name.
    EXPECT_EQ(km::control::module_export("fwpkclnt.sys", name), export_of("FWPKCLNT.SYS", name)) << name;
  }
  EXPECT_EQ(km::control::module_export("FWPKCLNT.SYS", "FwpsConstructIpHeaderForTransportPacket0"), nullptr);
  EXPECT_EQ(km::control::module_export("NOSUCH.SYS", "FwpsPendClassify0"), nullptr);
  // Reached through the image's stubs, the routines answer as when called directly.
  using Pend = decltype(&FwpsPendClassify0);
  using Acquire = decltype(&FwpsAcquireClassifyHandle0);
  using Register = decltype(&FwpsCalloutRegister1);
  UINT64 handle = 1;
  // Both calls get the same arguments, so the stub must give exactly what the direct call gives.
  EXPECT_EQ(reinterpret_cast<Acquire>(export_of("FWPKCLNT.SYS", "FwpsAcquireClassifyHandle0"))(nullptr, 0, &handle),
            FwpsAcquireClassifyHandle0(nullptr, 0, &handle));
  EXPECT_EQ(reinterpret_cast<Pend>(export_of("FWPKCLNT.SYS", "FwpsPendClassify0"))(0, 0, 0, nullptr),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(reinterpret_cast<Register>(export_of("FWPKCLNT.SYS", "FwpsCalloutRegister1"))(nullptr, nullptr, nullptr),
            FwpsCalloutRegister1(nullptr, nullptr, nullptr));
}

TEST_F(ModuleListTest, OtherRegisteredModulesFollowAndTheKernelTakesItsOwn) {
  // Registrations made here take effect only at the restart, and the ones withdrawn after it stay
  // in the running list, because only start_modules reads them.
  constexpr std::string_view kExtra = "\\SystemRoot\\System32\\drivers\\extra.sys";
  km::register_module_export(kExtra, "ExtraRoutine", reinterpret_cast<void*>(&stand_in<21>));
  km::register_module_export(kKernelModulePath, "KernelExtra", reinterpret_cast<void*>(&stand_in<22>));
  // An empty name is refused by register_module_export, so only ExtraRoutine belongs to extra.sys.
  km::register_module_export(kExtra, "", reinterpret_cast<void*>(&stand_in<23>));  // ignored
  restart_kernel();
  km::register_module_export(kExtra, "ExtraRoutine", nullptr);
  km::register_module_export(kKernelModulePath, "KernelExtra", nullptr);
  EXPECT_EQ(km::control::loaded_modules(),
            (std::vector<std::string>{std::string(kKernelModulePath), std::string(kWfpClientModulePath),
                                      kNetioModulePath, std::string(kExtra)}));
  void* extra = export_of("extra.sys", "ExtraRoutine");
  void* kernel_extra = export_of("ntoskrnl.exe", "KernelExtra");
  ASSERT_NE(extra, nullptr);
  ASSERT_NE(kernel_extra, nullptr);
  EXPECT_EQ(reinterpret_cast<StandIn>(extra)(), 21u);
  EXPECT_EQ(reinterpret_cast<StandIn>(kernel_extra)(), 22u);
  EXPECT_NE(export_of("ntoskrnl.exe", "PsGetVersion"), nullptr) << "beside the system routines";
  restart_kernel();
  // With its only registration withdrawn, extra.sys is not rebuilt at the next start.
  EXPECT_EQ(km::control::loaded_modules().size(), kDefaultModules) << "registrations removed, the module is gone";
}

TEST_F(ModuleListTest, ARemovedExportIsMissingAndTheOthersStay) {
  for (size_t i = 0; i < std::size(kWfpRoutines); ++i) {
    // Each set rebuilds the image, so every export now reaches stand_in<i + 1>.
    ASSERT_TRUE(km::control::set_module_export("FWPKCLNT.SYS", kWfpRoutines[i], reinterpret_cast<void*>(kStandIns[i])));
  }
  void* old_address = export_of("FWPKCLNT.SYS", "FwpsPendClassify0");
  ASSERT_TRUE(km::control::set_module_export("fwpkclnt.sys", "FwpsAcquireClassifyHandle0", nullptr));
  EXPECT_EQ(export_of("FWPKCLNT.SYS", "FwpsAcquireClassifyHandle0"), nullptr);
  for (size_t i = 0; i < std::size(kWfpRoutines); ++i) {
    // Index 3 is FwpsAcquireClassifyHandle0, the export just removed.
    if (i == 3) continue;
    void* address = export_of("FWPKCLNT.SYS", kWfpRoutines[i]);
    ASSERT_NE(address, nullptr) << kWfpRoutines[i];
    EXPECT_EQ(reinterpret_cast<StandIn>(address)(), i + 1);
  }
  // An address taken from the image before the change still works.
  EXPECT_EQ(reinterpret_cast<StandIn>(old_address)(), 2u);
  // Removing a name that is already gone is refused.
  EXPECT_FALSE(km::control::set_module_export("FWPKCLNT.SYS", "FwpsAcquireClassifyHandle0", nullptr));
}

TEST_F(ModuleListTest, TheListGrowsBetweenQueries) {
  ULONG first = 0;
  // Room for exactly the three default entries.
  std::vector<UCHAR> buffer(offsetof(RTL_PROCESS_MODULES, Modules) +
                            kDefaultModules * sizeof(RTL_PROCESS_MODULE_INFORMATION));
  ASSERT_EQ(ZwQuerySystemInformation(SystemModuleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &first),
            STATUS_SUCCESS);
  ASSERT_TRUE(km::control::add_module("\\SystemRoot\\System32\\drivers\\tcpip.sys",
                                      {{"Routine", reinterpret_cast<void*>(&stand_in<11>)}}));
  ULONG second = 0;
  EXPECT_EQ(
      ZwQuerySystemInformation(SystemModuleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &second),
      STATUS_INFO_LENGTH_MISMATCH);
  // The needed length grows by exactly one entry.
  EXPECT_EQ(second, first + sizeof(RTL_PROCESS_MODULE_INFORMATION));
  const std::vector<LoadedModule> modules = query_modules();
  ASSERT_EQ(modules.size(), kDefaultModules + 1);
  EXPECT_EQ(modules[kDefaultModules].file_name, "tcpip.sys");
  void* routine = export_of("tcpip.sys", "Routine");
  ASSERT_NE(routine, nullptr);
  EXPECT_EQ(reinterpret_cast<StandIn>(routine)(), 11u);

  // Removal matches the file name without regard to case, and a second removal finds nothing.
  EXPECT_TRUE(km::control::remove_module("TCPIP.SYS"));
  EXPECT_EQ(query_modules().size(), kDefaultModules);
  EXPECT_FALSE(km::control::remove_module("tcpip.sys"));
}

TEST_F(ModuleListTest, TheListHookRunsBeforeEachAnswerAndItsChangesAreInIt) {
  int runs = 0;
  // Only the first run adds tcpip.sys; later runs, such as the ones from query_modules' retries,
  // change nothing.
  km::control::set_module_list_hook([&runs] {
    if (++runs == 1) {
      EXPECT_TRUE(km::control::add_module("\\SystemRoot\\System32\\drivers\\tcpip.sys"));
    }
  });
  const std::vector<LoadedModule> modules = query_modules();
  // The hook runs before the list is read, so the first query already contains what it added.
  ASSERT_EQ(modules.size(), kDefaultModules + 1) << "the module added by the first run is in the answer";
  EXPECT_EQ(modules[kDefaultModules].file_name, "tcpip.sys");
  const int runs_for_one_list = runs;
  EXPECT_GE(runs_for_one_list, 1);
  km::control::set_module_list_hook({});
  EXPECT_EQ(query_modules().size(), kDefaultModules + 1);
  // With the hook cleared, further queries do not run it.
  EXPECT_EQ(runs, runs_for_one_list) << "removed";
}

TEST_F(ModuleListTest, AKernelStartRemovesTheListHook) {
  int runs = 0;
  km::control::set_module_list_hook([&runs] { ++runs; });
  ASSERT_TRUE(km::control::stop_kernel().empty());
  km::control::start_kernel(kernel_config());
  query_modules();
  EXPECT_EQ(runs, 0);
}

TEST_F(ModuleListTest, DamagedHeadersAreRefusedByTheLookUp) {
  const ImageDamage damages[] = {ImageDamage::DosSignature, ImageDamage::NtSignature, ImageDamage::OptionalHeaderMagic,
                                 ImageDamage::ExportDirectoryOutOfRange};
  for (ImageDamage damage : damages) {
    // Each round starts from an intact image: the rebuild at the end of the previous round undoes
    // its damage.
    ASSERT_NE(export_of("ntoskrnl.exe", "PsGetVersion"), nullptr);
    ASSERT_TRUE(km::control::damage_module_image("ntoskrnl.exe", damage));
    const std::optional<LoadedModule> kernel = find_module("ntoskrnl.exe");
    ASSERT_TRUE(kernel.has_value());
    void* address = nullptr;
    EXPECT_EQ(find_export(*kernel, "PsGetVersion", &address), STATUS_INVALID_IMAGE_FORMAT) << static_cast<int>(damage);
    // Changing the exports builds the image afresh, headers and all.
    ASSERT_TRUE(km::control::set_module_export("ntoskrnl.exe", "Extra", reinterpret_cast<void*>(&stand_in<12>)));
    // Adding and then removing Extra leaves the export set as it was, but in a newly built image.
    ASSERT_TRUE(km::control::set_module_export("ntoskrnl.exe", "Extra", nullptr));
  }
  EXPECT_FALSE(km::control::damage_module_image("missing.sys", ImageDamage::DosSignature));
}

TEST_F(ModuleListTest, BadModulesAndExportsAreRefused) {
  void* routine = reinterpret_cast<void*>(&stand_in<13>);
  struct Case {
    std::string path;
    std::vector<km::control::ModuleExport> exports;
  };
  // Refused in turn: an empty path, a trailing backslash, a path of 12 + 240 + 4 = 256 characters,
  // non-ASCII bytes, a file name already in use (case ignored), an empty export name, a null
  // address and a duplicate name.
  const Case cases[] = {
      {"", {}},
      {"\\SystemRoot\\System32\\drivers\\", {}},
      {"\\SystemRoot\\" + std::string(240, 'a') + ".sys", {}},  // 256 characters: no room for the zero
      {"\\SystemRoot\\System32\\drivers\\caf\xc3\xa9.sys", {}},
      {"\\Other\\FwpKClnt.sys", {}},  // the file name is taken
      {"\\SystemRoot\\x.sys", {{"", routine}}},
      {"\\SystemRoot\\x.sys", {{"A", nullptr}}},
      {"\\SystemRoot\\x.sys", {{"A", routine}, {"A", routine}}},
  };
  for (const Case& test : cases) {
    EXPECT_FALSE(km::control::add_module(test.path, test.exports)) << test.path;
  }
  EXPECT_EQ(km::control::loaded_modules().size(), kDefaultModules);
  // 12 + 239 + 4 = 255 characters, one under the limit, is accepted.
  EXPECT_TRUE(km::control::add_module("\\SystemRoot\\" + std::string(239, 'a') + ".sys"));
  EXPECT_FALSE(km::control::set_module_export("missing.sys", "A", routine));
  EXPECT_FALSE(km::control::set_module_export("ntoskrnl.exe", "", routine));
  EXPECT_EQ(km::control::module_image_base("missing.sys"), nullptr);
}

TEST_F(ModuleListTest, ARemovedKernelImageLeavesRoutinesWhereTheyAre) {
  void* in_image = routine_by_name(u"PsGetVersion");
  // With the kernel image removed, the name look-up has no stub to map to and gives the routine's
  // own address.
  ASSERT_TRUE(km::control::remove_module("ntoskrnl.exe"));
  void* direct = routine_by_name(u"PsGetVersion");
  ASSERT_NE(direct, nullptr);
  EXPECT_NE(direct, in_image);
  ULONG major = 0;
  reinterpret_cast<PsGetVersionRoutine>(direct)(&major, nullptr, nullptr, nullptr);
  // With no version set, the major version is 10.
  EXPECT_EQ(major, 10u);
}

TEST_F(ModuleListTest, PsGetVersionGivesTheVersionAndAnEmptyServicePack) {
  auto get_version = reinterpret_cast<PsGetVersionRoutine>(routine_by_name(u"PsGetVersion"));
  ASSERT_NE(get_version, nullptr);
  WCHAR text[8];
  std::fill(std::begin(text), std::end(text), u'x');
  // Length 6 and MaximumLength 16 over the eight u'x' characters, so the emptied string shows in
  // both Length and the first character.
  UNICODE_STRING csd{6, sizeof text, text};
  ULONG major = 0;
  // minor starts at 7 so that writing 0 shows.
  ULONG minor = 7;
  ULONG build = 0;
  EXPECT_EQ(get_version(&major, &minor, &build, &csd), FALSE);
  EXPECT_EQ(major, 10u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(build, 19045u);
  EXPECT_EQ(csd.Length, 0);
  EXPECT_EQ(text[0], u'\0');
  // All four pointers may be null.
  EXPECT_EQ(get_version(nullptr, nullptr, nullptr, nullptr), FALSE);
  // With the routine removed, the name look-up finds nothing.
  km::control::set_system_routine("PsGetVersion", nullptr);
  EXPECT_EQ(routine_by_name(u"PsGetVersion"), nullptr);
}

}  // namespace
