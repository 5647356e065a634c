#include "um_common/error_text.h"

#include <string>
#include <string_view>

#include "um_common/hrxex.h"

namespace {

BSTR AllocText(std::u16string_view text) {
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (copy == nullptr) {
    AtlThrow(E_OUTOFMEMORY);
  }
  return copy;
}

// The description up to its first U+007F: what follows is a back trace (LogInsertHRXEx).
std::u16string DescriptionOf(IErrorInfo* errorInfo) {
  BSTR description = nullptr;
  std::u16string text;
  if (SUCCEEDED(errorInfo->GetDescription(&description)) && description != nullptr) {
    text.assign(description, SysStringLen(description));
  }
  SysFreeString(description);
  return text.substr(0, text.find(u'\x7F'));
}

}  // namespace

BSTR GetMessageText(HRESULT /*code*/) { return AllocText(u""); }

BSTR GetErrorText(HRESULT code, IErrorInfo* errorInfo) {
  std::u16string description;
  if (errorInfo != nullptr) {
    description = DescriptionOf(errorInfo);
  } else if (GetErrorInfo(0, &errorInfo) == S_OK && errorInfo != nullptr) {
    description = DescriptionOf(errorInfo);
    errorInfo->Release();
  }
  if (!description.empty()) {
    return AllocText(description);
  }
  BSTR message = GetMessageText(code);
  if (SysStringLen(message) != 0) {
    return message;
  }
  SysFreeString(message);
  return AllocText(u"<Unknown error>");
}
