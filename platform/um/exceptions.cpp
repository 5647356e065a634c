// Vectored exception handlers, the records raised through them, and the hook that raises one for
// every C++ throw before the stack unwinds. Any thread.
//
// The throw hook is a definition of the C++ runtime's throw routine, __cxa_throw, in this shared
// library, which forwards to the next definition the dynamic linker knows (libstdc++'s). Every
// program and test links this library directly, so it comes before libstdc++ in the process's
// search order and every call of __cxa_throw reaches it: throw expressions in our code, and those
// inside libstdc++ itself (std::vector::at throws from std::__throw_out_of_range_fmt), whose
// calls go through its procedure linkage table. The other ways were worse:
// - The linker's --wrap=__cxa_throw rewrites only the objects it links, so throws compiled into
//   libstdc++ would never be seen.
// - A strong definition linked into the executable would replace the sanitizers' interceptor
//   there (theirs is a weak alias), and they would lose their no-return handling of a throw
//   (AddressSanitizer unpoisons the stack the throw abandons; without it, later frames report
//   false stack errors).
// - Catching the unwinder's _Unwind_RaiseException would mean reading the thrown type out of the
//   runtime's private exception header, and it also carries rethrows and foreign exceptions.
// A sanitizer's interceptor still comes first (it lives in the executable or in a runtime loaded
// before everything else); its call of the "real" routine (found with dlsym(RTLD_NEXT)) reaches
// this one, so the order is: the sanitizer's no-return handling, the handlers, libstdc++'s throw.
// The record's address and module are those of the code that threw: frames of an interceptor of
// __cxa_throw in between are skipped.
//
// A rethrow (`throw;`, std::rethrow_exception) goes on with an exception the handlers have seen
// and is not raised again.
#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "um/control/exceptions.h"
#include "um/exception.h"

namespace {

struct HandlerEntry {
  uintptr_t id;
  PVECTORED_EXCEPTION_HANDLER routine;
};
using HandlerList = std::vector<HandlerEntry>;

// The list is replaced, never changed in place: raising a record copies the pointer under
// `reading` (no allocation, so a throw of std::bad_alloc can be raised too) and walks its own copy,
// so handlers may add or remove entries, or throw, while they run. `changing` serialises the
// changes, which allocate outside `reading`.
struct Handlers {
  std::mutex changing;
  std::mutex reading;
  std::shared_ptr<const HandlerList> list = std::make_shared<const HandlerList>();
  // Handles are counted, never reused: a removed entry's handle stays unknown.
  uintptr_t next_id = 0x10000;
};

// Never destroyed: throws during the process's exit still walk it.
Handlers& handlers() {
  static Handlers* const instance = new Handlers;
  return *instance;
}

std::shared_ptr<const HandlerList> current_list() {
  Handlers& h = handlers();
  std::lock_guard guard(h.reading);
  return h.list;
}

void replace_list(std::shared_ptr<const HandlerList> list) {
  Handlers& h = handlers();
  std::lock_guard guard(h.reading);
  h.list.swap(list);
}

// A handler that lets an exception out ends the process (noexcept): the exception being raised
// could never be thrown any more.
LONG call_handlers(EXCEPTION_RECORD& record) noexcept {
  const std::shared_ptr<const HandlerList> list = current_list();
  EXCEPTION_POINTERS pointers{&record, nullptr};
  for (const HandlerEntry& entry : *list) {
    if (entry.routine(&pointers) == EXCEPTION_CONTINUE_EXECUTION) return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

constexpr uintptr_t kPageSize = 4096;

struct ModuleSearch {
  uintptr_t address;
  uintptr_t base;
};

// The module handle (um/module.h) of the object holding the address, or 0; allocates nothing.
uintptr_t module_base_of(const void* address) {
  ModuleSearch search{reinterpret_cast<uintptr_t>(address), 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& s = *static_cast<ModuleSearch*>(data);
        uintptr_t first = 0;
        bool holds = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD) continue;
          const uintptr_t start = (info->dlpi_addr + header.p_vaddr) & ~(kPageSize - 1);
          const uintptr_t end = info->dlpi_addr + header.p_vaddr + header.p_memsz;
          if (first == 0) first = start;
          holds = holds || (s.address >= start && s.address < end);
        }
        if (!holds) return 0;
        s.base = first;
        return 1;
      },
      &search);
  return search.base;
}

uintptr_t own_module() {
  static const uintptr_t base = module_base_of(reinterpret_cast<const void*>(&own_module));
  return base;
}

