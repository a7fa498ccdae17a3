// The streaming engine: start and stop, the bulk reader, the frame work item
// and the delivery timer.
#pragma once

#include "driver/adapter/camera_state.h"

// SRB_SET_STREAM_STATE of the pin; always succeeds. The caller holds
// StreamControlLock.
VOID SetStreamState(CameraExtension* ext, StreamContext* ctx, KSSTATE requested);
// StreamControlLock (see the CameraExtension). PASSIVE_LEVEL.
VOID LockStreamControl(CameraExtension* ext);
VOID UnlockStreamControl(CameraExtension* ext);
NTSTATUS StartStreaming(CameraExtension* ext);
NTSTATUS StopStreaming(CameraExtension* ext);
VOID DelayMilliseconds(ULONG milliseconds);

VOID NTAPI ReaderThread(PVOID context);
NTSTATUS NTAPI ReadComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
VOID NTAPI ProcessFrame(PDEVICE_OBJECT device, PVOID context);
VOID NTAPI DeliverFrameDpc(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);

// Helpers shared by the streaming routines and the stream requests.

// Completes every request held in the two rings of ctx with DataUsed 0 and
// STATUS_CANCELLED and clears their entries; the ring indices are left as
// they are. The caller holds RequestLock.
VOID CancelHeldRequests(StreamContext* ctx);
// Sends one pipe request (URB_FUNCTION_ABORT_PIPE or URB_FUNCTION_RESET_PIPE)
// for the pipe on the prepared request, which the caller owns, and waits for
// it; nothing (STATUS_SUCCESS) for a null handle. Returns the request's
// status; never fails for want of memory. PASSIVE_LEVEL.
NTSTATUS SendPipeRequest(CameraExtension* ext, PipeRequest* request, USBD_PIPE_HANDLE pipe, USHORT function);
// The relative due time of half a frame period, always at least 100 ns in
// the future (a zero or positive due time would be absolute).
LONGLONG HalfPeriodDueTime(LONGLONG avgTimePerFrame);
// Lowers WorkPending one step at a time to 0 (never below): the end of a
// frame job, or of a format change that held the token. The raises of frames
// dropped meanwhile are cleared with it.
VOID ReleaseWorkToken(CameraExtension* ext);
