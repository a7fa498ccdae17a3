// Property handlers, registry settings and format application.
#pragma once

#include "driver/adapter/camera_state.h"

// SRB_GET_DEVICE_PROPERTY / SRB_SET_DEVICE_PROPERTY; set the SRB's status.
VOID GetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb);
VOID SetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb);

VOID LoadSettings(CameraExtension* ext);
VOID SaveSettings(CameraExtension* ext);

// Applies the request's format (CommandData.OpenFormat) to the camera; on
// failure sets the SRB's status and returns FALSE.
BOOLEAN ApplyVideoFormat(CameraExtension* ext, PHW_STREAM_REQUEST_BLOCK srb, StreamContext* ctx);
