/*
 * Fills a video-info format from a few numbers, with one image size used for both the sample and
 * the bitmap header.
 */
#include "tests/support/video_format.h"

namespace support {

KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat(LONG width, LONG height, LONGLONG avgTimePerFrame, WORD bitCount,
                                          DWORD sizeImage)
{
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    const DWORD pixels = DWORD(width) * DWORD(height);
    // The value ~0u means no size was given. For 1280 x 1024, 24 bits then yield 3932160 bytes and
    // other depths 1310720.
    const DWORD image = sizeImage != ~0u ? sizeImage : bitCount == 24 ? pixels * 3 : pixels;
    format.DataFormat.FormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
    format.DataFormat.SampleSize = image;
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    // Stays RGB24 for every bitCount, so the depth alone marks a raw copy.
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_RGB24;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    KS_VIDEOINFOHEADER& info = format.VideoInfoHeader;
    info.AvgTimePerFrame = avgTimePerFrame;
    info.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = bitCount;
    info.bmiHeader.biCompression = KS_BI_RGB;
    info.bmiHeader.biSizeImage = image;
    return format;
}

}  // namespace support
