#include "host/pin_sizes.h"

#include "driver/adapter/stream_descriptors.h"

namespace host {

std::vector<std::pair<uint32_t, uint32_t>> PinFrameSizes() {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const KS_DATARANGE_VIDEO& range : StreamFormatRanges) {
        const KS_BITMAPINFOHEADER& bmi = range.VideoInfoHeader.bmiHeader;
        sizes.emplace_back(static_cast<uint32_t>(bmi.biWidth), static_cast<uint32_t>(bmi.biHeight));
    }
    return sizes;
}

}  // namespace host
