// The one way into the driver's floating point and vector code (the image
// stages and the gain and gamma tables, in translation units of their own):
// on the 32-bit target, kernel code that uses the x87, MMX or SSE registers
// without saving the floating point state corrupts the thread it
// interrupted. The work must not wait (no locks taken, no USB requests, no
// files); IRQL <= DISPATCH_LEVEL.
// A stage that code outside those units calls takes no double by value and
// returns none: on x64 a double argument travels in a vector register,
// which a caller built without them cannot fill (GCC then passes it in a
// general register, silently, and the stage reads whatever the vector
// register held). Such a stage takes the double by reference; the Windows
// build's image check fails a call that does not.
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
