// devices: the attached USB devices, as --device would choose among them.
#include <cstdio>

#include "tools/bayercam/commands.h"
#include "tools/bayercam/embedded_camera.h"

namespace tools {

// Prints a heading and one row per device, with its endpoints joined by commas. An empty list is a
// result, not a failure, so both paths return 0.
int RunDevices()
{
    const std::vector<bayercam::UsbDevice> devices = bayercam::UsbDevices();
    if (devices.empty()) {
        std::printf("no USB devices attached\n");
        return 0;
    }
    std::printf("%-9s %-10s %s\n", "BUS-ADDR", "ID", "ENDPOINTS OF THE FIRST INTERFACE");
    for (const bayercam::UsbDevice& d : devices) {
        std::string endpoints;
        for (const bayercam::UsbEndpoint& e : d.endpoints) {
            char text[32];
            // The longest entry, such as ", 81 isochronous out", takes 20 characters and fits the
            // buffer. The separator depends on what was gathered before.
            std::snprintf(text, sizeof text, "%s%02x %s %s", endpoints.empty() ? "" : ", ", unsigned(e.address),
                          e.type.c_str(), e.in ? "in" : "out");
            endpoints += text;
        }
        if (endpoints.empty()) endpoints = "none";
        std::printf("%-9s %-10s %s%s\n", d.place.c_str(), d.ids.c_str(), endpoints.c_str(),
                    d.cameraLayout ? "   <- the camera's layout" : "");
    }
    return 0;
}

}  // namespace tools
