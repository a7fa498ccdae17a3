// The video-info formats the tests hand to the pin.
#pragma once

#include "driver/camera_interface.h"

namespace support {

// A 152-byte video-info format of the RGB24 subtype. biSizeImage is the RGB24
// image (W x H x 3) for bitCount 24 and a raw copy (W x H) for any other
// bitCount, unless sizeImage gives it.
KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat(LONG width, LONG height, LONGLONG avgTimePerFrame = kDefaultFrameInterval,
                                          WORD bitCount = 24, DWORD sizeImage = ~0u);

}  // namespace support
