// Windows build: the USB driver interface from the platform's headers.
#pragma once

#include "platform/kernel.h"

extern "C" {
#include <usbdi.h>
#include <ddk/usbdlib.h>
}
