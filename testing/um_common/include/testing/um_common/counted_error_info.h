// A COM error object for the tests that counts its references and never frees itself, so a test
// can check who holds one. It lives in the test (or its fixture) and must outlive every holder.
#pragma once

#include <atomic>
#include <string>

#include "um/com.h"

namespace um_common_testing {

class CountedErrorInfo final : public IErrorInfo {
 public:
  explicit CountedErrorInfo(std::u16string description) : description_(std::move(description)) {}

  // Starts at 1: the test's own.
  ULONG references() const { return references_.load(); }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      AddRef();
      *object = static_cast<IErrorInfo*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }

  HRESULT GetGUID(GUID* /*guid*/) override { return E_NOTIMPL; }
  HRESULT GetSource(BSTR* /*source*/) override { return E_NOTIMPL; }
  HRESULT GetDescription(BSTR* description) override {
    *description = SysAllocStringLen(description_.data(), static_cast<UINT>(description_.size()));
    return *description != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetHelpFile(BSTR* /*helpFile*/) override { return E_NOTIMPL; }
  HRESULT GetHelpContext(DWORD* /*helpContext*/) override { return E_NOTIMPL; }

 private:
  std::u16string description_;
  std::atomic<ULONG> references_{1};
};

// Leaves the calling thread without an error object when the scope ends, before the objects
// declared ahead of it go.
struct ThreadErrorInfoReset {
  ThreadErrorInfoReset() = default;
  ThreadErrorInfoReset(const ThreadErrorInfoReset&) = delete;
  ThreadErrorInfoReset& operator=(const ThreadErrorInfoReset&) = delete;
  ~ThreadErrorInfoReset() { SetErrorInfo(0, nullptr); }
};

}  // namespace um_common_testing
