// Windows build: the kernel services come from the platform's own headers.
#pragma once

// The kernel header defines these two itself; keep the compiler's intrinsic
// header from declaring them first.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

extern "C" {
#include <ddk/ntddk.h>
// The codes of the system event log (IO_ERR_TIMEOUT).
#include <ntiologc.h>
// The kernel streaming headers use the basic user-mode types (DWORD, RECT, SIZE).
#include <windef.h>
}

// Newer kernel headers have these two; MinGW's predate them.
inline LONG ReadNoFence(const volatile LONG* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
inline VOID WriteNoFence(volatile LONG* p, LONG v)
{
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
