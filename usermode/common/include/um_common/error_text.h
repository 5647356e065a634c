// Human-readable texts of HRESULTs. The texts are BSTRs that the caller frees with SysFreeString.
#pragma once

#include "um/com.h"
#include "um/types.h"
#include "um_common/message_text.h"

// The text of a failure: the error object's description up to its first U+007F (where a back
// trace begins), else the message text of the code (GetMessageText), else "<Unknown error>".
// Without an error object the thread's current one is taken, which leaves the thread without one.
// The caller keeps its reference on the given object.
BSTR GetErrorText(HRESULT code, IErrorInfo* errorInfo);
