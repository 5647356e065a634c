// The module table: the ordered registrations a driver starts and stops with.
//
// Each registration is either a module step (a named init routine and its named clean-up
// routine) or an item of an item kind (an allocator, a hash list, a deferred action...). Modules
// register by name (GVI_MODULE, GVI_ITEM_KIND, GVI_ITEM); the driver's order list (GviOrder)
// names every registration in start-up order, and the table is that list with each name bound to
// its registration. Start-up walks the table forward, clean-up backward.
//
// Kernel mode, PASSIVE_LEVEL; one pass at a time, on the loading or unloading thread.
#pragma once

#include <span>

#include "km/types.h"

struct AutoInitEntry {
  const void* marker;  // &AUTOINIT for steps, a kind's marker for its items
  void* descriptor;    // the registered record
};

using AutoInitRoutine = NTSTATUS (*)(void* context, void* argument);

// The descriptor of every AUTOINIT entry.
struct AutoInitStep {
  AutoInitRoutine run_init;
  AutoInitRoutine run_cleanup;
  void* context;  // an AutoInitModule or a GvItemKind
};

struct AutoInitModule {
  const char* init_name;
  NTSTATUS (*init_with_argument)(void* argument);
  NTSTATUS (*init)();  // used when init_with_argument is null
  const char* cleanup_name;
  void (*cleanup)();
  UCHAR done;
};

struct GvItemKind {
  const char* name;
  const void* marker;
  NTSTATUS (*init_item)(void* item);
  void (*cleanup_item)(void* item, GvItemKind* kind);
  ULONG done;
  ULONG pending;
};

// The start argument of the init pass.
struct AutoInitArgs {
  PVOID driver_object;  // null for Corbel, which is loaded as a library
  PUNICODE_STRING registry_path;
};

// The marker of step entries.
extern const UCHAR AUTOINIT;

NTSTATUS AutoInitModuleInit(void* module, void* argument);
NTSTATUS AutoInitModuleCleanup(void* module, void* argument);
NTSTATUS GvItemKindInit(void* kind, void* argument);
NTSTATUS GvItemKindCleanup(void* kind, void* argument);
NTSTATUS AutoInitStepInit(void* step, void* argument);
NTSTATUS AutoInitStepCleanup(void* step, void* argument);

using AutoInitStepRoutine = NTSTATUS (*)(void* step, void* argument);
using GvItemCallback = NTSTATUS (*)(void* item, void* context);

// Walks the driver's table (or the table of the pass in progress) and calls `step` for every
// AUTOINIT entry; stops at the first negative status, which it returns; else the last status.
NTSTATUS process_auto_init(AutoInitStepRoutine step, void* argument, BOOLEAN backward);
// The same over a table a caller supplies; null slots are skipped.
NTSTATUS process_auto_init_table(std::span<const AutoInitEntry* const> table, AutoInitStepRoutine step, void* argument,
                                 BOOLEAN backward);
// The clean-up pass of the driver's table.
VOID process_auto_cleanup();
// Calls `callback` for every entry with `marker`, in table order or backward.
NTSTATUS gv_for_each_item(const void* marker, GvItemCallback callback, void* context, BOOLEAN backward);

// ---- Registration by name

struct GviRegistration {
  const char* name;
  AutoInitEntry entry;
  const GviRegistration* next;
};

// Links a registration into the driver's list while the driver's image initializes.
struct GviRegistrar {
  explicit GviRegistrar(GviRegistration* registration);
};

// Every registration of the driver, most recent first.
const GviRegistration* gvi_registrations();

#define GVI_CONCAT_(a, b) a##b
#define GVI_CONCAT(a, b) GVI_CONCAT_(a, b)

// The static records of one registration are named after an id drawn once per expansion
// (__COUNTER__), so registrations never clash, even two on the same line of different sources
// compiled as one translation unit.

// Registers an item of a kind under `name`.
#define GVI_ITEM(name, kind_marker, item) GVI_ITEM_(__COUNTER__, name, kind_marker, item)
#define GVI_ITEM_(id, name, kind_marker, item)                                                        \
  static GviRegistration GVI_CONCAT(gvi_registration_, id){(name), {(kind_marker), (item)}, nullptr}; \
  static const GviRegistrar GVI_CONCAT(gvi_registrar_, id) { &GVI_CONCAT(gvi_registration_, id) }

// Registers a module step named after its init routine.
#define GVI_MODULE(init_name, init_with_argument, init, cleanup_name, cleanup) \
  GVI_MODULE_(__COUNTER__, init_name, init_with_argument, init, cleanup_name, cleanup)
#define GVI_MODULE_(id, init_name, init_with_argument, init, cleanup_name, cleanup)               \
  static AutoInitModule GVI_CONCAT(gvi_module_, id){                                              \
      (init_name), (init_with_argument), (init), (cleanup_name), (cleanup), 0};                   \
  static AutoInitStep GVI_CONCAT(gvi_module_step_, id){AutoInitModuleInit, AutoInitModuleCleanup, \
                                                       &GVI_CONCAT(gvi_module_, id)};             \
  GVI_ITEM_(id, (init_name), &AUTOINIT, &GVI_CONCAT(gvi_module_step_, id))

// Registers the step of an item kind (a GvItemKind record), named after the kind.
#define GVI_ITEM_KIND(kind) GVI_ITEM_KIND_(__COUNTER__, kind)
#define GVI_ITEM_KIND_(id, kind)                                                                  \
  static AutoInitStep GVI_CONCAT(gvi_kind_step_, id){GvItemKindInit, GvItemKindCleanup, &(kind)}; \
  GVI_ITEM_(id, (kind).name, &AUTOINIT, &GVI_CONCAT(gvi_kind_step_, id))

// ---- The driver's order list

struct GviSlot {
  const char* section;  // the table subsection it stands in, as documented
  const char* name;     // the registration's name
  const char* module;   // the module that registers it: once one of a module's names is
                        // registered, all of them must be
};

struct GviKindOrder {
  const char* kind;  // the kind's name
  std::span<const GviSlot> items;
};

struct GviOrder {
  std::span<const GviSlot> steps;
  std::span<const GviKindOrder> kinds;
};

// Each driver defines its order list.
extern const GviOrder gGviOrder;

// The driver's table: its order list with every registered name bound, in order (steps, then
// each kind's items). Names not registered yet leave no slot.
std::span<const AutoInitEntry* const> gvi_driver_table();

// Problems with the order list: registrations it does not name, listed names of a module that
// registers others but not these, names registered twice. Empty when the table is sound.
struct GviOrderProblems {
  ULONG count;
  char text[2048];
};
VOID gvi_check_order(GviOrderProblems* problems);
