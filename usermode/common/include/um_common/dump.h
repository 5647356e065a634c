// Hang dumps of the process: when a worker thread does not stop in time, the process writes a
// dump of itself into the temporary directory before it kills the thread. An outside generator
// named by the product's registry value "UserDump" writes it; without one, or when it fails, the
// stand-in's MiniDumpWriteDump does.
//
// "UserDump" (REG_SZ under the product key): its first word is the generator's file name, looked
// for in the executable's directory; the whole value is the command-line template (the
// generator's name included) expanded by ExpandDumpCommand (um_common/dump_command.h) with the
// process ID, the dump path, the exception pointers (null for a hang dump) and the thread ID;
// "/m " followed by a decimal number gives the dump type the fallback uses (0 without it). A value
// longer than 259 characters, or whose generator path would not fit 260 characters, is refused
// (logged at level 1): no generator runs.
//
// Dump files: <temporary directory><executable's base name>_<exception code %08X>_<local time as
// %04d_%02d_%02d__%02d_%02d_%02d>.dmp, the exception code 0 for hang dumps.
#pragma once

#include <string>

#include "um/dbghelp.h"
#include "um/synch.h"
#include "um/types.h"

struct DumpConfig {
  // Reads "UserDump" and the executable's path (failure to create the lock: AtlThrow).
  DumpConfig();
  ~DumpConfig();
  DumpConfig(const DumpConfig&) = delete;
  DumpConfig& operator=(const DumpConfig&) = delete;

  MINIDUMP_TYPE dumpType = MiniDumpNormal;
  CRITICAL_SECTION lock;
  WCHAR commandTemplate[260] = {};
  WCHAR commandLine[260] = {};
  WCHAR generatorPath[260] = {};
};

// The module's configuration, read once at its first use (thread-safe).
DumpConfig& ModuleDumpConfig();

// Writes a hang dump of the process under the dump file name (the result is not used).
void WriteDump();

// Writes the dump to `file` with the generator, or with MiniDumpWriteDump when there is none or it
// fails; one dump at a time per configuration. True when a dump was written. The fallback never
// opens an existing file or link of that name: it removes the name and creates the file anew.
bool CreateDumpInt(DumpConfig& config, MINIDUMP_EXCEPTION_INFORMATION& information, const WCHAR* file);

// The dump file path for the executable's base name at the local time now; empty when it would not
// fit 260 characters.
std::u16string DumpFilePath(std::u16string_view baseName);

// The executable's base name: its file name after the last backslash, up to its last dot.
std::u16string ExecutableBaseName();
