// The one way into the driver's floating point and vector code (the image
// stages and the gain and gamma tables, in translation units of their own):
// on the 32-bit target, kernel code that uses the x87, MMX or SSE registers
// without saving the floating point state corrupts the thread it
// interrupted. The work must not wait (no locks taken, no USB requests, no
// files); IRQL <= DISPATCH_LEVEL.
#pragma once

#include "platform/kernel.h"

// Runs work between KeSaveFloatingPointState and KeRestoreFloatingPointState.
// FALSE, without running it, when the state cannot be saved.
template <typename Work>
BOOLEAN WithFloatingPoint(Work&& work)
{
    KFLOATING_SAVE save;
    if (!NT_SUCCESS(KeSaveFloatingPointState(&save))) {
        return FALSE;
    }
    work();
    KeRestoreFloatingPointState(&save);
    return TRUE;
}
