// Subscription points: named event sources. Modules subscribe a callback with a context and get a
// cookie back; the owner publishes events, and every subscriber is called with the event, in the
// order they subscribed. Modules wrap these routines in exports of their own.
//
// Every point is a static record registered in the module table under "gvSubscriptionPoints",
// which makes it ready; its clean-up releases the subscribers still registered, without notice.
//
// Kernel mode, up to DISPATCH_LEVEL. Callbacks run outside the point's lock, at the IRQL of the
// thread that publishes, possibly on several processors at once. An unsubscribe returns only
// after the removed subscriber's calls on other threads have ended, so its context may be freed
// then; at DISPATCH_LEVEL it spins for them.
#pragma once

#include "common/auto_init.h"
#include "common/recursive_locks.h"
#include "km/types.h"

using SubscriptionCallback = VOID (*)(PVOID event_data, PVOID context);

// An object of the library's subscriber class (fixed-size allocator "tbsi"). The point holds one
// reference while the subscriber is registered, each notification in progress one more.
struct Subscriber {
  SubscriptionCallback callback;  // may be null: the subscriber is then never called
  PVOID context;
  ULONG64 cookie;
  LONG calls_in_progress;  // changed atomically
  LONG removed;            // set under the point's lock when it is taken out: nobody calls it again
};

// A notification in progress, on the stack of the thread that publishes.
struct SubscriptionNotifyFrame;

// No point has more subscribers: each subscription copies the whole array.
constexpr ULONG64 kSubscriptionPointMaxSubscribers = 20000;
// The first cookie a point hands out is this plus one; cookies are never reused.
constexpr ULONG64 kSubscriptionPointCookieBase = 0x10000;

struct SubscriptionPoint {
  ULONG64 cookie_counter;  // kSubscriptionPointCookieBase at first
  const char* name;        // begins with "sp"
  UCHAR ready;
  UCHAR closing;
  RecursiveSpinLock lock;
  Subscriber** subscribers;            // from the VarAlloc "tban", in subscription order
  ULONG64 count;                       // at most kSubscriptionPointMaxSubscribers
  SubscriptionNotifyFrame* notifying;  // the notifications in progress, under the lock
};

// The "gvSubscriptionPoints" item routines.
NTSTATUS SubscriptionPointInitialize(SubscriptionPoint* point);
VOID SubscriptionPointCleanup(SubscriptionPoint* point);

// With `subscribe` set: adds a subscriber and stores its cookie in *cookie (0 on failure);
// STATUS_UNSUCCESSFUL when the same callback with the same context is subscribed already,
// STATUS_IMPLEMENTATION_LIMIT at the limit. With `subscribe` clear: removes the subscriber whose
// cookie *cookie holds (STATUS_UNSUCCESSFUL when there is none) and waits for its calls in
// progress, except those of the calling thread itself (a callback that unsubscribes itself or a
// subscriber still due in the same notification: the notification skips the removed subscriber).
NTSTATUS SubscriptionPointSubscribe(SubscriptionPoint* point, BOOLEAN subscribe, SubscriptionCallback callback,
                                    PVOID context, PULONG64 cookie);
// The removal form.
NTSTATUS SubscriptionPointUnsubscribe(SubscriptionPoint* point, ULONG64 cookie);
// Delivers one event to every subscriber, in subscription order; with no subscriber it allocates
// nothing.
VOID SubscriptionPointNotify(SubscriptionPoint* point, PVOID event_data);

// The kind and the marker its items carry.
extern GvItemKind gvSubscriptionPoints;
extern const UCHAR SUBSCRIPTION_POINT_MARKER;

// Declares a subscription point `ident` and registers it under `name` ("sp...").
#define SUBSCRIPTION_POINT(ident, name)                          \
  SubscriptionPoint ident{kSubscriptionPointCookieBase, (name)}; \
  GVI_ITEM((name), &SUBSCRIPTION_POINT_MARKER, &(ident))
