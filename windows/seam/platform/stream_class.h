// Windows build: the stream class driver interface from the platform's headers.
#pragma once

#include "platform/kernel.h"
#include "platform/ks.h"

// MinGW declares StreamClassDeviceNotification with a fixed list of six
// arguments; the stream class's routine is variadic, like the stream one.
#define StreamClassDeviceNotification StreamClassDeviceNotificationFixedArguments
extern "C" {
#include <ddk/strmini.h>
}
#undef StreamClassDeviceNotification
extern "C" VOID __cdecl StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type,
                                                      PVOID hwDeviceExtension, ...);
