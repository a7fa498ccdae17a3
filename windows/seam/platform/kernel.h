// Windows build: the kernel services come from the platform's own headers.
#pragma once

// The kernel header defines these two itself; keep the compiler's intrinsic
// header from declaring them first.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#if defined(__x86_64__)
// MinGW's x64 store fence is an SSE builtin, which code built without vector
// registers lacks; a full fence does for it.
#define __INTRINSIC_DEFINED___faststorefence
extern "C" inline void __faststorefence(void)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#endif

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

#if defined(__x86_64__)
// Where the floating point rules of x64 differ from x86's: x64 kernel code
// may use the SSE registers without a save (XMM6-XMM15 are callee-saved by
// the calling convention and the kernel keeps the others), and may not use
// x87 or MMX at all, which check-pe.py shows the image does not. So the save
// that x86 needs has nothing to do here and cannot fail; MinGW's x64 headers
// declare neither routine. AVX would need KeSaveExtendedProcessorState: the
// driver is built without it.
inline NTSTATUS KeSaveFloatingPointState(PKFLOATING_SAVE)
{
    return STATUS_SUCCESS;
}
inline NTSTATUS KeRestoreFloatingPointState(PKFLOATING_SAVE)
{
    return STATUS_SUCCESS;
}
#endif
