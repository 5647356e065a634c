/*
 * Builds error descriptions on COM error objects and files them per thread. SetErrorInfoText picks
 * an object (the one given, else the thread's, else a new one), writes a description made from the
 * code's message text, the old description and a back trace, and sets that object as the thread's
 * error object. SetErrorFromHRXEx then takes the object back off the thread and stores it, with
 * the code, in g_threadErrorTable. ThreadErrorTable keeps one record per thread ID behind a lock
 * and holds one reference to each stored object, released on replacement or when the table is
 * destroyed.
 */
#include "tallyrin/error_info.h"

#include <string>
#include <utility>

#include "um/module.h"
#include "um_common/bstr.h"
#include "um_common/com_ref.h"
#include "um_common/load_order.h"
#include "um_common/message_text.h"
#include "um_common/out_of_memory.h"

namespace {

// Returns an empty reference when the object lacks iid, so callers test get() rather than an
// HRESULT.
template <class Interface>
um_common::ComRef<Interface> Query(IUnknown* object, REFIID iid) {
  um_common::ComRef<Interface> result;
  if (FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(result.put())))) result.reset();
  return result;
}

// A new error object, through the interface that sets its texts; empty when none can be made.
um_common::ComRef<ICreateErrorInfo> NewErrorInfo() {
  um_common::ComRef<ICreateErrorInfo> created;
  if (FAILED(CreateErrorInfo(created.put()))) created.reset();
  return created;
}

// Copies the text out before UniqueBstr frees the BSTR at scope end; a failed GetDescription reads
// as empty, the same as an empty description.
std::u16string DescriptionOf(IErrorInfo* errorInfo) {
  BSTR description = nullptr;
  if (FAILED(errorInfo->GetDescription(&description))) return {};
  const um_common::UniqueBstr owned(description);
  return std::u16string(um_common::BstrText(description));
}

// The error object the description goes to: the given one, else the thread's, else a new one
// whose description is empty.
um_common::ComRef<IErrorInfo> ErrorInfoToDescribe(IErrorInfo* given) {
  um_common::ComRef<IErrorInfo> errorInfo;
  // AddRef before adopting keeps the caller's own reference intact. GetErrorInfo instead hands
  // over the thread's reference and clears the thread's object; it returns S_FALSE when there is
  // none.
  if (given != nullptr) {
    given->AddRef();
    errorInfo.reset(given);
  } else if (GetErrorInfo(0, errorInfo.put()) != S_OK) {
    errorInfo.reset();
  }
  if (errorInfo.get() == nullptr) {
    if (um_common::ComRef<ICreateErrorInfo> created = NewErrorInfo(); created.get() != nullptr) {
      // With an empty description here, SetErrorInfoText finds no old text, so only the code's
      // text and the trace remain.
      WCHAR empty[] = u"";
      created.get()->SetDescription(empty);
      errorInfo = Query<IErrorInfo>(created.get(), IID_IErrorInfo);
    }
  }
  return errorInfo;
}

}  // namespace

BSTR FormatBackTrace(void* const* addresses, size_t count) {
  std::u16string trace;
  um_common::OrOutOfMemory([&] { trace = um_common::BackTraceText(addresses, count); });
  return um_common::AllocBstr(trace);
}

// Returns code on every path, so a caller can return its result directly.
HRESULT SetErrorInfoText(HRESULT code, IErrorInfo* errorInfo, void* const* addresses, size_t count) {
  um_common::ComRef<IErrorInfo> described = ErrorInfoToDescribe(errorInfo);
  if (described.get() == nullptr) return code;
  std::u16string text;
  um_common::OrOutOfMemory([&] {
    const std::u16string old = DescriptionOf(described.get());
    // The code's message text is used only when no object was given. With 'disk full' as the old
    // text, E_INVALIDARG gives 'The parameter is incorrect.|disk full|'. A code with no message
    // gives '|disk full|', because the '|' already makes text non-empty. A given object with 'disk
    // full' keeps just 'disk full'.
    if (errorInfo == nullptr) {
      const um_common::UniqueBstr message(GetMessageText(code));
      text = um_common::BstrText(message.get());
      if (!old.empty()) text += u'|';
    }
    if (!old.empty()) {
      if (!text.empty()) {
        text += old;
        text += u'|';
      } else {
        text = old;
      }
    }
    // The trace goes last, with no separator before it.
    if (count > 0) text += um_common::BackTraceText(addresses, count);
  });
  // An object without ICreateErrorInfo is swapped for a new one that carries the composed text;
  // the given object itself is left unchanged.
  um_common::ComRef<ICreateErrorInfo> writer = Query<ICreateErrorInfo>(described.get(), IID_ICreateErrorInfo);
  if (writer.get() == nullptr) {
    writer = NewErrorInfo();
    if (writer.get() == nullptr) return code;
    described = Query<IErrorInfo>(writer.get(), IID_IErrorInfo);
  }
  writer.get()->SetDescription(text.data());
  // SetErrorInfo takes its own reference, so described can release its reference on return.
  SetErrorInfo(0, described.get());
  return code;
}

HRESULT SetErrorFromHRXEx(const HRXEx& exception) {
  SetErrorInfoText(exception.code, exception.errorInfo, exception.backTrace, HRXEx::kBackTraceLength);
  // Taking the object back clears the thread's error object. The reference GetErrorInfo hands over
  // passes to Set, which adopts it.
  IErrorInfo* errorInfo = nullptr;
  if (GetErrorInfo(0, &errorInfo) != S_OK) errorInfo = nullptr;
  return SetThreadErrorRecord(exception.code, errorInfo);
}

UM_LOAD_ORDER(UM_LOAD_ORDER_MESSAGES) ThreadErrorTable g_threadErrorTable;

ThreadErrorTable::~ThreadErrorTable() {
  // Releases the one reference the table holds for each record.
  for (auto& [thread, record] : records_) {
    if (record.errorInfo != nullptr) record.errorInfo->Release();
  }
}

HRESULT ThreadErrorTable::Set(HRESULT code, IErrorInfo* errorInfo) {
  // Adopts the caller's reference and releases it on return, so each call consumes one reference;
  // the stored object gets its own AddRef below.
  const um_common::ComRef<IErrorInfo> callers(errorInfo);
  um_common::ComRef<IErrorInfo> replaced;
  um_common::OrOutOfMemory([&] {
    std::lock_guard hold(lock_);
    // A thread's first call adds its record and later calls overwrite it in place. A null
    // errorInfo keeps the record, with no object, rather than removing it.
    ThreadErrorRecord& record =
        records_.try_emplace(GetCurrentThreadId(), ThreadErrorRecord{code, nullptr}).first->second;
    record.code = code;
    // The same object again takes no new reference, so counts stay balanced once callers releases.
    // The old object moves into replaced, which outlives the lambda, so it is released after the
    // lock is dropped.
    if (record.errorInfo != errorInfo) {
      if (errorInfo != nullptr) errorInfo->AddRef();
      replaced.reset(std::exchange(record.errorInfo, errorInfo));
    }
  });
  return code;
}

// Returns a copy made under the lock. Its errorInfo carries no reference of its own and stays
// valid only while the table still holds that object.
std::optional<ThreadErrorRecord> ThreadErrorTable::Find(DWORD threadId) const {
  std::lock_guard hold(lock_);
  const auto found = records_.find(threadId);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

HRESULT SetThreadErrorRecord(HRESULT code, IErrorInfo* errorInfo) { return g_threadErrorTable.Set(code, errorInfo); }
