// Stand-in for the stream class driver interface: registration data, stream
// request blocks, stream descriptors and objects, port configuration, and the
// notification and master clock calls a minidriver makes.
#pragma once

#include "platform/kernel.h"
#include "platform/ks.h"

// The convention of every routine the stream class calls in a minidriver
// (stdcall on the target; see NTAPI).
#define STREAMAPI NTAPI

struct HW_STREAM_REQUEST_BLOCK;
typedef HW_STREAM_REQUEST_BLOCK* PHW_STREAM_REQUEST_BLOCK;
typedef VOID(STREAMAPI* PHW_RECEIVE_DEVICE_SRB)(PHW_STREAM_REQUEST_BLOCK srb);
typedef VOID(STREAMAPI* PHW_CANCEL_SRB)(PHW_STREAM_REQUEST_BLOCK srb);
typedef VOID(STREAMAPI* PHW_REQUEST_TIMEOUT_HANDLER)(PHW_STREAM_REQUEST_BLOCK srb);
typedef BOOLEAN(STREAMAPI* PHW_INTERRUPT)(PVOID deviceExtension);

// ------------------------------------------------------ registration data
struct HW_INITIALIZATION_DATA {
    ULONG HwInitializationDataSize;
    PHW_INTERRUPT HwInterrupt;
    PHW_RECEIVE_DEVICE_SRB HwReceivePacket;
    PHW_CANCEL_SRB HwCancelPacket;
    PHW_REQUEST_TIMEOUT_HANDLER HwRequestTimeoutHandler;
    // The four extension sizes tell the class how much private storage to provide for each device,
    // request, stream and filter instance. The minidriver gets that storage back through
    // HwDeviceExtension, SRBExtension, HwStreamExtension and HwInstanceExtension, so each size
    // must cover the whole structure it casts the pointer to.
    ULONG DeviceExtensionSize;
    ULONG PerRequestExtensionSize;
    ULONG PerStreamExtensionSize;
    ULONG FilterInstanceExtensionSize;
    BOOLEAN BusMasterDMA;
    BOOLEAN Dma24BitAddresses;
    ULONG BufferAlignment;
    BOOLEAN TurnOffSynchronization;
    ULONG DmaBufferSize;
    ULONG NumNameExtensions;
    PWSTR* NameExtensionArray;
};

// ------------------------------------------------------------- SRB codes
enum SRB_COMMAND {
    // stream commands
    SRB_READ_DATA = 0,
    // Values from here on are implicit, so inserting an entry renumbers those after it:
    // SRB_END_FLUSH comes out as 17, and in the device group, which restarts at 0x100,
    // SRB_INITIALIZE_DEVICE is 0x107.
    SRB_WRITE_DATA,
    SRB_GET_STREAM_STATE,
    SRB_SET_STREAM_STATE,
    SRB_SET_STREAM_PROPERTY,
    SRB_GET_STREAM_PROPERTY,
    SRB_OPEN_MASTER_CLOCK,
    SRB_INDICATE_MASTER_CLOCK,
    SRB_UNKNOWN_STREAM_COMMAND,
    SRB_SET_STREAM_RATE,
    SRB_PROPOSE_DATA_FORMAT,
    SRB_CLOSE_MASTER_CLOCK,
    SRB_PROPOSE_STREAM_RATE,
    SRB_SET_DATA_FORMAT,
    SRB_GET_DATA_FORMAT,
    SRB_BEGIN_FLUSH,
    SRB_END_FLUSH,
    // device commands
    SRB_GET_STREAM_INFO = 0x100,
    SRB_OPEN_STREAM,
    SRB_CLOSE_STREAM,
    SRB_OPEN_DEVICE_INSTANCE,
    SRB_CLOSE_DEVICE_INSTANCE,
    SRB_GET_DEVICE_PROPERTY,
    SRB_SET_DEVICE_PROPERTY,
    SRB_INITIALIZE_DEVICE,
    SRB_CHANGE_POWER_STATE,
    SRB_UNINITIALIZE_DEVICE,
    SRB_UNKNOWN_DEVICE_COMMAND,
    SRB_PAGING_OUT_DRIVER,
    SRB_GET_DATA_INTERSECTION,
    SRB_INITIALIZATION_COMPLETE,
    SRB_SURPRISE_REMOVAL,
};

// --------------------------------------------------------- stream object
struct HW_STREAM_OBJECT;
typedef HW_STREAM_OBJECT* PHW_STREAM_OBJECT;
typedef VOID(STREAMAPI* PHW_RECEIVE_STREAM_DATA_SRB)(PHW_STREAM_REQUEST_BLOCK srb);
typedef VOID(STREAMAPI* PHW_RECEIVE_STREAM_CONTROL_SRB)(PHW_STREAM_REQUEST_BLOCK srb);
typedef VOID(STREAMAPI* PHW_EVENT_ROUTINE)(PVOID eventDescriptor);

