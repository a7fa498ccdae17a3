// The per-camera record (CameraExtension), the per-stream record
// (StreamContext), and the state that exists once for the driver.
//
// Next to each field that several contexts touch: what guards it. Fields
// typed Shared<> are written by one context at a time in a single store and
// read by others without a lock.
#pragma once

#include "driver/adapter/shared_value.h"
#include "driver/camera_interface.h"
#include "driver/pipeline/frame_layout.h"
#include "driver/usb/camera_command.h"
#include "platform/kernel.h"
#include "platform/ks.h"
#include "platform/stream_class.h"
#include "platform/usb.h"

// The driver's pool tag, "BCam" in memory order: every allocation carries it.
constexpr ULONG kPoolTag = 0x6D614342;

constexpr ULONG kReadSlotCount = 10;
constexpr ULONG kReadSlotBytes = 524288;  // 512 KiB per bulk read
constexpr ULONG kRawFrameCount = 8;
constexpr ULONG kWaitingRingSize = 16;
constexpr ULONG kReadyRingSize = 5;
constexpr ULONG kStreamCount = 1;

// One of the prepared bulk reads of the frame pipe.
struct ReadSlot {
    PIO_STACK_LOCATION StackLocation;  // next stack location of Irp
    PIRP Irp;                          // allocated once, reused for every read
    URB* Urb;                          // 72-byte bulk IN transfer on FramePipe
    volatile LONG Busy;                // interlocked: 1 claimed or in flight, 0 free
    PUCHAR Buffer;                     // kReadSlotBytes
};

// A synchronous bus request (pipe abort or reset, port status or reset) made
// once at initialisation and reused: sending it can never fail for want of
// memory, and a stop or a recovery that cannot abort the frame pipe would
// leave its reads in flight.
struct BusRequest {
    PIO_STACK_LOCATION StackLocation;  // next stack location of Irp
    PIRP Irp;                          // allocated once, reused for every request
    URB* Urb;                          // _URB_PIPE_REQUEST, for the pipe requests
    KEVENT Done;                       // synchronization event, set by the completion
};

// State of the open capture pin.
struct StreamContext {
    PHW_STREAM_REQUEST_BLOCK WaitingRequests[kWaitingRingSize];      // RequestLock
    Shared<PHW_STREAM_REQUEST_BLOCK> ReadyRequests[kReadyRingSize];  // one writer (work item), one reader (DPC)
    PHW_STREAM_OBJECT StreamObject;
    ULONG FrameFlags;                 // always 0
    Shared<int64_t> PictureNumber;    // written by the DPC (zeroed at start)
    Shared<int64_t> DropCount;        // written by the DPC (zeroed at start)
    ULONG Discontinuity;              // the DPC
    Shared<KSSTATE> StreamState;      // written by state changes, stop, unplug; read everywhere
    Shared<HANDLE> MasterClock;       // null when none
    LONGLONG StreamTime;              // the DPC
    LONGLONG NextDueTime;             // the DPC; 0 = not set
    Shared<int64_t> AvgTimePerFrame;  // format application; read by start and the DPC
    ULONG WaitingRead;                // RequestLock
    ULONG WaitingWrite;               // RequestLock
};

struct CameraExtension {
    // ---------------------------------------------- requests, USB, transfers
    KSPIN_LOCK RequestLock;  // guards WaitingRequests and its indices, and the cancel sweeps
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT ClassDeviceObject;  // the stream class's device object of this camera: the event log's source
    Shared<StreamContext*> StreamContexts[kStreamCount];
    // Set by select configuration at initialisation, read-only afterwards.
    USBD_PIPE_HANDLE CommandPipe;
    USBD_PIPE_HANDLE FramePipe;
    USBD_PIPE_HANDLE StatusPipe;  // null with a two-endpoint interface
    ReadSlot ReadSlots[kReadSlotCount];
    // One for each sender, so that neither waits for the other: the start and
    // stop (under StreamControlLock), and the frame-pipe recovery of the
    // reader thread.
    BusRequest StreamControlRequest;
    BusRequest RecoveryRequest;
    CameraCommand CommandBlock;  // CommandLock for every access outside format application
    CameraStatus StatusBlock;    // CommandLock
    // Geometry of the applied format, written by format application while
    // reads complete and the DPC and property reads run: each read once.
    Shared<ULONG> FrameSize;           // biSizeImage
    Shared<ULONG> BitCount;            // biBitCount: 24 RGB, anything else a raw copy
    Shared<ULONG> TransfersPerFrame;   // bulk reads per camera frame
    Shared<ULONG> LastTransferBytes;   // length of the short last read of a frame
    volatile LONG TransferError;       // interlocked
    PUCHAR RawFrames[kRawFrameCount];  // allocated at initialisation, fixed afterwards
    // The work item: the raw frame of the running job, kept in the record
    // for a look from a debugger; the stages take the frame as an argument.
    PUCHAR ProcessingFrame;
    PUCHAR AssemblyFrame;          // the read completion (completions of one pipe are serial)
    volatile LONG NewFrameNeeded;  // interlocked
    // Interlocked: counted down by the read completion, reset to
    // TransfersPerFrame by it and by format application.
    volatile LONG TransfersLeft;
    LONGLONG LastTransferTime;  // the read completion: stream time of the last read assembled, -1 unknown
    volatile LONG WorkPending;  // interlocked work token
    KEVENT StopEvent;           // set by a stop for the reader thread
    PVOID ReaderThreadObject;   // stream control (start, stop)
    KSEMAPHORE FreeSlots;       // a unit per read slot not in flight
    Shared<LONG> ReadyRead;     // the DPC (and the stop sweeps)
    Shared<LONG> ReadyWrite;    // the work item (and the stop sweeps)
    LONG RawWriteIndex;         // the read completion
    Shared<LONG> RawDoneIndex;  // the work item; read by the read completion
    KTIMER FrameTimer;          // armed by a start and by the DPC, cancelled by a stop
    KDPC FrameDpc;

