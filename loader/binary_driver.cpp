#include "loader/binary_driver.h"

#include <strings.h>

#include <csetjmp>
#include <cstring>
#include <map>
#include <mutex>

#include "loader/binary_strings.h"
#include "platform/stream_class.h"
#include "platform/usb.h"

namespace loader {
namespace {

// Not owned: the BinaryDriver holds the image, and its destructor clears this pointer. Null means
// that no image is loaded, which Load also uses to refuse a second one.
const PeImage* g_image = nullptr;  // the loaded image, for the sites

// libstdc++'s std::source_location is one pointer to a record of this shape;
// the stand-in's services keep and print sites through it.
struct SiteRecord {
    // The order and types of the fields have to match what libstdc++ reads through its pointer, so
    // none can be moved or added in front.
    const char* file;
    const char* function;
    // Holds the offset of the return address from the image base, as a binary has no source lines:
    // line() gives 4660 for a call returning to base + 0x1234.
    unsigned line;
    unsigned column;
};
// BinarySite overwrites a whole source_location with one pointer, so a library with a larger or
// smaller one must not compile. Only the size is checked here, not the fields behind the pointer.
static_assert(sizeof(std::source_location) == sizeof(const SiteRecord*));

}  // namespace

// Gives the call site for a return address in the binary. The first call for an address looks up
// its function and stores a record; later calls return the same record, so equal addresses give
// equal pointers.
std::source_location BinarySite(const void* returnAddress)
{
    // Kept for the process's life: the stand-in keys allocation sites by
    // these pointers, and blocks may outlive an image.
    static std::mutex* const mutex = new std::mutex;
    // Handing out the address of a record needs a container whose elements stay where they are
    // when others are added; std::map does that, a vector would not. Being on the heap and never
    // deleted, it also outlasts the static destructors at exit.
    static auto* const records = new std::map<const void*, SiteRecord>;
    // Owns the text behind SiteRecord::function, which is a bare pointer. Sites in the same
    // function share one string.
    static auto* const names = new std::map<std::string, std::string>;
    // Threads of the binary can arrive here at the same time, and both maps are changed below.
    std::lock_guard<std::mutex> lock(*mutex);
    auto [at, added] = records->try_emplace(returnAddress);
    if (added) {
        std::string name = "?";
        unsigned rva = 0;
        // An address outside the image, or any address while none is loaded, keeps the name "?"
        // and offset 0.
        if (g_image != nullptr && g_image->Contains(returnAddress)) {
            rva = unsigned(static_cast<const uint8_t*>(returnAddress) - g_image->Base());
            // An address in the image without a known function keeps "?" but still has its offset,
            // so the place can be found.
            if (const FunctionSymbol* f = g_image->FunctionAt(returnAddress)) name = f->name;
        }
        const char* function = names->try_emplace(name, name).first->second.c_str();
        at->second = SiteRecord{"bayercam.sys", function, rva, 0};
    }
    std::source_location site;
    const SiteRecord* record = &at->second;
    // Replaces the object's only content, its record pointer. The public interface offers no way
    // to build a source_location from chosen values.
    std::memcpy(static_cast<void*>(&site), &record, sizeof(record));
    return site;
}

namespace {

// Every routine the binary calls comes in through one of these, named by the
// convention the x86 binary calls it with. x86 Windows code keeps the stack
// 4-byte aligned, ours expects 16. x64 has one convention for all of them
// (the platform's, GCC's ms_abi) and a 16-byte aligned stack.
#if defined(__i386__)
#define IMPORT_STDCALL extern "C" __attribute__((stdcall, force_align_arg_pointer))
// fastcall takes the first two arguments in ECX and EDX. Declared as stdcall, such a routine would
// read them from the stack and pop words that the caller never pushed.
#define IMPORT_FASTCALL extern "C" __attribute__((fastcall, force_align_arg_pointer))
// With cdecl the caller pops the arguments, which variadic routines and the C library functions
// need.
#define IMPORT_CDECL extern "C" __attribute__((cdecl, force_align_arg_pointer))
#else
#define IMPORT_STDCALL extern "C" __attribute__((ms_abi))
// On x64 the three names mean the same, so a wrapper keeps its x86 marking and needs no second
// version.
#define IMPORT_FASTCALL IMPORT_STDCALL
#define IMPORT_CDECL IMPORT_STDCALL
#endif
// Has to be a macro: it must expand inside the wrapper itself, where return address 0 lies in the
// binary. In a helper function it would lie in the wrapper.
#define CALLER BinarySite(__builtin_return_address(0))

// ------------------------------------------------------------ spin locks
// x86: the fastcall pair of HAL.dll. x64: the kernel's pair.
IMPORT_FASTCALL KIRQL Import_KfAcquireSpinLock(PKSPIN_LOCK lock)
{
    // The binary expects the previous IRQL as the return value, while the service stores it
    // through a pointer. The caller hands it back on release.
    KIRQL old;
    KeAcquireSpinLock(lock, &old, CALLER);
    return old;
}
IMPORT_FASTCALL VOID Import_KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql)
{
    KeReleaseSpinLock(lock, newIrql, CALLER);
}
#if !defined(__i386__)
IMPORT_STDCALL KIRQL Import_KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock)
{
    // Same adaptation as the fastcall version, under the name that x64 code imports.
    KIRQL old;
    KeAcquireSpinLock(lock, &old, CALLER);
    return old;
}
IMPORT_STDCALL VOID Import_KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql)
{
    KeReleaseSpinLock(lock, newIrql, CALLER);
}
#endif

