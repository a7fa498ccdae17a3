// The per-width calibration files in the system root folder: the flat-field
// gain map (.dat) and the bad-pixel list (.bpt).
#pragma once

#include "driver/adapter/camera_state.h"

// "\SystemRoot\KSTX_<width>.dat" / ".bpt", or the "user" file for other widths.
VOID CalibrationFileName(ULONG width, const char* extension, WCHAR* name, ULONG capacity);

VOID LoadGainMap(ULONG width, ULONG height);
VOID SaveGainMap(ULONG width, ULONG height);
VOID LoadBadPixels(CameraExtension* ext, ULONG width);
VOID SaveBadPixels(CameraExtension* ext, ULONG width);

// The detection sequence of the frame work item, one call per processed
// frame while BadPixelRequest is non-zero; FALSE when the frame's detection
// could not run.
BOOLEAN BadPixelStep(PUCHAR raw, CameraExtension* ext);
