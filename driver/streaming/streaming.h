// The streaming engine: start and stop, the bulk reader, the frame work item
// and the delivery timer.
#pragma once

#include "driver/adapter/camera_state.h"

// SRB_SET_STREAM_STATE of the pin. Fails only when a stop could not end the
// run (STATUS_IO_TIMEOUT, logged). The caller holds StreamControlLock.
NTSTATUS SetStreamState(CameraExtension* ext, StreamContext* ctx, KSSTATE requested);
// StreamControlLock (see the CameraExtension). PASSIVE_LEVEL.
VOID LockStreamControl(CameraExtension* ext);
VOID UnlockStreamControl(CameraExtension* ext);
// Starts the run of the open stream (SetStreamState is its one caller).
NTSTATUS StartStreaming(CameraExtension* ext);
NTSTATUS StopStreaming(CameraExtension* ext);
VOID DelayMilliseconds(ULONG milliseconds);

VOID NTAPI ReaderThread(PVOID context);
NTSTATUS NTAPI ReadComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
VOID NTAPI DeliverFrameDpc(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);

// Helpers shared by the streaming routines and the stream requests.

// Completes every request held in the two rings of ctx with DataUsed 0 and
// STATUS_CANCELLED and clears their entries; the ring indices are left as
// they are. The caller holds RequestLock.
VOID CancelHeldRequests(StreamContext* ctx);
// The relative due time of half a frame period, always at least 100 ns in
// the future (a zero or positive due time would be absolute).
LONGLONG HalfPeriodDueTime(LONGLONG avgTimePerFrame);
// Lowers WorkPending one step at a time to 0 (never below) and sets
// WorkTokenFree: the end of a frame job, of a hand-off that queued none, or
// of a format change that held the token. The raises of frames dropped
// meanwhile are cleared with it. The caller holds a run reference, or is the
// format change: the extension outlives the call.
VOID ReleaseWorkToken(CameraExtension* ext);
// Gives back one of RunReferences; the last sets RunDrained. May be the
// caller's last touch of the extension. DISPATCH_LEVEL or below.
VOID ReleaseRunReference(CameraExtension* ext);
// Waits for a dispatcher object for at most the given time. A wait that runs
// out is a fault of the driver: it is written to the event log (IO_ERR_TIMEOUT
// with what as the unique value) and FALSE comes back. PASSIVE_LEVEL.
BOOLEAN WaitOrLog(CameraExtension* ext, PVOID object, ULONG milliseconds, ULONG what);
// Writes the event-log entry of a wait that ran out. DISPATCH_LEVEL or below.
VOID LogTimeout(CameraExtension* ext, ULONG what);
// Writes an event-log entry for source (the camera's device object) with
// the codes and the unique value. DISPATCH_LEVEL or below.
VOID LogFault(PDEVICE_OBJECT source, NTSTATUS errorCode, NTSTATUS finalStatus, ULONG what);
// The unique values of the logged faults.
constexpr ULONG kWaitRunDrained = 1;        // a stop, for the callbacks of the run
constexpr ULONG kWaitWorkToken = 2;         // a format change, for the frame in work
constexpr ULONG kWaitRecoveryReads = 3;     // the pipe recovery, for the aborted reads
constexpr ULONG kProcessorWithoutSse2 = 4;  // initialisation refused the camera
constexpr ULONG kReaderNotReferenced = 5;   // a start could not reference its reader thread
