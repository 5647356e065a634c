// The order in which a user-mode module makes its static state as it loads, and destroys it, in
// reverse, as it unloads: the module log first (its logger and settings singletons with it), then
// the back-trace routine of HRXEx, the message texts with the per-thread error records and the
// "SA" pairs, and last the audit-message map. Each object takes its place with
//   UM_LOAD_ORDER(UM_LOAD_ORDER_...) <declaration>;
// and static objects without one are made after all of these. Within one place the order is open.
#pragma once

#define UM_LOAD_ORDER_MODULE_LOG 2001
#define UM_LOAD_ORDER_BACK_TRACE 2002
#define UM_LOAD_ORDER_MESSAGES 2003
#define UM_LOAD_ORDER_AUDIT_MESSAGES 2004

#define UM_LOAD_ORDER(place) __attribute__((init_priority(place)))