// ------------------------------------------------------------- pool, memory
IMPORT_STDCALL PVOID Import_ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag)
{
    // The site stands for the place in the binary that asked for the block, so allocations made at
    // different places stay distinguishable.
    return ExAllocatePoolWithTag(type, bytes, tag, CALLER);
}
IMPORT_STDCALL VOID Import_ExFreePool(PVOID p)
{
    ExFreePool(p, CALLER);
}
IMPORT_STDCALL BOOLEAN Import_ExIsProcessorFeaturePresent(ULONG feature)
{
    return ExIsProcessorFeaturePresent(feature);
}
IMPORT_CDECL void* Import_memcpy(void* d, const void* s, size_t n)
{
    // Plain C library call with no site to pass, so a bad pointer shows up as a fault here rather
    // than as a report.
    return std::memcpy(d, s, n);
}
IMPORT_CDECL void* Import_memset(void* d, int v, size_t n)
{
    return std::memset(d, v, n);
}

// ------------------------------------------------------------- error log
IMPORT_STDCALL PVOID Import_IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize)
{
    return IoAllocateErrorLogEntry(ioObject, entrySize, CALLER);
}
IMPORT_STDCALL VOID Import_IoWriteErrorLogEntry(PVOID entry)
{
    IoWriteErrorLogEntry(entry, CALLER);
}

// ------------------------------------------------------------------ IRPs
IMPORT_STDCALL PIRP Import_IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota)
{
    return IoAllocateIrp(stackSize, chargeQuota, CALLER);
}
IMPORT_STDCALL VOID Import_IoFreeIrp(PIRP irp)
{
    IoFreeIrp(irp, CALLER);
}
IMPORT_STDCALL PIRP Import_IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID in, ULONG inLength,
                                                         PVOID out, ULONG outLength, BOOLEAN internal, PKEVENT event,
                                                         PIO_STATUS_BLOCK ioStatus)
{
    // event and ioStatus stay the binary's own objects and are written when the request completes,
    // so they have to live until then.
    return IoBuildDeviceIoControlRequest(code, device, in, inLength, out, outLength, internal, event, ioStatus, CALLER);
}
IMPORT_STDCALL VOID Import_IoReuseIrp(PIRP irp, NTSTATUS status)
{
    IoReuseIrp(irp, status, CALLER);
}
IMPORT_FASTCALL NTSTATUS Import_IofCallDriver(PDEVICE_OBJECT device, PIRP irp)
{
    // The platform's IoCallDriver is a macro or inline over this routine, which is why the import
    // carries the "f" name.
    return IofCallDriver(device, irp, CALLER);
}

