// Stand-in for the kernel services the driver relies on: basic types and
// status codes, non-paged pool, IRQL and spin locks, dispatcher objects
// (events, semaphores, threads) and waits, timers and DPCs, system threads,
// IO work items, IRPs and device objects, registry and file calls.
//
// Written from what the driver needs; the layouts are our own, sized so that
// each build matches the sizes the driver's wire and table formats need on
// its target (x86 for the 32-bit build, x64 for the 64-bit one), and the
// objects the driver embeds in its own records take the platform's room
// (driver/adapter/platform_layouts.cpp checks both against the platform's
// headers).
// Every service checks the rules a driver must keep and reports a broken
// one as a violation (see standin.h). Services whose misuse is reported take
// a trailing defaulted source location so the report can say where.
#pragma once

// The image stages are pure functions over buffers, built with this defined.
#ifdef BAYERCAM_IMAGE_STAGE
#error "an image stage includes a platform header: the stages know nothing of the platform"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <source_location>

// ---------------------------------------------------------------- basic types
typedef void VOID;
typedef void* PVOID;
typedef int8_t CHAR;
typedef int8_t CCHAR;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef uint8_t BOOLEAN;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef ULONG* PULONG;
typedef LONG* PLONG;
// The target's wide character. Wider than a UTF-16 unit on Linux; counted
// strings give their lengths in bytes either way.
typedef wchar_t WCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
// 64-bit members are 8-byte aligned inside structures, as on the target's
// 32-bit ABI (plain i386 GCC would align them on 4).
typedef int64_t LONGLONG __attribute__((aligned(8)));
typedef uint64_t ULONGLONG __attribute__((aligned(8)));
typedef LONGLONG REFERENCE_TIME;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CCHAR KPROCESSOR_MODE;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
static_assert(sizeof(GUID) == 16);
inline bool IsEqualGUID(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

struct RECT {
    LONG left, top, right, bottom;
};
struct SIZE {
    LONG cx, cy;
};

// The target calls the driver's callbacks and exported routines with its
// own convention, which the driver's definitions name: stdcall on x86, the
// x64 convention (GCC's ms_abi) on x64. The Linux builds keep it too, so
// that the stand-in calls the Windows binaries' callbacks as the platform
// does, and a callback declared without it fails to compile.
#if defined(__i386__)
#define NTAPI __attribute__((stdcall))
#else
#define NTAPI __attribute__((ms_abi))
#endif

// -------------------------------------------------------------- status codes
typedef LONG NTSTATUS;
constexpr bool NT_SUCCESS(NTSTATUS s)
{
    return s >= 0;
}

constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = (NTSTATUS)0xC0000016;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = (NTSTATUS)0x80000005;
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = (NTSTATUS)0x8000001A;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = (NTSTATUS)0xC0000001;
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = (NTSTATUS)0xC0000002;
constexpr NTSTATUS STATUS_INVALID_HANDLE = (NTSTATUS)0xC0000008;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = (NTSTATUS)0xC000000D;
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = (NTSTATUS)0xC000000E;
constexpr NTSTATUS STATUS_END_OF_FILE = (NTSTATUS)0xC0000011;
constexpr NTSTATUS STATUS_ACCESS_DENIED = (NTSTATUS)0xC0000022;
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = (NTSTATUS)0xC0000023;
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = (NTSTATUS)0xC0000024;
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = (NTSTATUS)0xC0000033;
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = (NTSTATUS)0xC0000034;
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = (NTSTATUS)0xC000003A;
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = (NTSTATUS)0xC000009A;
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = (NTSTATUS)0xC000009D;
constexpr NTSTATUS STATUS_IO_TIMEOUT = (NTSTATUS)0xC00000B5;
constexpr NTSTATUS STATUS_NOT_SUPPORTED = (NTSTATUS)0xC00000BB;
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = (NTSTATUS)0xC0000185;
constexpr NTSTATUS STATUS_NO_MATCH = (NTSTATUS)0xC0000272;
constexpr NTSTATUS STATUS_NO_DATA_DETECTED = (NTSTATUS)0x80000022;
constexpr NTSTATUS STATUS_CANCELLED = (NTSTATUS)0xC0000120;
constexpr NTSTATUS STATUS_DEVICE_BUSY = (NTSTATUS)0x80000011;
constexpr NTSTATUS STATUS_DATA_ERROR = (NTSTATUS)0xC000003E;
constexpr NTSTATUS STATUS_FILE_CORRUPT_ERROR = (NTSTATUS)0xC0000102;
constexpr NTSTATUS STATUS_ILLEGAL_FLOAT_CONTEXT = (NTSTATUS)0xC000014A;

// ------------------------------------------------------------------- IRQL
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql, std::source_location site = std::source_location::current());
VOID KeLowerIrql(KIRQL newIrql, std::source_location site = std::source_location::current());

