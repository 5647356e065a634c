// Subscription points: the item kind, subscribing and unsubscribing, and notification.
//
// The subscriber array is changed only under the point's lock, and always replaced as a whole
// (copied into a new array), so a notification copies it under the lock and calls the subscribers
// outside it. Each notification in progress is on the point's list of frames, so that a removal
// made by a callback on the publishing thread knows which calls in progress are its own thread's:
// those cannot end before the removal returns, and waiting for them would never end.
//
// Kernel mode, up to DISPATCH_LEVEL; the kind's steps at PASSIVE_LEVEL.

#include "common/subscription_points.h"

#include <atomic>

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/dispatcher.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/thread.h"
#include "subscription_points_internal.h"

const UCHAR SUBSCRIPTION_POINT_MARKER = 0;

struct SubscriptionNotifyFrame {
  PKTHREAD thread;
  Subscriber** snapshot;
  ULONG64 count;
  // The entry being called. It and the entries after it still hold the calls in progress that
  // the snapshot counted; only the frame's own thread moves it.
  ULONG64 current;
  SubscriptionNotifyFrame* next;
};

namespace {

// The subscriber limit; lower only while a test runs.
ULONG64 max_subscribers = kSubscriptionPointMaxSubscribers;

// An unsubscribe below DISPATCH_LEVEL looks again for calls in progress at this interval.
constexpr LONG64 kUnsubscribeWaitStep = 100 * 10000;  // 100 ms in 100-nanosecond units

FixedAlloc subscriber_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(Subscriber), km::pool_tag("tbsi"), 0};
const ObjClass subscriber_class = {kObjClassSignature, nullptr, nullptr, obj_free_fixed, &subscriber_blocks, nullptr};

NTSTATUS init_subscription_point_item(PVOID item) {
  return SubscriptionPointInitialize(static_cast<SubscriptionPoint*>(item));
}

VOID cleanup_subscription_point_item(PVOID item, GvItemKind*) {
  SubscriptionPointCleanup(static_cast<SubscriptionPoint*>(item));
}

NTSTATUS create_subscriber(SubscriptionPoint* point, SubscriptionCallback callback, PVOID context,
                           Subscriber** subscriber) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&subscriber_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* created = static_cast<Subscriber*>(body);
  created->callback = callback;
  created->context = context;
  created->cookie = std::atomic_ref<ULONG64>(point->cookie_counter).fetch_add(1) + 1;
  created->calls_in_progress = 0;
  created->removed = 0;
  *subscriber = created;
  return STATUS_SUCCESS;
}

// Under the point's lock. On success the array holds the subscriber and *replaced the array to
// free once the lock is released.
NTSTATUS add_subscriber(SubscriptionPoint* point, Subscriber* subscriber, Subscriber*** replaced) {
  if (point->count >= max_subscribers) {
    LOG_ERR("Too many subscribers");
    return STATUS_IMPLEMENTATION_LIMIT;
  }
  for (ULONG64 i = 0; i < point->count; ++i) {
    const Subscriber* present = point->subscribers[i];
    if (present->callback == subscriber->callback && present->context == subscriber->context) {
      return STATUS_UNSUCCESSFUL;
    }
  }
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, (point->count + 1) * sizeof(Subscriber*), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* grown = static_cast<Subscriber**>(block);
  for (ULONG64 i = 0; i < point->count; ++i) grown[i] = point->subscribers[i];
  grown[point->count] = subscriber;
  *replaced = point->subscribers;
  point->subscribers = grown;
  ++point->count;
  return STATUS_SUCCESS;
}

// Under the point's lock. Takes the subscriber with the cookie out of the array into *removed;
// *replaced is the array to free once the lock is released.
NTSTATUS remove_subscriber(SubscriptionPoint* point, ULONG64 cookie, Subscriber** removed, Subscriber*** replaced) {
  ULONG64 index = 0;
  while (index < point->count && point->subscribers[index]->cookie != cookie) ++index;
  if (index == point->count) return STATUS_UNSUCCESSFUL;

  Subscriber* subscriber = point->subscribers[index];
  WriteNoFence(&subscriber->removed, 1);
  if (point->count == 1) {
    *replaced = point->subscribers;
    point->subscribers = nullptr;
  } else {
    PVOID block = nullptr;
    if (NT_SUCCESS(mem_alloc_n(&gTbanAlloc, (point->count - 1) * sizeof(Subscriber*), &block))) {
      auto* shrunk = static_cast<Subscriber**>(block);
      for (ULONG64 i = 0, kept = 0; i < point->count; ++i) {
        if (i != index) shrunk[kept++] = point->subscribers[i];
      }
      *replaced = point->subscribers;
      point->subscribers = shrunk;
    } else {
      // The subscriber goes all the same: the old array, closed up, is still large enough, and
      // a caller told of a failure would keep a context that nobody calls any more.
      for (ULONG64 i = index; i + 1 < point->count; ++i) point->subscribers[i] = point->subscribers[i + 1];
    }
  }
  --point->count;
  *removed = subscriber;
  return STATUS_SUCCESS;
}

// Under the point's lock: the calls in progress of `subscriber` that the current thread itself
// holds, in notifications of this point that it is running (nested ones included).
LONG calls_held_by_current_thread(const SubscriptionPoint* point, const Subscriber* subscriber) {
  PKTHREAD self = KeGetCurrentThread();
  LONG held = 0;
  for (const SubscriptionNotifyFrame* frame = point->notifying; frame != nullptr; frame = frame->next) {
    if (frame->thread != self) continue;
    for (ULONG64 i = frame->current; i < frame->count; ++i) {
      if (frame->snapshot[i] == subscriber) ++held;
    }
  }
  return held;
}