    // --------------------------------------------------------------- settings
    Shared<ULONG> CrossLine;
    Shared<ULONG> CrossX;
    Shared<ULONG> CrossY;
    Shared<ULONG> BWPreview;
    Shared<ULONG> WhiteBalanceRequest;
    Shared<ULONG> AutoExposure;
    Shared<ULONG> LightAVG;
    Shared<ULONG> FlatFieldRequest;
    Shared<UCHAR> VideoModel;
    Shared<UCHAR> LightModel;
    Shared<ULONG> HOffset;
    Shared<ULONG> VOffset;
    Shared<UCHAR> Contrast;
    Shared<ULONG> CrossMid;
    Shared<ULONG> OffsetMid;
    Shared<ULONG> ClearView;
    Shared<ULONG> ClearViewParam;
    Shared<ULONG> UserValue;
    BadPixelEntry BadPixelList[kMaxBadPixels];  // the work item and format application (never at once)
    Shared<ULONG> BadPixelCount;
    Shared<ULONG> BadPixelRequest;
    UCHAR BadPixelCountdown;  // the work item
    ULONG SavedExposal;       // the work item
    Shared<ULONG> ShadingRequest;
    Shared<ULONG> ShadingCorrection;
    Shared<ULONG> ColorAdjustType;

    // -------------------------------------------------- implementation state
    // Serialises every sender of CommandBlock and every change to it outside
    // format application, so a one-shot exchange (opcode change, send, status
    // read, opcode back to 14) is one unit. A synchronization event used as a
    // mutex: all its users run at PASSIVE_LEVEL.
    KEVENT CommandLock;
    // Serialises what starts or stops a run or applies a format: stream state
    // changes, format changes and the shutdown at close and at uninitialise.
    // The stream class does not serialise these requests; two at once would
    // start two readers, or apply a format while a start resets the work
    // token. A synchronization event used as a mutex, taken at PASSIVE_LEVEL
    // before CommandLock and never while a spin lock is held.
    KEVENT StreamControlLock;
    // Geometry of the applied format, checked against the frame buffers; the
    // frame path uses it rather than the command block, whose bytes 16..31 a
    // camera-data write may replace with arbitrary values.
    Shared<ULONG> FrameWidth;
    Shared<ULONG> FrameHeight;
    // Streaming-engine bookkeeping that lets a stop wait until no callback of
    // the run is left (StopStreaming).
    Shared<ULONG> StreamingActive;  // stream control: a run was started and not yet stopped
    // Interlocked: the callbacks of a run that a stop must see end, each
    // counted until its last touch of the extension: the run's own hold
    // (start to stop), every bulk read from IofCallDriver to the end of its
    // ReadComplete, every frame job from hand-off to the end of ProcessFrame,
    // and the delivery timer from its arming until a run of its DPC that
    // does not re-arm (or a stop that takes it out). Whoever brings it to 0
    // sets RunDrained.
    volatile LONG RunReferences;
    KEVENT RunDrained;  // notification event; cleared at each start
    BOOLEAN RunHeld;    // stream control: the run's hold is in RunReferences
    // Set at every release of WorkPending, so that a format change waiting
    // for the token is woken rather than polling. Notification event.
    KEVENT WorkTokenFree;
    // Interlocked: frames the work item dropped because a stage could not
    // run (its floating point state could not be saved). Such a frame is
    // never delivered; its frame time counts as a drop like any other.
    volatile LONG FramesNotProcessed;
};

// -------------------------------------------------- once for the driver
extern PipelineBuffers Pipeline;

struct DriverGlobals {
    Shared<UCHAR> SendCommandPending;
    Shared<ULONG> ShadingReset;
    LONG AutoExposureCountdown;  // the work item; 1 at load time
    UCHAR OffsetsDirty;          // inside SetDeviceProperty only
    Shared<ULONG> H_Off640, V_Off640;
    Shared<ULONG> H_Off800, V_Off800;
    Shared<ULONG> H_Off1024, V_Off1024;
    Shared<ULONG> H_Off1280, V_Off1280;
    Shared<ULONG> H_Off1600, V_Off1600;
    Shared<ULONG> H_Off2048, V_Off2048;
    // The camera that holds the PipelineBuffers; a second one is refused.
    Shared<CameraExtension*> PipelineOwner;
};
extern DriverGlobals Globals;

inline StreamContext* OpenStreamContext(CameraExtension* ext)
{
    return ext->StreamContexts[0];
}