// ------------------------------------------------------------------- pool
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// Allocation sites are recorded so that a leak or an injected failure can
// name where it happened.
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes, std::source_location site = std::source_location::current());
// The same with a tag (four characters, first in the lowest byte) that leak
// reports name.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag,
                            std::source_location site = std::source_location::current());
VOID ExFreePool(PVOID p, std::source_location site = std::source_location::current());

inline VOID RtlZeroMemory(PVOID d, SIZE_T n)
{
    std::memset(d, 0, n);
}
inline VOID RtlCopyMemory(PVOID d, const void* s, SIZE_T n)
{
    std::memcpy(d, s, n);
}
inline VOID RtlFillMemory(PVOID d, SIZE_T n, UCHAR v)
{
    std::memset(d, v, n);
}

// ---------------------------------------------------------- floating point
// On the 32-bit target, kernel code that uses the x87, MMX or SSE registers
// must do so between these two calls, or it corrupts the state of the thread
// it interrupted. At IRQL <= DISPATCH_LEVEL; each state is restored by the
// thread that saved it, innermost first, with no wait in between. The
// stand-in reports a broken rule, a driver routine that returns with a state
// still saved, and driver code entering the floating point translation
// units (those built for the checks) without a saved state.
struct KFLOATING_SAVE {
    ULONG Magic;  // set while saved
    ULONG Owner;  // the saving thread
    ULONG Reserved[6];  // to the x86 platform's size (x64 code saves nothing: its binary never passes one)
};
typedef KFLOATING_SAVE* PKFLOATING_SAVE;
NTSTATUS KeSaveFloatingPointState(PKFLOATING_SAVE save, std::source_location site = std::source_location::current());
NTSTATUS KeRestoreFloatingPointState(PKFLOATING_SAVE save, std::source_location site = std::source_location::current());

// The processor's instruction sets. Driver code built for one the processor
// lacks dies of an invalid opcode: the stand-in reports driver code entering
// the floating point translation units on a processor without SSE2.
constexpr ULONG PF_XMMI_INSTRUCTIONS_AVAILABLE = 6;     // SSE
constexpr ULONG PF_XMMI64_INSTRUCTIONS_AVAILABLE = 10;  // SSE2
BOOLEAN ExIsProcessorFeaturePresent(ULONG processorFeature);

// ------------------------------------------------------------- interlocked
// Plain LONGs changed with sequentially consistent atomic operations.
inline LONG InterlockedIncrement(volatile LONG* p)
{
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* p)
{
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* p, LONG v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Reads and writes of shared words that other contexts change without a lock.
inline LONG ReadNoFence(const volatile LONG* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
inline VOID WriteNoFence(volatile LONG* p, LONG v)
{
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// -------------------------------------------------------------- spin locks
// A spin lock raises to DISPATCH_LEVEL while held. The stand-in keeps the
// owner so that a wait while holding it, a release by another thread or at
// the wrong level, and lock-order cycles are reported.
struct KSPIN_LOCK {
    ULONG_PTR State;  // opaque to the driver
};
typedef KSPIN_LOCK* PKSPIN_LOCK;
VOID KeInitializeSpinLock(PKSPIN_LOCK lock);
VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql, std::source_location site = std::source_location::current());
VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql, std::source_location site = std::source_location::current());

// ------------------------------------------------------ dispatcher objects
// Every waitable object starts with this header.
enum DISPATCHER_TYPE : UCHAR { DispatcherEvent = 1, DispatcherSemaphore = 2, DispatcherThread = 3 };
struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR EventType;  // EVENT_TYPE for events
    UCHAR Reserved[2];
    LONG SignalState;
    LONG Limit;   // semaphores
    ULONG Magic;  // set at initialisation: waiting on an uninitialised object is reported
#if UINTPTR_MAX > 0xFFFFFFFFu
    PVOID Reserved64;  // to the x64 platform's size (its wait list head is two pointers)
#endif
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
struct KEVENT {
    DISPATCHER_HEADER Header;
};
typedef KEVENT* PKEVENT;
struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Reserved;  // the platform's Limit: the stand-in keeps it in the header
};
typedef KSEMAPHORE* PKSEMAPHORE;

