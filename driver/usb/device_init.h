// Device initialisation and release.
#pragma once

#include "driver/adapter/camera_state.h"

NTSTATUS AdapterInitialize(CameraExtension* ext, PPORT_CONFIGURATION_INFORMATION config);
NTSTATUS AdapterUninitialize(CameraExtension* ext);
// Safe on partly built slots.
VOID FreeTransferResources(CameraExtension* ext);