// True for an address inside another object's definition of __cxa_throw: a sanitizer's
// interceptor (exported as __cxa_throw and as __interceptor___cxa_throw) in front of this one.
bool inside_interposer(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return false;
  return std::string_view(info.dli_sname).ends_with("__cxa_throw") && module_base_of(address) != own_module();
}

struct Frames {
  std::array<void*, 16> ips{};
  size_t count = 0;
};

// The return address of the frame that called the first interposer frame above `caller`, or
// `caller` itself when no interposer is in between.
void* thrower_address(void* caller) {
  if (!inside_interposer(caller)) return caller;
  Frames frames;
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void* data) {
        auto& f = *static_cast<Frames*>(data);
        if (f.count == f.ips.size()) return _URC_END_OF_STACK;
        f.ips[f.count++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
        return _URC_NO_REASON;
      },
      &frames);
  const auto end = frames.ips.begin() + static_cast<ptrdiff_t>(frames.count);
  auto frame = std::find(frames.ips.begin(), end, caller);
  while (frame != end && inside_interposer(*frame)) ++frame;
  return frame != end ? *frame : caller;
}

using CxaThrow = void (*)(void*, void*, void (*)(void*));

// The definition after this one: libstdc++'s, or another interposer's between them.
CxaThrow next_cxa_throw() {
  static const CxaThrow next = [] {
    void* routine = dlsym(RTLD_NEXT, "__cxa_throw");
    if (routine == nullptr) {
      if (void* runtime = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD); runtime != nullptr) {
        routine = dlsym(runtime, "__cxa_throw");
        dlclose(runtime);
      }
    }
    if (routine == nullptr) {
      std::fputs("um: the C++ runtime's __cxa_throw was not found\n", stderr);
      std::abort();
    }
    return reinterpret_cast<CxaThrow>(routine);
  }();
  return next;
}

// Found as the library loads, so a throw never waits for the dynamic linker.
[[maybe_unused]] const CxaThrow g_resolvedAtLoad = next_cxa_throw();

}  // namespace

extern "C" {

PVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
  if (handler == nullptr) return nullptr;
  Handlers& h = handlers();
  std::lock_guard guard(h.changing);
  auto list = std::make_shared<HandlerList>(*current_list());
  const HandlerEntry entry{h.next_id++, handler};
  list->insert(first != 0 ? list->begin() : list->end(), entry);
  replace_list(std::move(list));
  return reinterpret_cast<PVOID>(entry.id);
}

ULONG RemoveVectoredExceptionHandler(PVOID handle) {
  Handlers& h = handlers();
  std::lock_guard guard(h.changing);
  const std::shared_ptr<const HandlerList> current = current_list();
  const auto id = reinterpret_cast<uintptr_t>(handle);
  const auto found =
      std::find_if(current->begin(), current->end(), [id](const HandlerEntry& e) { return e.id == id; });
  if (found == current->end()) return 0;
  auto list = std::make_shared<HandlerList>(*current);
  list->erase(list->begin() + (found - current->begin()));
  replace_list(std::move(list));
  return 1;
}

// The C++ runtime's throw routine (see the top of this file). The type is a std::type_info*, but
// declared as GCC declares the routine itself for every throw expression it compiles; so this
// file must not include <cxxabi.h>, whose declaration differs.
[[noreturn]] void __cxa_throw(void* thrown, void* type, void (*destroy)(void*)) {
  void* const address = thrower_address(__builtin_return_address(0));
  CxxThrowInfo info{static_cast<const std::type_info*>(type)};
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_CPP;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = address;
  record.NumberParameters = 4;
  record.ExceptionInformation[0] = EXCEPTION_CPP_MAGIC;
  record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(thrown);
  record.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(&info);
  record.ExceptionInformation[3] = module_base_of(address);
  call_handlers(record);
  next_cxa_throw()(thrown, type, destroy);
  __builtin_unreachable();
}

}  // extern "C"

namespace um::control {

LONG raise_exception(DWORD code, const void* address, std::span<const ULONG_PTR> words) {
  if (words.size() > EXCEPTION_MAXIMUM_PARAMETERS) return EXCEPTION_CONTINUE_SEARCH;
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionAddress = const_cast<void*>(address);
  record.NumberParameters = static_cast<DWORD>(words.size());
  std::copy(words.begin(), words.end(), record.ExceptionInformation);
  return call_handlers(record);
}

}  // namespace um::control
