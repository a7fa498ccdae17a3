// The streaming engine: start and stop, the bulk reader, the frame work item
// and the delivery timer.
#pragma once

#include "driver/adapter/camera_state.h"

// SRB_SET_STREAM_STATE of the pin; always succeeds.
VOID SetStreamState(CameraExtension* ext, StreamContext* ctx, KSSTATE requested);
NTSTATUS StartStreaming(CameraExtension* ext);
NTSTATUS StopStreaming(CameraExtension* ext);
VOID DelayMilliseconds(ULONG milliseconds);

VOID ReaderThread(PVOID context);
NTSTATUS ReadComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
VOID ProcessFrame(PDEVICE_OBJECT device, PVOID context);
VOID DeliverFrameDpc(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);