enum KWAIT_REASON { Executive = 0, Suspended = 5 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr LONG IO_NO_INCREMENT = 0;

VOID KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait,
                std::source_location site = std::source_location::current());
VOID KeClearEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);
VOID KeInitializeSemaphore(PKSEMAPHORE sem, LONG count, LONG limit);
// Raises the count by adjustment; returns the previous count. Going past the
// limit is reported and leaves the count unchanged.
LONG KeReleaseSemaphore(PKSEMAPHORE sem, LONG increment, LONG adjustment, BOOLEAN wait,
                        std::source_location site = std::source_location::current());

// Waits are allowed below DISPATCH_LEVEL only, and never while a spin lock
// is held (a zero timeout, a poll, is allowed at DISPATCH_LEVEL). A null
// timeout waits forever; a negative one is relative, in 100 ns; a positive one
// is absolute on the stand-in clock. With the manual clock a wait that is not
// satisfied at once times out at once (time passes only through AdvanceClock).
// Returns STATUS_WAIT_0 + index of the object that satisfied a WaitAny.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout, std::source_location site = std::source_location::current());
constexpr ULONG THREAD_WAIT_OBJECTS = 3;  // more objects need a waitBlockArray
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout, PVOID waitBlockArray,
                                  std::source_location site = std::source_location::current());
// Relative (negative) intervals in 100 ns units. With the manual clock it
// returns at once.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval,
                                std::source_location site = std::source_location::current());

// ----------------------------------------------------------- timers, DPCs
struct KDPC;
typedef VOID(NTAPI* PKDEFERRED_ROUTINE)(KDPC* dpc, PVOID context, PVOID arg1, PVOID arg2);
struct KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    ULONG Magic;
    PVOID Reserved[5];  // to the platform's size
};
typedef KDPC* PKDPC;
struct KTIMER {
    ULONG Magic;
    BOOLEAN Inserted;  // maintained by the stand-in
    LONGLONG DueTime;  // absolute, on the stand-in clock
    PKDPC Dpc;
    PVOID Reserved[sizeof(PVOID) == 4 ? 4 : 5];  // to the platform's size
};
typedef KTIMER* PKTIMER;

VOID KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
VOID KeInitializeTimer(PKTIMER timer);
// Negative due times are relative (100 ns units). Returns TRUE when the timer
// was already set (it is then re-set). The DPC runs at DISPATCH_LEVEL; DPCs
// never run concurrently with each other.
// Positive due times are absolute on the stand-in clock.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc,
                   std::source_location site = std::source_location::current());
BOOLEAN KeCancelTimer(PKTIMER timer);
// Returns once every DPC queued or running when it was called has returned.
// PASSIVE_LEVEL only.
VOID KeFlushQueuedDpcs(std::source_location site = std::source_location::current());

// ----------------------------------------------------------- system threads
// Handles are made in the handle table of the caller's process. A driver
// routine that runs in an application's thread (a request the stream class
// passes on in the caller's context) must ask for a kernel handle
// (OBJ_KERNEL_HANDLE), or the application could close or replace it; the
// stand-in reports a handle made there without it.
typedef VOID(NTAPI* PKSTART_ROUTINE)(PVOID context);
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;
struct OBJECT_ATTRIBUTES;
struct CLIENT_ID;
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, HANDLE process,
                              CLIENT_ID* clientId, PKSTART_ROUTINE start, PVOID context,
                              std::source_location site = std::source_location::current());
// Ends the calling system thread: unwinds its stack (destructors run) back to
// the stand-in's thread start. Only for threads made by PsCreateSystemThread.
[[noreturn]] VOID PsTerminateSystemThread(NTSTATUS status);
// Thread objects are waitable; they are signalled when the thread has ended.
// A reference names the type of object it expects, so that a handle to
// anything else fails (STATUS_OBJECT_TYPE_MISMATCH); one without a type is
// reported.
struct OBJECT_TYPE;
typedef OBJECT_TYPE* POBJECT_TYPE;
extern POBJECT_TYPE* PsThreadType;
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE objectType, KPROCESSOR_MODE mode,
                                   PVOID* object, PVOID handleInformation);
VOID ObDereferenceObject(PVOID object, std::source_location site = std::source_location::current());
// Closes a handle of any kind (thread, registry key, file).
NTSTATUS ZwClose(HANDLE handle, std::source_location site = std::source_location::current());

