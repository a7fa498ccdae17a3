// The capture pin's stream requests: open, the data routine that parks
// capture buffers, the control routine (state, properties, clock, formats)
// and the shutdown that returns every held request.
//
// The stream class does not serialise these calls (TurnOffSynchronization):
// RequestLock orders the ring against the frame assembly, the cancel routine
// and the stop sweeps.
#include "driver/adapter/stream_requests.h"

#include "driver/adapter/adapter.h"
#include "driver/adapter/stream_descriptors.h"
#include "driver/controls/controls.h"
#include "driver/streaming/streaming.h"

namespace {

constexpr ULONG kAllocatorFrames = 5;
constexpr ULONG kAllocatorFlags = KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY |
                                  KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER | KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY;

CameraExtension* ExtensionOf(PHW_STREAM_REQUEST_BLOCK srb)
{
    return static_cast<CameraExtension*>(srb->HwDeviceExtension);
}

VOID CompleteRequest(PHW_STREAM_REQUEST_BLOCK srb)
{
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// A buffer that holds an answer of `bytes`, as the device properties ask
// too; STATUS_BUFFER_TOO_SMALL otherwise.
BOOLEAN AnswerFits(PHW_STREAM_REQUEST_BLOCK srb, ULONG bytes)
{
    const STREAM_PROPERTY_DESCRIPTOR* descriptor = srb->CommandData.PropertyInfo;
    if (descriptor->PropertyInfo == nullptr || descriptor->PropertyOutputSize < bytes) {
        srb->Status = STATUS_BUFFER_TOO_SMALL;
        return FALSE;
    }
    return TRUE;
}

VOID ReadStreamProperty(CameraExtension* ext, StreamContext* ctx, PHW_STREAM_REQUEST_BLOCK srb)
{
    PSTREAM_PROPERTY_DESCRIPTOR descriptor = srb->CommandData.PropertyInfo;
    const KSPROPERTY* property = descriptor->Property;

    if (IsEqualGUID(property->Set, KSPROPSETID_Connection) && property->Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING) {
        if (!AnswerFits(srb, sizeof(KSALLOCATOR_FRAMING))) {
            return;
        }
        auto* framing = static_cast<KSALLOCATOR_FRAMING*>(descriptor->PropertyInfo);
        framing->RequirementsFlags = kAllocatorFlags;
        framing->PoolType = NonPagedPool;
        framing->Frames = kAllocatorFrames;
        framing->FrameSize = ext->FrameSize;
        framing->FileAlignment = 0;
        framing->Reserved = 0;
        srb->ActualBytesTransferred = sizeof(KSALLOCATOR_FRAMING);
        return;
    }
    if (IsEqualGUID(property->Set, PROPSETID_VIDCAP_DROPPEDFRAMES) &&
        property->Id == KSPROPERTY_DROPPEDFRAMES_CURRENT) {
        if (!AnswerFits(srb, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S))) {
            return;
        }
        // The leading KSPROPERTY stays as the caller sent it.
        auto* dropped = static_cast<KSPROPERTY_DROPPEDFRAMES_CURRENT_S*>(descriptor->PropertyInfo);
        dropped->PictureNumber = ctx->PictureNumber;
        dropped->DropCount = ctx->DropCount;
        dropped->AverageFrameSize = ext->FrameSize;
        srb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
        return;
    }
    srb->Status = STATUS_NOT_IMPLEMENTED;
}

}  // namespace

VOID OpenStream(PHW_STREAM_REQUEST_BLOCK srb)
{
    CameraExtension* ext = ExtensionOf(srb);
    const ULONG streamNumber = srb->StreamObject->StreamNumber;

    if (streamNumber >= kStreamCount || ext->StreamContexts[streamNumber] != nullptr ||
        !VerifyStreamFormat(srb->CommandData.OpenFormat, streamNumber)) {
        srb->Status = STATUS_INVALID_PARAMETER;
        return;
    }

    auto* ctx = static_cast<StreamContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(StreamContext), kPoolTag));
    if (ctx == nullptr) {
        srb->Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    RtlZeroMemory(ctx, sizeof(StreamContext));

    if (!ApplyVideoFormat(ext, srb, ctx)) {
        ExFreePool(ctx);
        return;
    }
    // A format without a frame period would leave the delivery timer with a
    // zero period; the offered formats all carry the default.
    if (ctx->AvgTimePerFrame == 0) {
        ctx->AvgTimePerFrame = kDefaultFrameInterval;
    }

    // The context was zero-filled: both rings are empty and every index 0.
    ctx->StreamState = KSSTATE_STOP;
    ctx->StreamObject = srb->StreamObject;
    ext->StreamContexts[streamNumber] = ctx;

    PHW_STREAM_OBJECT stream = srb->StreamObject;
    stream->Dma = StreamObjectTemplate.Dma;
    stream->Pio = StreamObjectTemplate.Pio;
    stream->Allocator = StreamObjectTemplate.Allocator;
    stream->HwClockObject = StreamObjectTemplate.HwClockObject;
    stream->HwEventRoutine = StreamObjectTemplate.HwEventRoutine;
    stream->ReceiveDataPacket = StreamObjectTemplate.ReceiveDataPacket;
    stream->ReceiveControlPacket = StreamObjectTemplate.ReceiveControlPacket;
    stream->StreamHeaderWorkspace = StreamObjectTemplate.StreamHeaderWorkspace;
    stream->StreamHeaderMediaSpecific = StreamObjectTemplate.StreamHeaderMediaSpecific;
}

