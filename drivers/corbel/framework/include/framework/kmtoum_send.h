// How Corbel's modules send a message to the product's user-mode client through component 1.
//
// Kernel mode, PASSIVE_LEVEL: component 1 may block until the client answers.
#pragma once

#include "corbel/kmtoum.h"
#include "km/types.h"

// Hands the message (and the response buffer, when an answer is wanted) to component 1 and
// returns its status; STATUS_NOT_FOUND when no component 1 is registered, STATUS_NOT_IMPLEMENTED
// when it has no user-control routine. Nothing is retried or queued: a message sent while component
// 1 is absent is lost. With a null response the call is a notification, which its callers log as
// "KmToUmNotifyClient".
NTSTATUS KmToUmGetClientResponse(const KmToUmMessageHeader* message, PVOID response);

// A request whose answer fills `response` (`response_size` bytes, at least 4): writes the size
// into the response's first u32, sends, and accepts the answer only when that u32 still holds the
// size afterwards (else STATUS_UNSUCCESSFUL), logging the outcome as every asking sender does.
NTSTATUS KmToUmGetValidatedClientResponse(const KmToUmMessageHeader* message, PVOID response, ULONG response_size);

// Asks component 1 whether a user-mode client has subscribed to `message_type` (a kind-3 request):
// *subscribed TRUE or FALSE with STATUS_SUCCESS. A question that cannot be asked is logged as a
// send is ("Component_Singleton_Get_User_Control failed", or "KmToUmGetClientResponse failed" for
// component 1's own failure) and its status returned, with *subscribed FALSE.
NTSTATUS KmToUmIsSubscribed(ULONG message_type, BOOLEAN* subscribed);