// ----------------------------------------------------------- IRPs, devices
struct IRP;
struct DEVICE_OBJECT;
typedef IRP* PIRP;
typedef DEVICE_OBJECT* PDEVICE_OBJECT;

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};
typedef IO_STATUS_BLOCK* PIO_STATUS_BLOCK;

typedef NTSTATUS(NTAPI* PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT device, PIRP irp, PVOID context);

constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // The device-control fields are pointer aligned so that Argument3 is the
    // IoControlCode on every build, as on the 32-bit target.
    union {
        struct {
            alignas(PVOID) ULONG OutputBufferLength;
            alignas(PVOID) ULONG InputBufferLength;
            alignas(PVOID) ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PVOID FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
typedef IO_STACK_LOCATION* PIO_STACK_LOCATION;

// Stack locations are used from the last one down: the caller fills the next
// location, IofCallDriver moves to it for the callee.
// IRPs, device and driver objects have the platform's field order, so that
// in the 32-bit build the fields the Windows binary reads and writes
// directly (its inline stack location calls among them) lie at the
// platform's offsets; the fields the driver never touches are placeholders.
struct IRP {
    USHORT Type;
    USHORT Size;
    PVOID MdlAddress;
    ULONG Flags;
    PVOID AssociatedIrp;
    PVOID ThreadListEntry[2];
    IO_STATUS_BLOCK IoStatus;
    CCHAR RequestorMode;
    BOOLEAN PendingReturned;
    CCHAR StackCount;
    CCHAR CurrentLocation;  // StackCount + 1 for an IRP nobody has been called with
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    BOOLEAN BuiltForCaller;     // freed by the stand-in at completion
    PIO_STATUS_BLOCK UserIosb;  // IoBuildDeviceIoControlRequest: filled at completion
    PKEVENT UserEvent;          // IoBuildDeviceIoControlRequest: signalled at completion
    PVOID Overlay[2];
    PVOID CancelRoutine;
    PVOID UserBuffer;  // IoBuildDeviceIoControlRequest: the output buffer
    struct {
        struct {
            PVOID DriverContext[4];
            PVOID Thread;
            PVOID AuxiliaryBuffer;
            PVOID ListEntry[2];
            PIO_STACK_LOCATION CurrentStackLocation;  // &Stack[CurrentLocation - 1], kept by the stand-in
            PVOID OriginalFileObject;
        } Overlay;
    } Tail;
    ULONG Magic;
    PIO_STACK_LOCATION Stack;  // StackCount entries
};

typedef NTSTATUS(NTAPI* PDRIVER_DISPATCH)(PDEVICE_OBJECT device, PIRP irp);

struct DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PVOID DriverExtension;
    struct {
        USHORT Length, MaximumLength;
        PVOID Buffer;
    } DriverName;
    PVOID HardwareDatabase;
    PVOID FastIoDispatch;
    PVOID DriverInit;
    PVOID DriverStartIo;
    PVOID DriverUnload;
    PDRIVER_DISPATCH MajorFunction[0x1C];
};
typedef DRIVER_OBJECT* PDRIVER_OBJECT;

struct DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CCHAR StackSize;
};

struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
};
typedef UNICODE_STRING* PUNICODE_STRING;
VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp)
{
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp)
{
    return irp->Tail.Overlay.CurrentStackLocation;
}
VOID IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess, BOOLEAN onError,
                            BOOLEAN onCancel);

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota, std::source_location site = std::source_location::current());
VOID IoFreeIrp(PIRP irp, std::source_location site = std::source_location::current());
// Makes an IRP from IoAllocateIrp that came back to its owner new again, as
// before its first send: status set, stack locations cleared, the current
// location at the top, no pending or cancel mark left. Sending such an IRP
// again without it is reported.
VOID IoReuseIrp(PIRP irp, NTSTATUS status, std::source_location site = std::source_location::current());
// Builds a device-control IRP (one stack location more than the device's
// StackSize) that the stand-in frees at completion, after it has copied the
// status into *ioStatus and signalled event. The next stack location holds the
// major function, control code and buffer lengths, Type3InputBuffer the input
// buffer; UserBuffer is the output buffer.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer, ULONG inputLength,
                                   PVOID outputBuffer, ULONG outputLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatus,
                                   std::source_location site = std::source_location::current());
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp, std::source_location site = std::source_location::current());
// Called by the owner of the IRP's current stack location (the bus): runs the
// completion routines upward at the caller's IRQL, honouring
// STATUS_MORE_PROCESSING_REQUIRED (the walk stops and the IRP is its owner's
// again). A routine runs when its Control flag matches: success, error, or
// cancel (STATUS_CANCELLED or Cancel set). An IRP from IoAllocateIrp must be
// taken back that way by its owner's routine; reaching the top with one is
// reported, as is completing an IRP twice or after it was freed.
VOID IoCompleteRequest(PIRP irp, CCHAR priorityBoost, std::source_location site = std::source_location::current());
inline VOID IoMarkIrpPending(PIRP irp)
{
    irp->PendingReturned = TRUE;
}
constexpr CCHAR IO_NO_INCREMENT_BOOST = 0;