VOID STREAMAPI ReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    CameraExtension* ext = ExtensionOf(srb);
    if (srb->Command != SRB_READ_DATA) {
        srb->Status = STATUS_NOT_IMPLEMENTED;
        CompleteRequest(srb);
        return;
    }
    StreamContext* ctx = OpenStreamContext(ext);
    if (ctx == nullptr || ctx->StreamState != KSSTATE_RUN) {
        CompleteStreamRequest(srb, STATUS_CANCELLED);
        return;
    }

    // The request is parked only while the pin runs, and never over a
    // waiting one: with 15 waiting the next write would make the ring read as
    // empty. The state is checked again under the lock so that a stop sweep
    // that has already run cannot miss the request.
    srb->Status = STATUS_SUCCESS;
    BOOLEAN parked = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&ext->RequestLock, &irql);
    const ULONG write = ctx->WaitingWrite;
    const ULONG next = (write + 1) % kWaitingRingSize;
    if (ctx->StreamState == KSSTATE_RUN && next != ctx->WaitingRead && ctx->WaitingRequests[write] == nullptr) {
        ctx->WaitingRequests[write] = srb;
        ctx->WaitingWrite = next;
        parked = TRUE;
    }
    KeReleaseSpinLock(&ext->RequestLock, irql);

    if (!parked) {
        CompleteStreamRequest(srb, STATUS_CANCELLED);
    }
}

VOID STREAMAPI ReceiveControlPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    CameraExtension* ext = ExtensionOf(srb);
    StreamContext* ctx = OpenStreamContext(ext);
    srb->Status = STATUS_SUCCESS;
    if (ctx == nullptr) {
        srb->Status = STATUS_INVALID_PARAMETER;
        CompleteRequest(srb);
        return;
    }

    switch (srb->Command) {
    case SRB_GET_STREAM_STATE: {
        const KSSTATE state = ctx->StreamState;
        srb->CommandData.StreamState = state;
        srb->ActualBytesTransferred = sizeof(KSSTATE);
        // A paused capture pin produces no data and says so.
        if (state == KSSTATE_PAUSE) {
            srb->Status = STATUS_NO_DATA_DETECTED;
        }
        break;
    }
    case SRB_SET_STREAM_STATE:
        LockStreamControl(ext);
        srb->Status = SetStreamState(ext, ctx, srb->CommandData.StreamState);
        UnlockStreamControl(ext);
        break;
    case SRB_GET_STREAM_PROPERTY:
        ReadStreamProperty(ext, ctx, srb);
        break;
    case SRB_INDICATE_MASTER_CLOCK:
        ctx->MasterClock = srb->CommandData.MasterClockHandle;
        break;
    case SRB_PROPOSE_DATA_FORMAT:
        if (!VerifyStreamFormat(srb->CommandData.OpenFormat, srb->StreamObject->StreamNumber)) {
            srb->Status = STATUS_NO_MATCH;
        }
        break;
    case SRB_SET_DATA_FORMAT:
        LockStreamControl(ext);
        if (!VerifyStreamFormat(srb->CommandData.OpenFormat, srb->StreamObject->StreamNumber) ||
            !ApplyVideoFormat(ext, srb, ctx)) {
            srb->Status = STATUS_NO_MATCH;
        }
        UnlockStreamControl(ext);
        break;
    default:
        srb->Status = STATUS_NOT_IMPLEMENTED;
        break;
    }
    CompleteRequest(srb);
}

VOID ShutdownStream(CameraExtension* ext, StreamContext* ctx)
{
    LockStreamControl(ext);
    ctx->StreamState = KSSTATE_STOP;
    StopStreaming(ext);
    UnlockStreamControl(ext);

    KIRQL irql;
    KeAcquireSpinLock(&ext->RequestLock, &irql);
    CancelHeldRequests(ctx);
    ctx->WaitingRead = 0;
    ctx->WaitingWrite = 0;
    ext->ReadyRead = 0;
    ext->ReadyWrite = 0;
    KeReleaseSpinLock(&ext->RequestLock, irql);
}
