// Synchronous USB requests and the camera command and status transfers.
// Everything here runs at PASSIVE_LEVEL only.
#pragma once

#include "driver/adapter/camera_state.h"

// Sends an internal device-control request to the bus without buffers and
// waits for it; argument goes into the next stack location's Argument1.
NTSTATUS CallBusSync(PDEVICE_OBJECT device, ULONG ioControlCode, PVOID argument);
NTSTATUS SubmitUrbSync(CameraExtension* ext, URB* urb);
// The port's USBD_PORT_* flags (0 when the request fails).
NTSTATUS GetPortStatus(PDEVICE_OBJECT device, PULONG portStatus);
NTSTATUS ResetPort(CameraExtension* ext);
// Both expect the caller to hold the command lock.
VOID SendCameraCommand(CameraExtension* ext);
VOID ReadCameraStatus(CameraExtension* ext);

// The command lock serialises the senders of CommandBlock and every change
// to it outside format application.
VOID LockCommandBlock(CameraExtension* ext);
VOID UnlockCommandBlock(CameraExtension* ext);
