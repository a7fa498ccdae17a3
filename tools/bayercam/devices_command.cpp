// devices: the attached USB devices, as --device would choose among them.
#include <cstdio>

#include "platform/libusb_bus.h"
#include "tools/bayercam/commands.h"

namespace tools {

namespace {

const char* TypeName(uint8_t type)
{
    switch (type) {
    case UsbdPipeTypeControl:
        return "control";
    case UsbdPipeTypeIsochronous:
        return "isochronous";
    case UsbdPipeTypeBulk:
        return "bulk";
    default:
        return "interrupt";
    }
}

}  // namespace

int RunDevices()
{
    const std::vector<standin::UsbDeviceSummary> devices = standin::ListUsbDevices();
    if (devices.empty()) {
        std::printf("no USB devices attached\n");
        return 0;
    }
    std::printf("%-9s %-10s %s\n", "BUS-ADDR", "ID", "ENDPOINTS OF THE FIRST INTERFACE");
    for (const standin::UsbDeviceSummary& d : devices) {
        std::string endpoints;
        for (const standin::UsbEndpointSummary& e : d.endpoints) {
            char text[32];
            std::snprintf(text, sizeof text, "%s%02x %s %s", endpoints.empty() ? "" : ", ", unsigned(e.address),
                          TypeName(e.type), (e.address & USB_ENDPOINT_DIRECTION_IN) ? "in" : "out");
            endpoints += text;
        }
        if (endpoints.empty()) endpoints = "none";
        std::printf("%-9s %-10s %s%s\n", d.Place().c_str(), d.Ids().c_str(), endpoints.c_str(),
                    d.CameraLayout() ? "   <- the camera's layout" : "");
    }
    return 0;
}

}  // namespace tools
