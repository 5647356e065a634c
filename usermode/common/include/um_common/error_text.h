// Human-readable texts of HRESULTs. The texts are BSTRs that the caller frees with SysFreeString.
#pragma once

#include "um/com.h"
#include "um/types.h"

// The message text of a code. For now no message source is consulted and the text is empty.
BSTR GetMessageText(HRESULT code);

// The text of a failure: the error object's description up to its first U+007F (where a back
// trace begins), else the message text of the code, else "<Unknown error>". Without an error
// object the thread's current one is taken, which leaves the thread without one. The caller keeps
// its reference on the given object.
BSTR GetErrorText(HRESULT code, IErrorInfo* errorInfo);
