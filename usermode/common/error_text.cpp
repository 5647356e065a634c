/*
 * Returns a caller-owned BSTR for an HRESULT: the error object's description (given, else the
 * thread's) cut at U+007F, else the code's message, else a placeholder.
 */
#include "um_common/error_text.h"

#include <string>

#include "um_common/bstr.h"

namespace {

// The description up to its first U+007F: what follows is a back trace (LogInsertHRXEx).
std::u16string DescriptionOf(IErrorInfo* errorInfo) {
  BSTR description = nullptr;
  std::u16string text;
  if (SUCCEEDED(errorInfo->GetDescription(&description)) && description != nullptr) {
    text = um_common::BstrText(description);
  }
  SysFreeString(description);
  return text.substr(0, text.find(u'\x7F'));
}

}  // namespace

BSTR GetErrorText(HRESULT code, IErrorInfo* errorInfo) {
  std::u16string description;
  if (errorInfo != nullptr) {
    description = DescriptionOf(errorInfo);
  } else if (GetErrorInfo(0, &errorInfo) == S_OK && errorInfo != nullptr) {
    description = DescriptionOf(errorInfo);
    errorInfo->Release();
  }
  if (!description.empty()) {
    return um_common::AllocBstr(description);
  }
  um_common::UniqueBstr message(GetMessageText(code));
  if (SysStringLen(message.get()) != 0) {
    return message.release();
  }
  return um_common::AllocBstr(u"<Unknown error>");
}
