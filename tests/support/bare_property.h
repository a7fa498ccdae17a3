// A property request as the stream class hands it to the driver (the
// descriptor of SRB_GET_*_PROPERTY and SRB_SET_*_PROPERTY), sent bare: past
// the stand-in's check against the driver's property tables, so that the
// driver's own checks of a request the tables would refuse are reached.
#pragma once

#include "platform/stream_class_host.h"

namespace support {

// command: SRB_GET_DEVICE_PROPERTY or SRB_SET_DEVICE_PROPERTY; data is both
// the input and the output, of `size` bytes.
NTSTATUS BareDeviceProperty(standin::Device& device, SRB_COMMAND command, const GUID& set, ULONG id, ULONG flags,
                            PVOID data, ULONG size, ULONG* returned);
// command: SRB_GET_STREAM_PROPERTY or SRB_SET_STREAM_PROPERTY.
NTSTATUS BareStreamProperty(standin::Stream& stream, SRB_COMMAND command, const GUID& set, ULONG id, ULONG flags,
                            PVOID data, ULONG size, ULONG* returned);

}  // namespace support
