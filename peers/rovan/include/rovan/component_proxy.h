// Rovan's interface as its importers see it: CreateComponentProxyV2 and the two kinds of object it
// hands out. Neither object has a virtual table: each begins with a row of function pointers, and
// every slot is called with the object as its first argument. Only the slots named here are
// served; the others trap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "um/types.h"

extern "C" {

// What an answer's GetData fills. It crosses the library's boundary, so its layout is fixed:
// 16 bytes packed on 4-byte boundaries, zero-filled by the caller.
#pragma pack(push, 4)
struct ComponentData {
  // 1 a byte buffer, 2 a UTF-16 text with its zero, 3 the UTF-16 path of a file.
  uint32_t type;
  // Owned by the answer object, valid while it lives.
  const void* data;
  // The buffer's length in bytes for type 1; not set for the others.
  uint32_t size;
};
#pragma pack(pop)

// A slot that is not served; calling it stops the process.
using RovanUnservedSlot = void (*)(void* object);

// The answer to a data request.
struct IComponentDataSource {
  // Slot 0: destroys the answer.
  void (*Release)(IComponentDataSource* self);
  RovanUnservedSlot slot1;
  // Slot 2.
  HRESULT (*GetData)(IComponentDataSource* self, ComponentData* data);
};

// A component's proxy.
struct IVEXAComponentProxyV2 {
  // Slot 0: destroys the proxy.
  void (*Release)(IVEXAComponentProxyV2* self);
  RovanUnservedSlot slot1;
  RovanUnservedSlot slot2;
  RovanUnservedSlot slot3;
  RovanUnservedSlot slot4;
  RovanUnservedSlot slot5;
  // Slot 6: writes the component's active flag (nonzero: active).
  HRESULT (*QueryActive)(IVEXAComponentProxyV2* self, uint32_t* active);
  RovanUnservedSlot slot7;
  // Slot 8.
  HRESULT (*RequestData)(IVEXAComponentProxyV2* self, const WCHAR* request, IComponentDataSource** answer);
  RovanUnservedSlot slot9;
  // Slot 10: the parameters are a block of kRequestParametersSize bytes.
  HRESULT (*RequestDataEx)(IVEXAComponentProxyV2* self, const WCHAR* request, const void* parameters,
                           IComponentDataSource** answer);
};

// The proxy of the named component, null when it offers no reporting. `reserved` is 0.
__attribute__((visibility("default"))) IVEXAComponentProxyV2* CreateComponentProxyV2(const WCHAR* componentName,
                                                                                   int reserved);

}  // extern "C"

namespace rovan {

inline constexpr size_t kRequestParametersSize = 32;

}  // namespace rovan

static_assert(sizeof(ComponentData) == 16);
static_assert(offsetof(ComponentData, data) == 4);
static_assert(offsetof(ComponentData, size) == 12);
static_assert(offsetof(IComponentDataSource, GetData) == 2 * sizeof(void*));
static_assert(offsetof(IVEXAComponentProxyV2, QueryActive) == 6 * sizeof(void*));
static_assert(offsetof(IVEXAComponentProxyV2, RequestData) == 8 * sizeof(void*));
static_assert(offsetof(IVEXAComponentProxyV2, RequestDataEx) == 10 * sizeof(void*));
