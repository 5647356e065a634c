// Thread message queues, as a service's message loop uses them (no windows here). A thread has a
// queue once it called PeekMessageW or GetMessageW; a thread's queue goes when the thread ends.
// GetMessageW waits through the stand-in's scheduler, so a loop waiting for its next message
// lets the virtual clock move.
#pragma once

#include "um/types.h"

struct HWND__;
using HWND = HWND__*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

extern "C" {

// Creates the calling thread's queue if it has none; with a message waiting in [filterMin,
// filterMax] (0, 0: any), copies the oldest and, with PM_REMOVE, takes it off: TRUE. Otherwise
// FALSE at once. A window other than null is ERROR_INVALID_WINDOW_HANDLE (FALSE).
BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT remove);
// As PeekMessageW with PM_REMOVE, waiting until a message comes: 0 for WM_QUIT, -1 with the
// error for a null message or a window, else TRUE.
BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
// Queues a message for the thread; ERROR_INVALID_THREAD_ID (1444) when it has no queue (yet).
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT with the exit code to the calling thread's queue (made if needed).
VOID PostQuitMessage(int exitCode);
// Nothing to translate without keyboards: FALSE.
BOOL TranslateMessage(const MSG* message);
// No window procedures: 0.
LRESULT DispatchMessageW(const MSG* message);

}  // extern "C"