struct HW_CLOCK_OBJECT {
    // Untyped, so it must be cast to the right function signature before a call; the compiler
    // can't check the match.
    PVOID HwClockFunction;
    ULONG ClockSupportFlags;
    ULONG Reserved[2];
};

struct HW_STREAM_OBJECT {
    ULONG SizeOfThisPacket;
    ULONG StreamNumber;
    PVOID HwStreamExtension;
    // The minidriver fills in both routines while handling SRB_OPEN_STREAM. Data and control
    // requests are paced separately, which is why each has its own ready notification.
    PHW_RECEIVE_STREAM_DATA_SRB ReceiveDataPacket;
    PHW_RECEIVE_STREAM_CONTROL_SRB ReceiveControlPacket;
    HW_CLOCK_OBJECT HwClockObject;
    BOOLEAN Dma;
    BOOLEAN Pio;
    PVOID HwDeviceExtension;
    ULONG StreamHeaderMediaSpecific;
    ULONG StreamHeaderWorkspace;
    BOOLEAN Allocator;
    PHW_EVENT_ROUTINE HwEventRoutine;
    ULONG Reserved[2];
};

// ------------------------------------------------- descriptors and info
struct HW_STREAM_INFORMATION {
    ULONG NumberOfPossibleInstances;
    KSPIN_DATAFLOW DataFlow;
    BOOLEAN DataAccessible;
    ULONG NumberOfFormatArrayEntries;
    // An array of pointers rather than of structures, because formats vary in length beyond their
    // common header.
    PKSDATAFORMAT* StreamFormatsArray;
    PVOID ClassReserved[4];
    ULONG NumStreamPropArrayEntries;
    PKSPROPERTY_SET StreamPropertiesArray;
    ULONG NumStreamEventArrayEntries;
    const void* StreamEventsArray;
    GUID* Category;
    GUID* Name;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    BOOLEAN BridgeStream;
    ULONG Reserved[2];
};

struct HW_STREAM_HEADER {
    ULONG NumberOfStreams;
    ULONG SizeOfHwStreamInformation;
    ULONG NumDevPropArrayEntries;
    PKSPROPERTY_SET DevicePropertiesArray;
    ULONG NumDevEventArrayEntries;
    const void* DeviceEventsArray;
    PKSTOPOLOGY Topology;
    PHW_EVENT_ROUTINE DeviceEventRoutine;
    ULONG NumDevMethodArrayEntries;
    const void* DeviceMethodsArray;
};

// Variable-length: the header is followed directly by one HW_STREAM_INFORMATION per stream, so
// sizeof covers just a single stream. On a 32-bit build three streams take 40 + 3 * 80 = 280
// bytes, and StreamDescriptorSize has to account for all of them.
struct HW_STREAM_DESCRIPTOR {
    HW_STREAM_HEADER StreamHeader;
    HW_STREAM_INFORMATION StreamInfo;  // the first of NumberOfStreams entries
};
typedef HW_STREAM_DESCRIPTOR* PHW_STREAM_DESCRIPTOR;

struct PORT_CONFIGURATION_INFORMATION {
    ULONG SizeOfThisPacket;
    PVOID HwDeviceExtension;
    PDEVICE_OBJECT ClassDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    ULONG SystemIoBusNumber;
    ULONG AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    ULONG InterruptMode;
    ULONG DmaChannel;
    ULONG NumberOfAccessRanges;
    PVOID AccessRanges;
    ULONG StreamDescriptorSize;  // set by the minidriver at initialisation
    PIRP Irp;
    PVOID InterruptObject;
    PVOID DmaAdapterObject;
    PDEVICE_OBJECT RealPhysicalDeviceObject;
    ULONG Reserved[1];
};
typedef PORT_CONFIGURATION_INFORMATION* PPORT_CONFIGURATION_INFORMATION;

struct STREAM_PROPERTY_DESCRIPTOR {
    // Property->Id picks the property within the set that PropertySetID selects; both are needed
    // to identify a request.
    PKSPROPERTY Property;
    ULONG PropertySetID;  // index of the set in the table the request was matched against
    PVOID PropertyInfo;   // the caller's data buffer
    ULONG PropertyInputSize;
    ULONG PropertyOutputSize;
};
typedef STREAM_PROPERTY_DESCRIPTOR* PSTREAM_PROPERTY_DESCRIPTOR;