// ------------------------------------------------------------ work items
IMPORT_STDCALL PIO_WORKITEM Import_IoAllocateWorkItem(PDEVICE_OBJECT device)
{
    return IoAllocateWorkItem(device, CALLER);
}
IMPORT_STDCALL VOID Import_IoFreeWorkItem(PIO_WORKITEM item)
{
    IoFreeWorkItem(item, CALLER);
}
IMPORT_STDCALL VOID Import_IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue,
                                           PVOID context)
{
    // routine is code in the binary and is passed on unwrapped, so its pointer type has to carry
    // the platform's calling convention. The same goes for the DPC routine below.
    IoQueueWorkItem(item, routine, queue, context, CALLER);
}

// ------------------------------------------------------- timers and DPCs
IMPORT_STDCALL VOID Import_KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context)
{
    KeInitializeDpc(dpc, routine, context);
}
IMPORT_STDCALL VOID Import_KeInitializeTimer(PKTIMER timer)
{
    KeInitializeTimer(timer);
}
#if defined(__i386__)
// LARGE_INTEGER by value: two stack words on x86.
IMPORT_STDCALL BOOLEAN Import_KeSetTimer(PKTIMER timer, ULONG dueLow, LONG dueHigh, PKDPC dpc)
{
    LARGE_INTEGER due;
    // Joins the two words in unsigned arithmetic. A due time of -10000000, one second from now,
    // arrives as dueHigh = -1 and dueLow = 0xFF676980 and becomes 0xFFFFFFFFFF676980 again. The
    // four parameters make up the 16 bytes that the stdcall callee must pop.
    due.QuadPart = LONGLONG((uint64_t(uint32_t(dueHigh)) << 32) | dueLow);
    return KeSetTimer(timer, due, dpc, CALLER);
}
#else
// One register on x64, as ms_abi passes an eight-byte union.
IMPORT_STDCALL BOOLEAN Import_KeSetTimer(PKTIMER timer, LARGE_INTEGER due, PKDPC dpc)
{
    return KeSetTimer(timer, due, dpc, CALLER);
}
#endif
IMPORT_STDCALL BOOLEAN Import_KeCancelTimer(PKTIMER timer)
{
    return KeCancelTimer(timer);
}
IMPORT_STDCALL VOID Import_KeFlushQueuedDpcs()
{
    KeFlushQueuedDpcs(CALLER);
}

// ---------------------------------------------------- dispatcher objects
IMPORT_STDCALL VOID Import_KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    KeInitializeEvent(event, type, state);
}
IMPORT_STDCALL LONG Import_KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait)
{
    return KeSetEvent(event, increment, wait, CALLER);
}
IMPORT_STDCALL VOID Import_KeClearEvent(PKEVENT event)
{
    KeClearEvent(event);
}
IMPORT_STDCALL VOID Import_KeInitializeSemaphore(PKSEMAPHORE sem, LONG count, LONG limit)
{
    KeInitializeSemaphore(sem, count, limit);
}
IMPORT_STDCALL LONG Import_KeReleaseSemaphore(PKSEMAPHORE sem, LONG increment, LONG adjustment, BOOLEAN wait)
{
    return KeReleaseSemaphore(sem, increment, adjustment, wait, CALLER);
}
IMPORT_STDCALL NTSTATUS Import_KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                                     BOOLEAN alertable, PLARGE_INTEGER timeout)
{
    return KeWaitForSingleObject(object, reason, mode, alertable, timeout, CALLER);
}
IMPORT_STDCALL NTSTATUS Import_KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType,
                                                        KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                                        PLARGE_INTEGER timeout, PVOID waitBlockArray)
{
    return KeWaitForMultipleObjects(count, objects, waitType, reason, mode, alertable, timeout, waitBlockArray, CALLER);
}
IMPORT_STDCALL NTSTATUS Import_KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval)
{
    return KeDelayExecutionThread(mode, alertable, interval, CALLER);
}