// Returns once the calls in progress of a removed subscriber are down to those of this thread.
VOID wait_for_calls(Subscriber* subscriber, LONG held_here) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    LARGE_INTEGER step;
    step.QuadPart = -kUnsubscribeWaitStep;
    while (ReadAcquire(&subscriber->calls_in_progress) > held_here) KeDelayExecutionThread(KernelMode, FALSE, &step);
    return;
  }
  // Nothing may wait at DISPATCH_LEVEL: spin.
  while (ReadAcquire(&subscriber->calls_in_progress) > held_here) {
  }
}

VOID unlink_frame(SubscriptionPoint* point, const SubscriptionNotifyFrame* frame) {
  SubscriptionNotifyFrame** link = &point->notifying;
  while (*link != frame) link = &(*link)->next;
  *link = frame->next;
}

}  // namespace

GVI_FIXED_ALLOC("tbsi", subscriber_blocks);

GvItemKind gvSubscriptionPoints = {"gvSubscriptionPoints",
                                   &SUBSCRIPTION_POINT_MARKER,
                                   init_subscription_point_item,
                                   cleanup_subscription_point_item,
                                   0,
                                   0};
GVI_ITEM_KIND(gvSubscriptionPoints);

NTSTATUS SubscriptionPointInitialize(SubscriptionPoint* point) {
  point->ready = 1;
  point->lock = RecursiveSpinLock{};
  point->notifying = nullptr;
  return STATUS_SUCCESS;
}

VOID SubscriptionPointCleanup(SubscriptionPoint* point) {
  point->closing = 1;
  recursive_spinlock_acquire(&point->lock);
  for (ULONG64 i = 0; i < point->count; ++i) obj_release(point->subscribers[i]);
  point->count = 0;
  if (point->subscribers != nullptr) mem_free_n(&gTbanAlloc, point->subscribers);
  point->subscribers = nullptr;
  recursive_spinlock_release(&point->lock);
}

NTSTATUS SubscriptionPointSubscribe(SubscriptionPoint* point, BOOLEAN subscribe, SubscriptionCallback callback,
                                    PVOID context, PULONG64 cookie) {
  ULONG64 wanted = 0;
  if (cookie != nullptr) {
    wanted = *cookie;
    *cookie = 0;
  }

  Subscriber* created = nullptr;
  if (subscribe) {
    NTSTATUS status = create_subscriber(point, callback, context, &created);
    if (!NT_SUCCESS(status)) return status;
  }

  NTSTATUS status;
  Subscriber** replaced = nullptr;
  Subscriber* removed = nullptr;
  LONG held_here = 0;
  recursive_spinlock_acquire(&point->lock);
  if (subscribe) {
    status = add_subscriber(point, created, &replaced);
    if (NT_SUCCESS(status)) {
      if (cookie != nullptr) *cookie = created->cookie;
      created = nullptr;  // the array holds its reference now
    }
  } else {
    status = remove_subscriber(point, wanted, &removed, &replaced);
    if (removed != nullptr) held_here = calls_held_by_current_thread(point, removed);
  }
  recursive_spinlock_release(&point->lock);

  if (replaced != nullptr) mem_free_n(&gTbanAlloc, replaced);
  if (created != nullptr) obj_release(created);
  if (removed != nullptr) {
    // At DISPATCH_LEVEL too the subscriber is gone once its calls have ended: that is success.
    wait_for_calls(removed, held_here);
    obj_release(removed);
  }
  return status;
}

NTSTATUS SubscriptionPointUnsubscribe(SubscriptionPoint* point, ULONG64 cookie) {
  return SubscriptionPointSubscribe(point, FALSE, nullptr, nullptr, &cookie);
}

VOID SubscriptionPointNotify(SubscriptionPoint* point, PVOID event_data) {
  SubscriptionNotifyFrame frame = {KeGetCurrentThread(), nullptr, 0, 0, nullptr};
  recursive_spinlock_acquire(&point->lock);
  ULONG64 count = point->count;
  PVOID block = nullptr;
  if (count != 0 && NT_SUCCESS(mem_alloc_n(&gTbanAlloc, count * sizeof(Subscriber*), &block))) {
    frame.snapshot = static_cast<Subscriber**>(block);
    frame.count = count;
    for (ULONG64 i = 0; i < count; ++i) {
      Subscriber* subscriber = point->subscribers[i];
      obj_addref(subscriber);
      InterlockedIncrement(&subscriber->calls_in_progress);
      frame.snapshot[i] = subscriber;
    }
    frame.next = point->notifying;
    point->notifying = &frame;
  }
  recursive_spinlock_release(&point->lock);
  if (frame.snapshot == nullptr) return;

  for (ULONG64 i = 0; i < frame.count; ++i) {
    frame.current = i;
    Subscriber* subscriber = frame.snapshot[i];
    if (ReadNoFence(&subscriber->removed) == 0 && subscriber->callback != nullptr) {
      subscriber->callback(event_data, subscriber->context);
    }
    InterlockedDecrement(&subscriber->calls_in_progress);
    obj_release(subscriber);
  }

  recursive_spinlock_acquire(&point->lock);
  unlink_frame(point, &frame);
  recursive_spinlock_release(&point->lock);
  mem_free_n(&gTbanAlloc, frame.snapshot);
}

ULONG64 subscription_points_set_limit_for_testing(ULONG64 limit) {
  const ULONG64 replaced = max_subscribers;
  max_subscribers = limit;
  return replaced;
}