struct STREAM_DATA_INTERSECT_INFO {
    ULONG StreamNumber;
    PKSDATARANGE DataRange;
    PVOID DataFormatBuffer;
    ULONG SizeOfDataFormatBuffer;
};
typedef STREAM_DATA_INTERSECT_INFO* PSTREAM_DATA_INTERSECT_INFO;

// --------------------------------------------------------------- the SRB
struct HW_STREAM_REQUEST_BLOCK {
    ULONG SizeOfThisPacket;
    SRB_COMMAND Command;
    NTSTATUS Status;
    PHW_STREAM_OBJECT StreamObject;
    PVOID HwDeviceExtension;
    PVOID SRBExtension;
    union {
        PKSSTREAM_HEADER DataBufferArray;
        PHW_STREAM_DESCRIPTOR StreamBuffer;
        KSSTATE StreamState;
        PSTREAM_PROPERTY_DESCRIPTOR PropertyInfo;
        PKSDATAFORMAT OpenFormat;
        PPORT_CONFIGURATION_INFORMATION ConfigInfo;
        HANDLE MasterClockHandle;
        PSTREAM_DATA_INTERSECT_INFO IntersectInfo;
        PVOID MethodInfo;
        LONG FilterTypeIndex;
    } CommandData;
    ULONG NumberOfBuffers;
    ULONG TimeoutCounter;  // seconds left; the stream class counts it down
    ULONG TimeoutOriginal;
    PHW_STREAM_REQUEST_BLOCK NextSRB;
    PIRP Irp;
    ULONG Flags;
    PVOID HwInstanceExtension;
    // Both names share one ULONG. Storing 1024 in ActualBytesTransferred destroys a requested
    // length of 4096, so read the request first.
    union {
        ULONG NumberOfBytesToTransfer;
        ULONG ActualBytesTransferred;
    };
    PVOID ScatterGatherBuffer;
    ULONG NumberOfPhysicalPages;
    ULONG NumberOfScatterGatherElements;
    ULONG Reserved[1];
};

// -------------------------------------------------------------- clocks
enum TIME_FUNCTION { TIME_GET_STREAM_TIME = 0, TIME_READ_ONBOARD_CLOCK = 1, TIME_SET_ONBOARD_CLOCK = 2 };
struct _HW_DEVICE_EXTENSION;  // the minidriver's own record; never defined
// Function is the input to StreamClassQueryMasterClockSync; Time and SystemTime are its outputs.
struct HW_TIME_CONTEXT {
    _HW_DEVICE_EXTENSION* HwDeviceExtension;
    PHW_STREAM_OBJECT HwStreamObject;
    // The master clock query accepts TIME_GET_STREAM_TIME alone; another value is reported as a
    // violation and leaves Time at 0.
    TIME_FUNCTION Function;
    // Time since the clock was created, less time spent paused. With origin 1000, 200 already
    // paused and a current time of 1500, the result is 300; during a pause it stays frozen at the
    // moment the pause began.
    ULONGLONG Time;
    ULONGLONG SystemTime;
};
typedef HW_TIME_CONTEXT* PHW_TIME_CONTEXT;

// ------------------------------------------------------ calls from driver
enum STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE { ReadyForNextDeviceRequest = 0, DeviceRequestComplete = 1 };
enum STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE {
    ReadyForNextStreamDataRequest = 0,
    ReadyForNextStreamControlRequest = 1,
    StreamRequestComplete = 3
};

#if UINTPTR_MAX == 0xFFFFFFFFu
// These layouts hold for 32-bit pointers, hence the guard. The 60 bytes include padding after the
// BOOLEAN members, so reordering fields can change the size.
static_assert(sizeof(HW_INITIALIZATION_DATA) == 60);
static_assert(sizeof(HW_STREAM_INFORMATION) == 80);
#endif

NTSTATUS StreamClassRegisterAdapter(PVOID driverObject, PVOID registryPath, HW_INITIALIZATION_DATA* data);
VOID StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type, PVOID hwDeviceExtension,
                                   PHW_STREAM_REQUEST_BLOCK srb);
VOID StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE type, PHW_STREAM_OBJECT stream,
                                   PHW_STREAM_REQUEST_BLOCK srb);
// Returns no status. An unknown handle is reported and yields Time 0, which a newly created clock
// can also yield, so zero alone doesn't prove failure. Handles are looked up, not dereferenced, so
// one whose clock is gone is detected. A null context is reported and nothing is written.
VOID StreamClassQueryMasterClockSync(HANDLE masterClock, PHW_TIME_CONTEXT timeContext);