// -------------------------------------------------------- floating point
IMPORT_STDCALL NTSTATUS Import_KeSaveFloatingPointState(PKFLOATING_SAVE save)
{
    return KeSaveFloatingPointState(save, CALLER);
}
IMPORT_STDCALL NTSTATUS Import_KeRestoreFloatingPointState(PKFLOATING_SAVE save)
{
    return KeRestoreFloatingPointState(save, CALLER);
}

// ------------------------------------------------------- system threads
// The stand-in ends a thread by unwinding its stack, which the binary's
// frames (no unwind tables) cannot take part in. A thread of the binary
// starts here instead: PsTerminateSystemThread jumps back to this frame
// (the binary's frames hold nothing to release), and the stand-in's own
// PsTerminateSystemThread ends it from here, with its checks.
struct ThreadStart {
    PKSTART_ROUTINE start;
    PVOID context;
};
// Points to the jump buffer in this thread's BinaryThread frame, and is set only while the
// binary's routine runs. Null on every other thread.
thread_local std::jmp_buf* t_threadExit = nullptr;
// Carries the exit status over the jump, as setjmp returns just the int given to longjmp.
// Thread-local, so threads ending together do not mix their statuses.
thread_local NTSTATUS t_exitStatus = STATUS_SUCCESS;

// The record lives as long as the thread: the stand-in knows the thread by
// it (its context), and checks that no pool block freed meanwhile holds a
// running thread's context. Freed at the start, its memory could come back
// as a block of the binary's, whose release the stand-in would then report.
VOID NTAPI BinaryThread(PVOID context)
{
    // Set before setjmp and const, so its value is still defined after the jump. A local changed
    // between setjmp and longjmp would not be, unless volatile.
    ThreadStart* const record = static_cast<ThreadStart*>(context);
    std::jmp_buf exit;
    // Returns 0 on the direct call and 1 when Import_PsTerminateSystemThread jumps back, which
    // leads past this block.
    if (setjmp(exit) == 0) {
        // Published only after setjmp has filled the buffer, as a jump through an unfilled one is
        // undefined.
        t_threadExit = &exit;
        record->start(record->context);
        // The routine returned without terminating itself. The buffer goes away with this frame,
        // so the pointer must not outlast it.
        t_threadExit = nullptr;
        delete record;
        return;
    }
    // Cleared and freed before the last call, because that call ends the thread and nothing after
    // it would run.
    t_threadExit = nullptr;
    delete record;
    PsTerminateSystemThread(t_exitStatus);
}

IMPORT_STDCALL NTSTATUS Import_PsCreateSystemThread(PHANDLE handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                                                    HANDLE process, CLIENT_ID* clientId, PKSTART_ROUTINE start,
                                                    PVOID context)
{
    // On success the new thread owns the record and deletes it in BinaryThread. It may already
    // have ended when the create call returns, so the record must not be touched here afterwards.
    auto* record = new ThreadStart{start, context};
    const NTSTATUS status =
        PsCreateSystemThread(handle, access, attributes, process, clientId, BinaryThread, record, CALLER);
    // No thread started, so BinaryThread will never free the record.
    if (!NT_SUCCESS(status)) delete record;
    return status;
}
IMPORT_STDCALL VOID Import_PsTerminateSystemThread(NTSTATUS status)
{
    // The code below relies on this call not returning when the pointer is null, as it would then
    // jump through a null buffer.
    if (t_threadExit == nullptr) PsTerminateSystemThread(status);  // not a thread of the binary: reported there
    t_exitStatus = status;
    // Drops the binary's frames and this one without running destructors, so this wrapper must not
    // gain locals that need one.
    std::longjmp(*t_threadExit, 1);
}
IMPORT_STDCALL NTSTATUS Import_ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE objectType,
                                                         KPROCESSOR_MODE mode, PVOID* object, PVOID information)
{
    return ObReferenceObjectByHandle(handle, access, objectType, mode, object, information);
}
IMPORT_FASTCALL LONG Import_ObfDereferenceObject(PVOID object)
{
    ObDereferenceObject(object, CALLER);
    // The platform's routine returns the remaining reference count; this one gives 0 whatever is
    // left, so the value says nothing about the object's lifetime.
    return 0;
}
IMPORT_STDCALL NTSTATUS Import_ZwClose(HANDLE handle)
{
    return ZwClose(handle, CALLER);
}

