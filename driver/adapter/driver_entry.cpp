#include "driver/adapter/adapter.h"
#include "driver/adapter/stream_descriptors.h"
#include "driver/adapter/stream_requests.h"
#include "driver/controls/controls.h"
#include "driver/usb/device_init.h"

// Registers the adapter routines. Nothing per camera exists until
// SRB_INITIALIZE_DEVICE.
extern "C" NTSTATUS NTAPI DriverEntry(PVOID driverObject, PVOID registryPath)
{
    HW_INITIALIZATION_DATA data;
    RtlZeroMemory(&data, sizeof(data));
    data.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    data.HwInterrupt = nullptr;
    data.HwReceivePacket = AdapterReceivePacket;
    data.HwCancelPacket = AdapterCancelPacket;
    data.HwRequestTimeoutHandler = AdapterTimeoutPacket;
    data.DeviceExtensionSize = sizeof(CameraExtension);
    data.PerRequestExtensionSize = 0;
    // Unused: the stream's state is a StreamContext allocated at open.
    data.PerStreamExtensionSize = sizeof(ULONG);
    data.FilterInstanceExtensionSize = 0;
    data.BusMasterDMA = FALSE;
    data.Dma24BitAddresses = FALSE;
    data.BufferAlignment = 3;  // 4-byte aligned buffers
    // The driver does its own locking; calls into it may overlap.
    data.TurnOffSynchronization = TRUE;
    data.DmaBufferSize = 0;
    data.NumNameExtensions = 0;
    data.NameExtensionArray = nullptr;
    return StreamClassRegisterAdapter(driverObject, registryPath, &data);
}

namespace {

// SRB_CLOSE_STREAM. The entry is cleared under RequestLock before the
// context is freed: a cancel, which looks the context up under that lock,
// then either finds it whole or finds none.
VOID CloseStream(CameraExtension* ext, PHW_STREAM_REQUEST_BLOCK srb)
{
    if (srb->StreamObject == nullptr || srb->StreamObject->StreamNumber >= kStreamCount) {
        return;
    }
    const ULONG stream = srb->StreamObject->StreamNumber;
    StreamContext* ctx = ext->StreamContexts[stream];
    if (ctx != nullptr) {
        ShutdownStream(ext, ctx);
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&ext->RequestLock, &oldIrql);
    ext->StreamContexts[stream] = nullptr;
    KeReleaseSpinLock(&ext->RequestLock, oldIrql);
    if (ctx != nullptr) {
        ExFreePool(ctx);
    }
}

}  // namespace

// Every adapter SRB is completed here, before returning, whatever the outcome.
VOID STREAMAPI AdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    CameraExtension* ext = static_cast<CameraExtension*>(srb->HwDeviceExtension);
    srb->Status = STATUS_SUCCESS;

    switch (srb->Command) {
    case SRB_GET_STREAM_INFO:
        GetStreamInfo(srb);
        break;
    case SRB_OPEN_STREAM:
        OpenStream(srb);
        break;
    case SRB_CLOSE_STREAM:
        CloseStream(ext, srb);
        break;
    case SRB_GET_DEVICE_PROPERTY:
        GetDeviceProperty(srb);
        break;
    case SRB_SET_DEVICE_PROPERTY:
        SetDeviceProperty(srb);
        break;
    case SRB_INITIALIZE_DEVICE:
        srb->Status = AdapterInitialize(ext, srb->CommandData.ConfigInfo);
        break;
    case SRB_UNINITIALIZE_DEVICE:
        srb->Status = AdapterUninitialize(ext);
        break;
    case SRB_GET_DATA_INTERSECTION:
        IntersectDataRange(srb);
        break;
    case SRB_INITIALIZATION_COMPLETE:
        break;
    default:
        // Power changes and surprise removal among them: the camera is torn
        // down only through close and uninitialise.
        srb->Status = STATUS_NOT_IMPLEMENTED;
        break;
    }

    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

VOID CompleteStreamRequest(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    if (srb->CommandData.DataBufferArray != nullptr) {
        srb->CommandData.DataBufferArray->DataUsed = 0;
    }
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// May run at DISPATCH_LEVEL. A request no longer in WaitingRequests has been
// taken for a frame and completes through the frame path; it is left alone.
VOID STREAMAPI AdapterCancelPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    CameraExtension* ext = static_cast<CameraExtension*>(srb->HwDeviceExtension);
    if (srb->StreamObject == nullptr) {
        return;  // not a stream request: nothing of ours to cancel
    }
    if (srb->StreamObject->StreamNumber != 0) {
        CompleteStreamRequest(srb, STATUS_CANCELLED);
        return;
    }
    bool found = false;
    KIRQL oldIrql;
    KeAcquireSpinLock(&ext->RequestLock, &oldIrql);
    // The indices stay as they are: the frame assembly treats the emptied
    // entry at its read index as a frame without a request.
    StreamContext* ctx = OpenStreamContext(ext);
    for (ULONG i = 0; ctx != nullptr && i < kWaitingRingSize; ++i) {
        if (ctx->WaitingRequests[i] == srb) {
            ctx->WaitingRequests[i] = nullptr;
            found = true;
            break;
        }
    }
    KeReleaseSpinLock(&ext->RequestLock, oldIrql);

    if (found) {
        CompleteStreamRequest(srb, STATUS_CANCELLED);
    }
}

// A request never fails by timeout: a capture request may wait for a frame
// as long as it takes.
VOID STREAMAPI AdapterTimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    srb->TimeoutCounter = srb->TimeoutOriginal;
}