// ----------------------------------------------------------- IO work items
// A queued item holds a reference on its device object until its routine
// has returned; only a reference on a device object of the driver keeps the
// driver loaded under the routine. The stand-in reports a stop or an unload
// that completes while an item holding a device object of another driver
// (the bus's physical device object, say) is queued or running.
struct IO_WORKITEM;
typedef IO_WORKITEM* PIO_WORKITEM;
typedef VOID(NTAPI* PIO_WORKITEM_ROUTINE)(PDEVICE_OBJECT device, PVOID context);
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device, std::source_location site = std::source_location::current());
// The routine runs at PASSIVE_LEVEL on a system worker thread.
// The routine may free its own work item.
VOID IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue, PVOID context,
                     std::source_location site = std::source_location::current());
VOID IoFreeWorkItem(PIO_WORKITEM item, std::source_location site = std::source_location::current());

// ------------------------------------------------------------ error log
// What a driver writes to the system event log when it detects a fault of
// its own; the verifier reports every entry.
constexpr NTSTATUS IO_ERR_CONFIGURATION_ERROR = (NTSTATUS)0xC0040003;
constexpr NTSTATUS IO_ERR_TIMEOUT = (NTSTATUS)0xC0040009;
constexpr NTSTATUS IO_ERR_INTERNAL_ERROR = (NTSTATUS)0xC004000C;
struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
};
typedef IO_ERROR_LOG_PACKET* PIO_ERROR_LOG_PACKET;
// ioObject is a device or driver object; entrySize includes the packet. The
// entry comes back zeroed, or null when none is free.
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize,
                              std::source_location site = std::source_location::current());
// Queues the entry for the log and gives it back to the system.
VOID IoWriteErrorLogEntry(PVOID entry, std::source_location site = std::source_location::current());

// ----------------------------------------------------- object attributes
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;
struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
typedef OBJECT_ATTRIBUTES* POBJECT_ATTRIBUTES;
inline VOID InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID security)
{
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->ObjectName = name;
    p->Attributes = attributes;
    p->SecurityDescriptor = security;
    p->SecurityQualityOfService = nullptr;
}

// ---------------------------------------------------------------- registry
constexpr ACCESS_MASK KEY_READ = 0x00020019;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;
constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2
};
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];  // DataLength bytes
};
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                   std::source_location site = std::source_location::current());
NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG titleIndex,
                     PUNICODE_STRING keyClass, ULONG createOptions, PULONG disposition,
                     std::source_location site = std::source_location::current());
// STATUS_OBJECT_NAME_NOT_FOUND for a missing value; STATUS_BUFFER_OVERFLOW or
// STATUS_BUFFER_TOO_SMALL (with *resultLength the size needed) when it does not fit.
NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID information, ULONG length, PULONG resultLength,
                         std::source_location site = std::source_location::current());
NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data, ULONG dataSize,
                       std::source_location site = std::source_location::current());

// ------------------------------------------------------------------- files
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x00000002;
constexpr ACCESS_MASK FILE_READ_DATA = 0x00000001;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr ULONG FILE_OPEN = 0x00000001;
constexpr ULONG FILE_OVERWRITE_IF = 0x00000005;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

NTSTATUS ZwCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                      PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength,
                      std::source_location site = std::source_location::current());
// A null byteOffset reads or writes at the current file position.
NTSTATUS ZwReadFile(HANDLE file, HANDLE event, PVOID apcRoutine, PVOID apcContext, PIO_STATUS_BLOCK ioStatus,
                    PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key,
                    std::source_location site = std::source_location::current());
NTSTATUS ZwWriteFile(HANDLE file, HANDLE event, PVOID apcRoutine, PVOID apcContext, PIO_STATUS_BLOCK ioStatus,
                     PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key,
                     std::source_location site = std::source_location::current());
