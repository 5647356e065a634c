// The driver's table: its order list bound to the registrations, and the check of the two
// against each other.

#include <cstdio>
#include <cstring>

#include "common/auto_init.h"
#include "km/rtl.h"

namespace {

// Every driver's list stays well below this (Corbel has about 170 names, Gatrel about 200).
constexpr size_t kMaxSlots = 512;

// Holds pointers to the entries inside registration records, in the order of the order list. It is
// filled once by gvi_driver_table, and slots past kMaxSlots are not recorded.
const AutoInitEntry* driver_table[kMaxSlots];
size_t driver_table_size = 0;
bool driver_table_built = false;

// Does a linear search along the registration chain and returns the first record with that name.
const GviRegistration* find_registration(const char* name) {
  for (const GviRegistration* r = gvi_registrations(); r != nullptr; r = r->next) {
    if (std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

// The order list's steps come first, then each kind's items kind by kind. This visiting order
// becomes the order of the driver table.
template <typename Visit>
void for_each_slot(Visit visit) {
  for (const GviSlot& slot : gGviOrder.steps) visit(slot);
  for (const GviKindOrder& kind : gGviOrder.kinds) {
    for (const GviSlot& slot : kind.items) visit(slot);
  }
}

// True when any slot of the order list, in the steps or in any kind, has this name.
bool listed(const char* name) {
  bool found = false;
  for_each_slot([&](const GviSlot& slot) { found = found || std::strcmp(slot.name, name) == 0; });
  return found;
}

// True when some slot of this module has a registration. A missing name is reported only for
// modules that register something.
bool module_registers_anything(const char* module) {
  bool found = false;
  for_each_slot([&](const GviSlot& slot) {
    found = found || (std::strcmp(slot.module, module) == 0 && find_registration(slot.name) != nullptr);
  });
  return found;
}

// Appends "what: name" and a newline after the text already present. snprintf cuts the line short
// once the buffer is full, while count still goes up, so count can exceed the lines in text.
void add_problem(GviOrderProblems* problems, const char* what, const char* name) {
  ++problems->count;
  size_t used = std::strlen(problems->text);
  std::snprintf(problems->text + used, sizeof problems->text - used, "%s: %s\n", what, name);
}

}  // namespace

// Slots without a registration are skipped. After the first call the table stays as built, and
// every call returns the same span.
std::span<const AutoInitEntry* const> gvi_driver_table() {
  if (!driver_table_built) {
    for_each_slot([](const GviSlot& slot) {
      const GviRegistration* registration = find_registration(slot.name);
      if (registration != nullptr && driver_table_size < kMaxSlots) {
        driver_table[driver_table_size++] = &registration->entry;
      }
    });
    driver_table_built = true;
  }
  return {driver_table, driver_table_size};
}

// Both outputs are reset, then three kinds of problem are recorded. A registration that no slot
// lists is one. A name registered more than once is another, reported once for each later
// duplicate. The third is a listed name that is missing although its module registers other names.
VOID gvi_check_order(GviOrderProblems* problems) {
  problems->count = 0;
  problems->text[0] = '\0';
  for (const GviRegistration* r = gvi_registrations(); r != nullptr; r = r->next) {
    if (!listed(r->name)) add_problem(problems, "registered but not in the order list", r->name);
    for (const GviRegistration* other = r->next; other != nullptr; other = other->next) {
      if (std::strcmp(r->name, other->name) == 0) add_problem(problems, "registered twice", r->name);
    }
  }
  for_each_slot([&](const GviSlot& slot) {
    if (find_registration(slot.name) == nullptr && module_registers_anything(slot.module)) {
      add_problem(problems, "listed but not registered by its module", slot.name);
    }
  });
}