// ------------------------------------------------- registry and files
// The binary's strings are UTF-16; the stand-in's are wchar_t.
IMPORT_STDCALL VOID Import_RtlInitUnicodeString(BinaryUnicodeString* destination, const char16_t* source)
{
    // Fills the string in the binary's own layout, with 2-byte characters. Conversion to wchar_t,
    // 4 bytes wide here, waits until a service needs the text.
    InitBinaryString(destination, source);
}
IMPORT_STDCALL NTSTATUS Import_ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes)
{
    // The converted copy is a local that has to stay alive until the service returns. The other
    // wrappers taking names or attributes follow the same pattern.
    WideAttributes wide(attributes);
    return ZwOpenKey(key, access, wide.Get(), CALLER);
}
IMPORT_STDCALL NTSTATUS Import_ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                           ULONG titleIndex, BinaryUnicodeString* keyClass, ULONG options,
                                           PULONG disposition)
{
    WideAttributes wide(attributes);
    // The class string is converted separately, as it is a parameter of its own and not part of
    // the attributes.
    WideString wideClass(keyClass);
    return ZwCreateKey(key, access, wide.Get(), titleIndex, wideClass.Get(), options, disposition, CALLER);
}
IMPORT_STDCALL NTSTATUS Import_ZwQueryValueKey(HANDLE key, BinaryUnicodeString* name,
                                               KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information, ULONG length,
                                               PULONG resultLength)
{
    WideString wide(name);
    // Only the name is converted. The value's bytes go straight into the binary's buffer, and
    // length and resultLength count bytes of it.
    return ZwQueryValueKey(key, wide.Get(), infoClass, information, length, resultLength, CALLER);
}
IMPORT_STDCALL NTSTATUS Import_ZwSetValueKey(HANDLE key, BinaryUnicodeString* name, ULONG titleIndex, ULONG type,
                                             PVOID data, ULONG dataSize)
{
    WideString wide(name);
    // data passes through as raw bytes, so a text value reaches the service in the 2-byte
    // characters that the binary wrote.
    return ZwSetValueKey(key, wide.Get(), titleIndex, type, data, dataSize, CALLER);
}
IMPORT_STDCALL NTSTATUS Import_ZwCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                            PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize,
                                            ULONG fileAttributes, ULONG shareAccess, ULONG disposition, ULONG options,
                                            PVOID eaBuffer, ULONG eaLength)
{
    WideAttributes wide(attributes);
    return ZwCreateFile(file, access, wide.Get(), ioStatus, allocationSize, fileAttributes, shareAccess, disposition,
                        options, eaBuffer, eaLength, CALLER);
}
IMPORT_STDCALL NTSTATUS Import_ZwReadFile(HANDLE file, HANDLE event, PVOID apc, PVOID apcContext,
                                          PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                                          PULONG key)
{
    return ZwReadFile(file, event, apc, apcContext, ioStatus, buffer, length, offset, key, CALLER);
}
IMPORT_STDCALL NTSTATUS Import_ZwWriteFile(HANDLE file, HANDLE event, PVOID apc, PVOID apcContext,
                                           PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                                           PULONG key)
{
    return ZwWriteFile(file, event, apc, apcContext, ioStatus, buffer, length, offset, key, CALLER);
}

// ------------------------------------------------------------------ USBD
IMPORT_STDCALL PUSB_INTERFACE_DESCRIPTOR
Import_USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR config, PVOID start, LONG number,
                                           LONG alternate, LONG cls, LONG subClass, LONG protocol)
{
    return USBD_ParseConfigurationDescriptorEx(config, start, number, alternate, cls, subClass, protocol);
}
IMPORT_STDCALL PURB Import_USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR config,
                                                             PUSBD_INTERFACE_LIST_ENTRY list)
{
    // The URB returned is pool memory that the binary frees with ExFreePool, so this counts as an
    // allocation site too.
    return USBD_CreateConfigurationRequestEx(config, list, CALLER);
}

