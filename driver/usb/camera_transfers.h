// Synchronous USB requests and the camera command and status transfers.
// Everything here runs at PASSIVE_LEVEL only.
#pragma once

#include "driver/adapter/camera_state.h"

NTSTATUS SubmitUrbSync(CameraExtension* ext, URB* urb);
// Both expect the caller to hold the command lock.
VOID SendCameraCommand(CameraExtension* ext);
VOID ReadCameraStatus(CameraExtension* ext);

// The command lock serialises the senders of CommandBlock and every change
// to it outside format application.
VOID LockCommandBlock(CameraExtension* ext);
VOID UnlockCommandBlock(CameraExtension* ext);
