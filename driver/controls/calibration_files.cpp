// The per-width calibration files (flat-field gains, bad-pixel list) and the
// bad-pixel detection sequence that writes the list.
//
// File layouts: a .dat file is W x H little-endian signed 16-bit gains in
// raster order; a .bpt file is a sequence of 4-byte (x, y) records of
// little-endian unsigned 16-bit values. Neither has a header. Both are moved
// straight between the file and the table they mirror.
//
// Everything here runs at PASSIVE_LEVEL: the loads inside format
// application, the saves and BadPixelStep in the frame work item. A failed
// file operation is not reported: the table in memory stays in use.
#include "driver/controls/calibration_files.h"

#include "driver/adapter/floating_point.h"
#include "driver/pipeline/bad_pixels.h"
#include "driver/usb/camera_transfers.h"

namespace {

constexpr WCHAR kNamePrefix[] = L"\\SystemRoot\\KSTX_";
constexpr ULONG kNameChars = 32;  // prefix, width or "user", '.', extension, terminator

constexpr int16_t kUnitGain = 64;
constexpr ULONG kBadPixelFileBytes = kMaxBadPixels * sizeof(BadPixelEntry);

// The detection sequence: frames counted down from 9 after a request.
constexpr UCHAR kCountdownIdle = 9;
constexpr UCHAR kCountdownForceExposure = 8;
constexpr UCHAR kCountdownDetect = 3;
constexpr UCHAR kCountdownRestore = 1;
constexpr ULONG kDetectionExposal = 4000;

const char* WidthName(ULONG width)
{
    switch (width) {
    case 640:
        return "640";
    case 800:
        return "800";
    case 1024:
        return "1024";
    case 1280:
        return "1280";
    case 1600:
        return "1600";
    case 2048:
        return "2048";
    case 2592:
        return "2592";
    default:
        return "user";
    }
}

// Entries of GainMap a W x H frame uses, never more than the map holds.
ULONG GainEntries(ULONG width, ULONG height)
{
    const ULONGLONG entries = static_cast<ULONGLONG>(width) * height;
    return entries < kGainMapEntries ? static_cast<ULONG>(entries) : kGainMapEntries;
}

// Opens the calibration file of the width: for writing it is created or
// replaced, for reading it must exist.
NTSTATUS OpenCalibrationFile(ULONG width, const char* extension, BOOLEAN forWriting, HANDLE* file)
{
    WCHAR name[kNameChars];
    CalibrationFileName(width, extension, name, kNameChars);
    UNICODE_STRING objectName;
    RtlInitUnicodeString(&objectName, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus;
    *file = nullptr;
    return ZwCreateFile(file, forWriting ? GENERIC_ALL | FILE_WRITE_DATA : GENERIC_READ, &attributes, &ioStatus,
                        nullptr, FILE_ATTRIBUTE_NORMAL, 0, forWriting ? FILE_OVERWRITE_IF : FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// Replaces the file of the width with the bytes; nothing when it cannot be
// created. The write's result is not examined.
VOID WriteCalibrationFile(ULONG width, const char* extension, PVOID bytes, ULONG length)
{
    HANDLE file;
    if (!NT_SUCCESS(OpenCalibrationFile(width, extension, TRUE, &file))) {
        return;
    }
    IO_STATUS_BLOCK ioStatus;
    ZwWriteFile(file, nullptr, nullptr, nullptr, &ioStatus, bytes, length, nullptr, nullptr);
    ZwClose(file);
}

// The caller holds the command lock.
VOID SetExposalAndSend(CameraExtension* ext, ULONG exposal)
{
    ext->CommandBlock.Exposal = exposal;
    SendCameraCommand(ext);
}

}  // namespace

// capacity counts WCHARs, terminator included; a name that does not fit
// comes back empty. The extension may be given with or without its dot.
VOID CalibrationFileName(ULONG width, const char* extension, WCHAR* name, ULONG capacity)
{
    if (capacity == 0) {
        return;
    }
    if (*extension == '.') {
        ++extension;
    }
    ULONG n = 0;
    auto append = [&](auto text) {
        for (; *text != 0; ++text) {
            if (n + 1 < capacity) {
                name[n] = static_cast<WCHAR>(*text);
            }
            ++n;
        }
    };
    append(kNamePrefix);
    append(WidthName(width));
    append(".");
    append(extension);
    name[n + 1 <= capacity ? n : 0] = 0;
}

// Entries the file does not hold keep their values; with no file the frame
// gets unit gains. The read's status and count are not examined.
VOID LoadGainMap(ULONG width, ULONG height)
{
    const ULONG entries = GainEntries(width, height);
    HANDLE file;
    if (!NT_SUCCESS(OpenCalibrationFile(width, "dat", FALSE, &file))) {
        // Up to 2.6 MB at every format application: filled in doubling block
        // copies of the first entry rather than entry by entry.
        int16_t* const map = Pipeline.GainMap;
        if (entries != 0) {
            map[0] = kUnitGain;
        }
        for (ULONG filled = 1; filled < entries;) {
            const ULONG copied = filled < entries - filled ? filled : entries - filled;
            RtlCopyMemory(map + filled, map, copied * sizeof(int16_t));
            filled += copied;
        }
        return;
    }
    IO_STATUS_BLOCK ioStatus;
    ZwReadFile(file, nullptr, nullptr, nullptr, &ioStatus, Pipeline.GainMap, entries * sizeof(int16_t), nullptr,
               nullptr);
    ZwClose(file);
}

VOID SaveGainMap(ULONG width, ULONG height)
{
    WriteCalibrationFile(width, "dat", Pipeline.GainMap, GainEntries(width, height) * sizeof(int16_t));
}

// Up to kMaxBadPixels whole records; a trailing partial record is ignored.
// No file: an empty list. A read error keeps the previous count. Reading an
// empty file ends at once with STATUS_END_OF_FILE: that is an empty list,
// not an error.
VOID LoadBadPixels(CameraExtension* ext, ULONG width)
{
    HANDLE file;
    if (!NT_SUCCESS(OpenCalibrationFile(width, "bpt", FALSE, &file))) {
        ext->BadPixelCount = 0;
        return;
    }
    IO_STATUS_BLOCK ioStatus = {};
    const NTSTATUS status =
        ZwReadFile(file, nullptr, nullptr, nullptr, &ioStatus, ext->BadPixelList, kBadPixelFileBytes, nullptr, nullptr);
    if (status == STATUS_END_OF_FILE) {
        ext->BadPixelCount = 0;
    } else if (NT_SUCCESS(status)) {
        const ULONG_PTR bytes = ioStatus.Information < kBadPixelFileBytes ? ioStatus.Information : kBadPixelFileBytes;
        ext->BadPixelCount = static_cast<ULONG>(bytes / sizeof(BadPixelEntry));
    }
    ZwClose(file);
}

VOID SaveBadPixels(CameraExtension* ext, ULONG width)
{
    const ULONG listed = ext->BadPixelCount;
    const ULONG count = listed < kMaxBadPixels ? listed : kMaxBadPixels;
    WriteCalibrationFile(width, "bpt", ext->BadPixelList, count * sizeof(BadPixelEntry));
}

// From countdown 9, the first frame after a request forces exposure 4000,
// the sixth (five frames later, at the new exposure) is analysed and the
// eighth restores the exposure and ends the request. A request cleared
// meanwhile leaves the countdown where it stands. FALSE when the detection
// could not run (no floating point state): the countdown stays, so the next
// frame is analysed instead.
BOOLEAN BadPixelStep(PUCHAR raw, CameraExtension* ext)
{
    const UCHAR countdown = --ext->BadPixelCountdown;
    if (countdown == kCountdownForceExposure) {
        LockCommandBlock(ext);
        ext->SavedExposal = ext->CommandBlock.Exposal;
        SetExposalAndSend(ext, kDetectionExposal);
        UnlockCommandBlock(ext);
    } else if (countdown == kCountdownDetect) {
        // A pending white balance would measure the detection frame.
        ext->WhiteBalanceRequest = 0;
        const ULONG width = ext->FrameWidth;
        if (!WithFloatingPoint(
                [&] { ext->BadPixelCount = DetectBadPixels(width, ext->FrameHeight, raw, ext->BadPixelList); })) {
            ext->BadPixelCountdown = countdown + 1;
            return FALSE;
        }
        SaveBadPixels(ext, width);
    } else if (countdown <= kCountdownRestore) {
        ext->BadPixelRequest = 0;
        ext->BadPixelCountdown = kCountdownIdle;
        LockCommandBlock(ext);
        SetExposalAndSend(ext, ext->SavedExposal);
        UnlockCommandBlock(ext);
    }
    return TRUE;
}
