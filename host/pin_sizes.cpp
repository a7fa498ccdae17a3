/*
 * Copies width and height from each entry of the driver's kStreamFormatSizes, keeping the table's
 * order.
 */
#include "host/pin_sizes.h"

#include "driver/camera_interface.h"

namespace host {

std::vector<std::pair<uint32_t, uint32_t>> PinFrameSizes()
{
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const CameraFormatSize& size : kStreamFormatSizes) sizes.emplace_back(size.width, size.height);
    return sizes;
}

}  // namespace host
