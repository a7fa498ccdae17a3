// Kernel handles of every kind (threads, registry keys, files) share one
// table, so that ZwClose closes any of them and a stale or foreign handle is
// reported instead of being followed.
#pragma once

#include "platform/kernel.h"

namespace standin {

using CloseRoutine = void (*)(void* object);

// Returns a new handle for the object; close runs when ZwClose closes it.
HANDLE InsertHandle(void* object, CloseRoutine close);
// The object behind a live handle of the kind identified by close, or null.
void* LookupHandle(HANDLE handle, CloseRoutine close);
// Closes the handle (running its close routine); false when it is not live.
bool CloseHandle(HANDLE handle);
size_t LiveHandles();

}  // namespace standin
