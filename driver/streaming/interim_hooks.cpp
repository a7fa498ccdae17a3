// INTERIM: placeholders for the settings persistence and the calibration
// files, so the streaming engine links and runs before they exist. Each does
// nothing (no registry, no files, no detection sequence). This file goes
// away when the real routines land in driver/controls and driver/pipeline.
#include "driver/controls/controls.h"
#include "driver/pipeline/calibration_files.h"

VOID LoadSettings(CameraExtension* ext) { (void)ext; }
VOID SaveSettings(CameraExtension* ext) { (void)ext; }

VOID CalibrationFileName(ULONG width, const char* extension, WCHAR* name, ULONG capacity) {
    (void)width;
    (void)extension;
    if (capacity > 0) {
        name[0] = 0;
    }
}

VOID LoadGainMap(ULONG width, ULONG height) {
    (void)width;
    (void)height;
}
VOID SaveGainMap(ULONG width, ULONG height) {
    (void)width;
    (void)height;
}
VOID LoadBadPixels(CameraExtension* ext, ULONG width) {
    (void)ext;
    (void)width;
}
VOID SaveBadPixels(CameraExtension* ext, ULONG width) {
    (void)ext;
    (void)width;
}
VOID BadPixelStep(PUCHAR raw, CameraExtension* ext) {
    (void)raw;
    (void)ext;
}
