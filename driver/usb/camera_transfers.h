// Synchronous USB requests and the camera command and status transfers.
// Everything here runs at PASSIVE_LEVEL only.
#pragma once

#include "driver/adapter/camera_state.h"

// Sends an internal device-control request to the bus without buffers and
// waits for it; argument goes into the next stack location's Argument1.
NTSTATUS CallBusSync(PDEVICE_OBJECT device, ULONG ioControlCode, PVOID argument);
NTSTATUS SubmitUrbSync(CameraExtension* ext, URB* urb);
// The requests of a start, a stop and the pipe recovery go on a BusRequest
// made at initialisation, which the caller owns, and never fail for want of
// memory. Each waits for its request and returns its status.
//
// One pipe request (URB_FUNCTION_ABORT_PIPE or URB_FUNCTION_RESET_PIPE) for
// the pipe; nothing (STATUS_SUCCESS) for a null handle.
NTSTATUS SendPipeRequest(CameraExtension* ext, BusRequest* request, USBD_PIPE_HANDLE pipe, USHORT function);
// The port's USBD_PORT_* flags (0 when the request fails).
NTSTATUS GetPortStatus(CameraExtension* ext, BusRequest* request, PULONG portStatus);
NTSTATUS ResetPort(CameraExtension* ext, BusRequest* request);
// Both expect the caller to hold the command lock.
VOID SendCameraCommand(CameraExtension* ext);
VOID ReadCameraStatus(CameraExtension* ext);

// The command lock serialises the senders of CommandBlock and every change
// to it outside format application.
VOID LockCommandBlock(CameraExtension* ext);
VOID UnlockCommandBlock(CameraExtension* ext);