// ---------------------------------------------------------- stream class
IMPORT_STDCALL NTSTATUS Import_StreamClassRegisterAdapter(PVOID driverObject, PVOID registryPath,
                                                          HW_INITIALIZATION_DATA* data)
{
    // data carries the binary's request handlers, which are called back directly and so need the
    // platform's calling convention in their pointer types.
    return StreamClassRegisterAdapter(driverObject, registryPath, data);
}
// Variadic on the platform, so cdecl; the driver passes one SRB.
IMPORT_CDECL VOID Import_StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type, PVOID extension,
                                                       PHW_STREAM_REQUEST_BLOCK srb)
{
    StreamClassDeviceNotification(type, extension, srb);
}
IMPORT_CDECL VOID Import_StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE type,
                                                       PHW_STREAM_OBJECT stream, PHW_STREAM_REQUEST_BLOCK srb)
{
    // As the caller pops the arguments, reading exactly three here leaves its stack right whatever
    // number it pushed.
    StreamClassStreamNotification(type, stream, srb);
}
IMPORT_STDCALL VOID Import_StreamClassQueryMasterClockSync(HANDLE clock, PHW_TIME_CONTEXT context)
{
    StreamClassQueryMasterClockSync(clock, context);
}

// Every service the binary may import, by module and name. A routine the
// driver starts to call is one line here.
struct Binding {
    // The module name is compared without regard to case, the routine name exactly. address is
    // what the import resolves to.
    const char* dll;
    const char* name;
    void* address;
};
// Makes the name and the wrapper's address from one word, so they cannot drift apart:
// BIND("ntoskrnl.exe", ZwClose) gives {"ntoskrnl.exe", "ZwClose", &Import_ZwClose}. A routine
// without a wrapper fails to compile.
#define BIND(dll, name)                                     \
    {                                                       \
        dll, #name, reinterpret_cast<void*>(&Import_##name) \
    }
const Binding kBindings[] = {
    BIND("HAL.dll", KfAcquireSpinLock),
    BIND("HAL.dll", KfReleaseSpinLock),
    BIND("ntoskrnl.exe", ExAllocatePoolWithTag),
    BIND("ntoskrnl.exe", ExFreePool),
    BIND("ntoskrnl.exe", ExIsProcessorFeaturePresent),
    BIND("ntoskrnl.exe", IoAllocateErrorLogEntry),
    BIND("ntoskrnl.exe", IoAllocateIrp),
    BIND("ntoskrnl.exe", IoAllocateWorkItem),
    BIND("ntoskrnl.exe", IoBuildDeviceIoControlRequest),
    BIND("ntoskrnl.exe", IoFreeIrp),
    BIND("ntoskrnl.exe", IoFreeWorkItem),
    BIND("ntoskrnl.exe", IoQueueWorkItem),
    BIND("ntoskrnl.exe", IoReuseIrp),
    BIND("ntoskrnl.exe", IoWriteErrorLogEntry),
    BIND("ntoskrnl.exe", IofCallDriver),
    BIND("ntoskrnl.exe", KeCancelTimer),
    BIND("ntoskrnl.exe", KeClearEvent),
    BIND("ntoskrnl.exe", KeDelayExecutionThread),
    BIND("ntoskrnl.exe", KeFlushQueuedDpcs),
    BIND("ntoskrnl.exe", KeInitializeDpc),
    BIND("ntoskrnl.exe", KeInitializeEvent),
    BIND("ntoskrnl.exe", KeInitializeSemaphore),
    BIND("ntoskrnl.exe", KeInitializeTimer),
#if !defined(__i386__)
    BIND("ntoskrnl.exe", KeAcquireSpinLockRaiseToDpc),
    BIND("ntoskrnl.exe", KeReleaseSpinLock),
#endif
    BIND("ntoskrnl.exe", KeReleaseSemaphore),
    BIND("ntoskrnl.exe", KeRestoreFloatingPointState),
    BIND("ntoskrnl.exe", KeSaveFloatingPointState),
    BIND("ntoskrnl.exe", KeSetEvent),
    BIND("ntoskrnl.exe", KeSetTimer),
    BIND("ntoskrnl.exe", KeWaitForMultipleObjects),
    BIND("ntoskrnl.exe", KeWaitForSingleObject),
    BIND("ntoskrnl.exe", ObReferenceObjectByHandle),
    BIND("ntoskrnl.exe", ObfDereferenceObject),
    BIND("ntoskrnl.exe", PsCreateSystemThread),
    BIND("ntoskrnl.exe", PsTerminateSystemThread),
    {"ntoskrnl.exe", "PsThreadType", &PsThreadType},  // data: the slot holds the variable's address
    BIND("ntoskrnl.exe", RtlInitUnicodeString),
    BIND("ntoskrnl.exe", ZwClose),
    BIND("ntoskrnl.exe", ZwCreateFile),
    BIND("ntoskrnl.exe", ZwCreateKey),
    BIND("ntoskrnl.exe", ZwOpenKey),
    BIND("ntoskrnl.exe", ZwQueryValueKey),
    BIND("ntoskrnl.exe", ZwReadFile),
    BIND("ntoskrnl.exe", ZwSetValueKey),
    BIND("ntoskrnl.exe", ZwWriteFile),
    BIND("ntoskrnl.exe", memcpy),
    BIND("ntoskrnl.exe", memset),
    BIND("USBD.SYS", USBD_ParseConfigurationDescriptorEx),
    BIND("USBD.SYS", USBD_CreateConfigurationRequestEx),
    BIND("stream.sys", StreamClassRegisterAdapter),
    BIND("stream.sys", StreamClassDeviceNotification),
    BIND("stream.sys", StreamClassStreamNotification),
    BIND("stream.sys", StreamClassQueryMasterClockSync),
};
#undef BIND

}  // namespace

