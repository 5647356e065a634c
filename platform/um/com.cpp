// BSTR strings and the per-thread COM error object. Any thread.
#include "um/com.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "um/control/com.h"

namespace {

// The length prefix counts bytes in 32 bits; the allocation adds the prefix and the terminator.
constexpr UINT max_bstr_length = (std::numeric_limits<uint32_t>::max() - sizeof(uint32_t) - sizeof(OLECHAR)) / 2;

// Returns a reference to the 32-bit byte count stored just before the text, so the same call both
// reads and writes the prefix.
uint32_t& byte_length(BSTR text) {
  return *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

// Counts UTF-16 units up to the first zero; the text must be terminated.
size_t text_length(const OLECHAR* text) {
  size_t length = 0;
  while (text[length] != u'\0') ++length;
  return length;
}

// A copy of an optional text as a new BSTR, or null when unset.
HRESULT copy_out(const std::optional<std::u16string>& value, BSTR* out) {
  // A null out pointer is refused before anything is written.
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  // Unset reads back as a null BSTR with S_OK, while a set but empty text gives an empty BSTR.
  if (!value) return S_OK;
  *out = SysAllocStringLen(value->data(), static_cast<UINT>(value->size()));
  // The only failure after the checks is an allocation failure from SysAllocStringLen, which
  // leaves *out null.
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Keeps null apart from the empty text: null becomes unset, and u"" becomes a set, empty string.
std::optional<std::u16string> copy_in(LPOLESTR text) {
  if (text == nullptr) return std::nullopt;
  return std::u16string(text, text_length(text));
}

// The object that CreateErrorInfo makes: one set of fields seen through both interfaces.
class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
 public:
  // IUnknown is answered through the IErrorInfo base, so that interface gives the same pointer on
  // every query.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      *object = static_cast<IErrorInfo*>(this);
    } else if (riid == IID_ICreateErrorInfo) {
      *object = static_cast<ICreateErrorInfo*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // The returned value is the count after the increment, which the tests compare exactly.
  ULONG AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    // Acquire-release ordering makes writes made under other references visible before the object
    // is deleted.
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetGUID(GUID* guid) override {
    if (guid == nullptr) return E_INVALIDARG;
    *guid = guid_;
    return S_OK;
  }
  // Each getter returns a fresh BSTR copy that the caller must free with SysFreeString.
  HRESULT GetSource(BSTR* source) override { return copy_out(source_, source); }
  HRESULT GetDescription(BSTR* description) override { return copy_out(description_, description); }
  HRESULT GetHelpFile(BSTR* helpFile) override { return copy_out(help_file_, helpFile); }
  HRESULT GetHelpContext(DWORD* helpContext) override {
    if (helpContext == nullptr) return E_INVALIDARG;
    *helpContext = help_context_;
    return S_OK;
  }

  HRESULT SetGUID(REFGUID guid) override {
    guid_ = guid;
    return S_OK;
  }
  // Setters copy the text in, so the caller's buffer may be freed right after the call.
  HRESULT SetSource(LPOLESTR source) override {
    source_ = copy_in(source);
    return S_OK;
  }
  HRESULT SetDescription(LPOLESTR description) override {
    description_ = copy_in(description);
    return S_OK;
  }
  HRESULT SetHelpFile(LPOLESTR helpFile) override {
    help_file_ = copy_in(helpFile);
    return S_OK;
  }
  HRESULT SetHelpContext(DWORD helpContext) override {
    help_context_ = helpContext;
    return S_OK;
  }

 private:
  // The destructor is private, so the only way to destroy the object is through the last Release.
  ~ErrorObject() = default;

  // Starts at 1 for the reference that CreateErrorInfo hands to its caller.
  std::atomic<ULONG> references_{1};
  GUID guid_{};
  std::optional<std::u16string> source_;
  std::optional<std::u16string> description_;
  std::optional<std::u16string> help_file_;
  DWORD help_context_ = 0;
};

// The thread's error object; the reference it holds is released when the thread ends.
class ErrorSlot {
 public:
  // Runs when the thread ends and drops any object still held, so an error set but never fetched
  // does not leak.
  ~ErrorSlot() { put(nullptr); }
  // Hands the held reference to the caller and leaves the slot empty; the count is unchanged.
  IErrorInfo* take() { return std::exchange(held_, nullptr); }
  void put(IErrorInfo* object) {
    // The new object is stored before the old one is released, so releasing never sees a
    // half-updated slot.
    if (IErrorInfo* old = std::exchange(held_, object)) old->Release();
  }

 private:
  IErrorInfo* held_ = nullptr;
};

// Each thread has its own slot; an error set on one thread is never seen on another.
thread_local ErrorSlot error_slot;

// Per thread, the number of coming BSTR allocations that will return null.
thread_local unsigned bstr_allocations_to_fail = 0;

}  // namespace

extern "C" {

// Null text gives null rather than an empty BSTR.
BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  const size_t length = text_length(text);
  // A text longer than max_bstr_length would overflow the 32-bit byte prefix, so it is refused
  // before the length is narrowed to UINT.
  return length > max_bstr_length ? nullptr : SysAllocStringLen(text, static_cast<UINT>(length));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // The largest length is (2^32 - 1 - 4 - 2) / 2 = 2,147,483,644 units; for example 0x80000000 is
  // refused here.
  if (length > max_bstr_length) return nullptr;
  // A forced failure uses up one count and allocates nothing; SysAllocString goes through here and
  // counts as well.
  if (bstr_allocations_to_fail > 0) {
    --bstr_allocations_to_fail;
    return nullptr;
  }
  const size_t bytes = size_t{length} * sizeof(OLECHAR);
  // The block holds the 4-byte prefix, the text, then one terminator unit; the BSTR points past
  // the prefix.
  auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  auto* result = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
  // The prefix counts bytes, not units: a length of 3 stores 6.
  byte_length(result) = static_cast<uint32_t>(bytes);
  if (text != nullptr) {
    std::memcpy(result, text, bytes);
  } else {
    // With no source text the BSTR is zero-filled to its full length.
    std::memset(result, 0, bytes);
  }
  // The terminator sits outside the counted length, so the text can also be read as a
  // zero-terminated string unless it holds embedded zeros.
  result[length] = u'\0';
  return result;
}

VOID SysFreeString(BSTR text) {
  // Frees from the start of the block, 4 bytes before the pointer the caller was given.
  if (text != nullptr) std::free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

// Halves the byte prefix to give UTF-16 units; null counts as empty.
UINT SysStringLen(BSTR text) { return text == nullptr ? 0 : byte_length(text) / sizeof(OLECHAR); }

// The new object starts with one reference, owned by the caller through ICreateErrorInfo.
HRESULT CreateErrorInfo(ICreateErrorInfo** errorInfo) {
  if (errorInfo == nullptr) return E_INVALIDARG;
  *errorInfo = new ErrorObject;
  return S_OK;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* errorInfo) {
  if (reserved != 0) return E_INVALIDARG;
  // AddRef comes before put releases the previous object, so setting the object already held
  // cannot drop it to zero in between.
  if (errorInfo != nullptr) errorInfo->AddRef();
  error_slot.put(errorInfo);
  return S_OK;
}

// The slot's reference passes to the caller, who must release it; a second call returns S_FALSE
// and null until another SetErrorInfo.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** errorInfo) {
  if (reserved != 0 || errorInfo == nullptr) return E_INVALIDARG;
  *errorInfo = error_slot.take();
  return *errorInfo != nullptr ? S_OK : S_FALSE;
}

}  // extern "C"

namespace um::control {

// Sets the current thread's count; 0 turns forced failures off.
void fail_next_bstr_allocations(unsigned count) { bstr_allocations_to_fail = count; }

}  // namespace um::control
