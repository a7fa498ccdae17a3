/*
 * Wraps a property's set, id, flags and data in a stream class descriptor and sends it straight to
 * a device or a stream. Both functions build the same request and differ only in the object that
 * sends it.
 */
#include "tests/support/bare_property.h"

namespace support {
namespace {

// The request, and the property it points to, for as long as it is sent.
struct BareRequest {
    // The descriptor points at this object's own property member, so a copy would still refer to
    // the original.
    BareRequest(const GUID& set, ULONG id, ULONG flags, PVOID data, ULONG size)
    {
        property.Set = set;
        property.Id = id;
        property.Flags = flags;
        descriptor.Property = &property;
        descriptor.PropertySetID = 0;
        descriptor.PropertyInfo = data;
        descriptor.PropertyInputSize = descriptor.PropertyOutputSize = size;
    }
    KSPROPERTY property{};
    STREAM_PROPERTY_DESCRIPTOR descriptor{};
};

}  // namespace

NTSTATUS BareDeviceProperty(standin::Device& device, SRB_COMMAND command, const GUID& set, ULONG id, ULONG flags,
                            PVOID data, ULONG size, ULONG* returned)
{
    // Lives on this stack frame, so it is valid only until the send returns.
    BareRequest request(set, id, flags, data, size);
    return device.SendAdapterRequest(command, &request.descriptor, returned);
}

NTSTATUS BareStreamProperty(standin::Stream& stream, SRB_COMMAND command, const GUID& set, ULONG id, ULONG flags,
                            PVOID data, ULONG size, ULONG* returned)
{
    BareRequest request(set, id, flags, data, size);
    return stream.SendControl(command, &request.descriptor, returned);
}

}  // namespace support