// Finds the address for one import by a linear search, which is enough as it runs only while an
// image loads. Returns null for a routine that has no binding.
void* ImportAddress(const std::string& dll, const std::string& name)
{
    // The USBD routines are stdcall and exported decorated.
    const size_t begin = name.rfind('@') != std::string::npos && name[0] == '_' ? 1 : 0;
    // "_USBD_ParseConfigurationDescriptorEx@28" loses its underscore and the "@28", the bytes of
    // its seven arguments. Without an "@", rfind gives npos and begin is 0, so the whole name is
    // taken.
    const std::string undecorated = name.substr(begin, name.rfind('@') - begin);
    for (const Binding& b : kBindings) {
        // Import tables spell module names in varying case, such as HAL.dll and hal.dll, while
        // exported routine names are case-sensitive.
        if (strcasecmp(b.dll, dll.c_str()) == 0 && undecorated == b.name) return b.address;
    }
    return nullptr;
}

// Returns null on failure with the reason in *error, so error must point to a string. The binary's
// code does not run here; the caller starts it through Entry().
std::unique_ptr<BinaryDriver> BinaryDriver::Load(const std::string& path, std::string* error)
{
    // A second image would take over g_image, and sites in the first would then resolve to "?".
    if (g_image != nullptr) {
        *error = "an image is already loaded";
        return nullptr;
    }
    std::unique_ptr<PeImage> image = PeImage::Load(path, ImportAddress, error);
    if (image == nullptr) return nullptr;
    // Set only after a successful load, so a failed one leaves the way open for another try. The
    // pointer stays right after the move below, which hands over ownership and leaves the image
    // where it is.
    g_image = image.get();
    return std::unique_ptr<BinaryDriver>(new BinaryDriver(std::move(image)));
}

BinaryDriver::~BinaryDriver()
{
    // Runs before the members are destroyed, so BinarySite never looks into an image being
    // released. Records already made stay usable, as they hold copies of the names. Load works
    // again from here on.
    g_image = nullptr;
}

standin::DriverEntryRoutine BinaryDriver::Entry() const
{
    // Points into the loaded image, so it must not be called once this object is gone.
    return reinterpret_cast<standin::DriverEntryRoutine>(image_->EntryPoint());
}

}  // namespace loader
