// Debug print routines: the kernel's text output for drivers. Any IRQL, any thread.
//
// Each call formats its text with the kernel printf (km/kformat.h) and hands it to the debug sink
// (km/control/debug.h) as one line: one trailing line feed is dropped, since every call ends a
// line here, and text with line feeds inside stays one delivery. Text is not cut at 512 bytes as
// Windows cuts it, so that tests see whole messages. An empty text delivers nothing.
//
// DbgPrintEx filtering: a component prints everything until the control API gives it a filter
// mask; from then on a call prints when its level's bit is in that mask. A level of 0 to 31 stands
// for the bit 1 << level; a larger level is itself the mask (with or without DPFLTR_MASK).
// DbgPrint is DbgPrintEx for DPFLTR_DEFAULT_ID at DPFLTR_INFO_LEVEL.
#pragma once

#include <cstdarg>

#include "km/types.h"

// Components of DbgPrintEx (DPFLTR_TYPE): those meant for drivers outside Windows itself.
#define DPFLTR_SYSTEM_ID 0
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_IHVVIDEO_ID 78
#define DPFLTR_IHVAUDIO_ID 79
#define DPFLTR_IHVNETWORK_ID 80
#define DPFLTR_IHVSTREAMING_ID 81
#define DPFLTR_IHVBUS_ID 82
#define DPFLTR_DEFAULT_ID 101

#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_MASK 0x80000000

extern "C" {
// All return STATUS_SUCCESS, whether or not a filter suppressed the text.
ULONG DbgPrint(PCSTR format, ...);
NTSTATUS DbgPrintEx(ULONG component_id, ULONG level, PCSTR format, ...);
ULONG vDbgPrintEx(ULONG component_id, ULONG level, PCSTR format, va_list arguments);
// The prefix is printed verbatim in front of the formatted text, in the same line.
ULONG vDbgPrintExWithPrefix(PCSTR prefix, ULONG component_id, ULONG level, PCSTR format, va_list arguments);
}
