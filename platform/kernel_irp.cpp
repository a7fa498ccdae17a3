// IRPs: allocation, the call down a device stack and the completion walk.
//
// Each live IRP has a record: where it was allocated, whether it was built
// for a caller, whether it is pending below (passed to IofCallDriver and not
// yet completed), and the completion contexts of its stack locations as seen
// at IoSetCompletionRoutine and IofCallDriver. The contexts are kept there,
// not read from the IRP later, because the owner may re-arm the IRP in its own
// thread at any time.
#include <algorithm>
#include <sstream>
#include <unordered_map>

#include "platform/allocation_hook.h"
#include "platform/kernel_internal.h"

namespace standin::internal {
namespace {

// Allocation and freeing must pass the same kind, since FreeBlock refuses a block of another kind.
constexpr const char* kKind = "IRP";
constexpr USHORT kIoTypeIrp = 6;
// Caps the memory spent on dead IRPs at 16384 records. The records only improve messages, so
// losing them does no harm to the checks.
constexpr size_t kFreedRecordLimit = 1 << 14;

struct IrpRecord {
    std::source_location site;
    uint64_t serial;
    bool built;
    bool pending;
    bool cameBack;                  // returned to its owner at the top, not yet IoReuseIrp'd
    std::source_location callSite;  // of the last IofCallDriver
    std::vector<PVOID> contexts;    // per stack location, null where no routine
    PVOID userEvent;                // built IRPs: what completion signals and fills,
    PVOID userIosb;                 // kept here so checks never read the IRP itself
};

struct FreedIrp {
    std::source_location site;
    std::source_location freeSite;  // of IoFreeIrp, or of the completion that freed a built IRP
};

// Guarded by the kernel lock. An address is in at most one of the maps: DestroyIrp moves it from
// live to freed, and CreateIrp takes it out of freed when the address is used again.
struct Irps {
    std::unordered_map<PIRP, IrpRecord> live;
    std::unordered_map<PIRP, FreedIrp> freed;
    uint64_t serial = 0;
};

Irps& TheIrps()
{
    static Irps* irps = new Irps;
    return *irps;
}

std::string Pointer(const void* p)
{
    std::ostringstream s;
    s << p;
    return s.str();
}

size_t StackOffset()
{
    size_t align = alignof(IO_STACK_LOCATION);
    return (sizeof(IRP) + align - 1) / align * align;
}

// Kernel lock held. "IRP 0x... allocated at X" or what is known of a dead one.
std::string DescribeUnknown(PIRP irp)
{
    Irps& irps = TheIrps();
    auto f = irps.freed.find(irp);
    if (f != irps.freed.end())
        return "IRP " + Pointer(irp) + " that was freed (allocated at " + SiteText(f->second.site) + ", freed at " +
               SiteText(f->second.freeSite) + ")";
    return "unknown IRP " + Pointer(irp);
}

std::string Describe(PIRP irp, const IrpRecord& record)
{
    return std::string(record.built ? "built IRP " : "IRP ") + Pointer(irp) + " allocated at " + SiteText(record.site);
}

PIRP CreateIrp(CCHAR stackSize, bool built, const std::source_location& site, PKEVENT userEvent = nullptr,
               PIO_STATUS_BLOCK userIosb = nullptr)
{
    size_t bytes = StackOffset() + size_t(stackSize) * sizeof(IO_STACK_LOCATION);
    void* block = AllocateBlock(bytes, site, kKind);
    if (block == nullptr) return nullptr;
    std::memset(block, 0, bytes);
    auto* irp = static_cast<PIRP>(block);
    irp->Type = kIoTypeIrp;
    irp->Size = static_cast<USHORT>(bytes > 0xFFFF ? 0xFFFF : bytes);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    irp->BuiltForCaller = built ? TRUE : FALSE;
    irp->Stack = reinterpret_cast<PIO_STACK_LOCATION>(static_cast<char*>(block) + StackOffset());
    irp->Magic = kIrpMagic;
    irp->UserIosb = userIosb;
    irp->UserEvent = userEvent;
    std::lock_guard<std::mutex> lock(KernelMutex());
    Irps& irps = TheIrps();
    irps.freed.erase(irp);
    irps.live[irp] = IrpRecord{
        site, ++irps.serial, built, false, false, site, std::vector<PVOID>(size_t(stackSize)), userEvent, userIosb};
    return irp;
}

// Drops the record, then the memory. False when the IRP is not live.
bool DestroyIrp(PIRP irp, const std::source_location& site)
{
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        Irps& irps = TheIrps();
        auto it = irps.live.find(irp);
        if (it == irps.live.end()) return false;
        if (irps.freed.size() >= kFreedRecordLimit) irps.freed.clear();
        irps.freed[irp] = FreedIrp{it->second.site, site};
        irps.live.erase(it);
        irp->Magic = 0;
    }
    return FreeBlock(irp, kKind, "IoFreeIrp", site);
}

bool Matches(UCHAR control, NTSTATUS status, BOOLEAN cancel)
{
    return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
           ((status == STATUS_CANCELLED || cancel) && (control & SL_INVOKE_ON_CANCEL));
}

}  // namespace

void ResetIrps()
{
    std::lock_guard<std::mutex> lock(KernelMutex());
    // The memory goes with ResetPool.
    TheIrps().live.clear();
    TheIrps().freed.clear();
}

void ForgetFreedIrps()
{
    std::lock_guard<std::mutex> lock(KernelMutex());
    TheIrps().freed.clear();
}

void CollectLiveIrps(const Range& range, const std::string& what, std::vector<std::string>& out)
{
    for (auto& [irp, record] : TheIrps().live) {
        bool inside = false;
        for (PVOID context : record.contexts) inside = inside || (context != nullptr && range.Holds(context));
        if (record.built) inside = inside || range.Holds(record.userEvent) || range.Holds(record.userIosb);
        if (inside)
            out.push_back(what + ": " + Describe(irp, record) + (record.pending ? " (pending below)" : "") +
                          " is not freed and has its completion context in it");
    }
}

void CollectPendingIrps(std::vector<std::string>& out)
{
    for (auto& [irp, record] : TheIrps().live)
        if (record.pending)
            out.push_back(Describe(irp, record) + " is still pending below (passed down at " +
                          SiteText(record.callSite) + ")");
}

}  // namespace standin::internal

using namespace standin::internal;

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota, std::source_location site)
{
    (void)chargeQuota;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        standin::ReportViolation("IoAllocateIrp at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    if (stackSize < 1) {
        standin::ReportViolation("IoAllocateIrp with " + std::to_string(stackSize) + " stack locations" + At(site));
        return nullptr;
    }
    if (standin::AllocationShouldFail(site)) return nullptr;
    return CreateIrp(stackSize, false, site);
}

VOID IoFreeIrp(PIRP irp, std::source_location site)
{
    std::string problem;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        auto it = TheIrps().live.find(irp);
        if (it == TheIrps().live.end())
            problem = "IoFreeIrp of " + DescribeUnknown(irp);
        else if (it->second.pending)
            // Left allocated: the driver below still owns it.
            problem = "IoFreeIrp of " + Describe(irp, it->second) + " still pending below (passed down at " +
                      SiteText(it->second.callSite) + ")";
    }
    if (!problem.empty()) {
        standin::ReportViolation(problem + At(site));
        return;
    }
    DestroyIrp(irp, site);
}

VOID IoReuseIrp(PIRP irp, NTSTATUS status, std::source_location site)
{
    std::string problem;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        auto it = TheIrps().live.find(irp);
        if (it == TheIrps().live.end())
            problem = "IoReuseIrp of " + DescribeUnknown(irp);
        else if (it->second.built)
            problem = "IoReuseIrp of " + Describe(irp, it->second) + ", which the I/O manager owns";
        else if (it->second.pending)
            problem = "IoReuseIrp of " + Describe(irp, it->second) + " still pending below (passed down at " +
                      SiteText(it->second.callSite) + ")";
        else {
            it->second.cameBack = false;
            std::fill(it->second.contexts.begin(), it->second.contexts.end(), nullptr);
        }
    }
    if (!problem.empty()) {
        standin::ReportViolation(problem + At(site));
        return;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    irp->PendingReturned = FALSE;
    irp->Cancel = FALSE;
    irp->CurrentLocation = static_cast<CCHAR>(irp->StackCount + 1);
    std::memset(irp->Stack, 0, size_t(irp->StackCount) * sizeof(IO_STACK_LOCATION));
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer, ULONG inputLength,
                                   PVOID outputBuffer, ULONG outputLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatus, std::source_location site)
{
    if (KeGetCurrentIrql() > APC_LEVEL)
        standin::ReportViolation("IoBuildDeviceIoControlRequest at IRQL " + std::to_string(KeGetCurrentIrql()) +
                                 At(site));
    if (device == nullptr || ioStatus == nullptr) {
        standin::ReportViolation("IoBuildDeviceIoControlRequest without a device or status block" + At(site));
        return nullptr;
    }
    if (standin::AllocationShouldFail(site)) return nullptr;
    PIRP irp = CreateIrp(static_cast<CCHAR>(device->StackSize + 1), true, site, event, ioStatus);
    if (irp == nullptr) return nullptr;
    irp->UserBuffer = outputBuffer;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    return irp;
}

VOID IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess, BOOLEAN onError,
                            BOOLEAN onCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (onError) next->Control |= SL_INVOKE_ON_ERROR;
    if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
    std::lock_guard<std::mutex> lock(KernelMutex());
    auto it = TheIrps().live.find(irp);
    if (it != TheIrps().live.end() && irp->CurrentLocation >= 2)
        it->second.contexts[size_t(irp->CurrentLocation - 2)] = routine ? context : nullptr;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp, std::source_location site)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        standin::ReportViolation("IofCallDriver at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    std::string problem;
    std::string stale;
    PDRIVER_DISPATCH dispatch = nullptr;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        auto it = TheIrps().live.find(irp);
        if (it == TheIrps().live.end()) {
            problem = "IofCallDriver with " + DescribeUnknown(irp);
        } else if (irp->CurrentLocation <= 1) {
            problem = "IofCallDriver with " + Describe(irp, it->second) + " that has no stack location left";
        } else if (device == nullptr || device->DriverObject == nullptr) {
            problem = "IofCallDriver to a device without a driver";
        } else {
            IrpRecord& record = it->second;
            for (CCHAR i = 0; i < irp->StackCount; ++i)
                record.contexts[size_t(i)] = irp->Stack[i].CompletionRoutine ? irp->Stack[i].Context : nullptr;
            --irp->CurrentLocation;
            PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
            current->DeviceObject = device;
            dispatch = device->DriverObject->MajorFunction[current->MajorFunction];
            if (dispatch == nullptr) {
                ++irp->CurrentLocation;
                problem = "IofCallDriver with major function " + std::to_string(current->MajorFunction) +
                          ", which the device's driver does not handle";
            } else {
                if (record.cameBack)
                    // Reported, and sent as it is: the driver below gets the
                    // stale state, as it would on the target.
                    stale = "IofCallDriver with " + Describe(irp, record) +
                            ", completed before and sent again without IoReuseIrp (its completed state, the "
                            "pending and cancel marks among it, goes down with it)";
                record.cameBack = false;
                record.pending = true;
                record.callSite = site;
            }
        }
    }
    if (!problem.empty()) {
        standin::ReportViolation(problem + At(site));
        return STATUS_INVALID_PARAMETER;
    }
    if (!stale.empty()) standin::ReportViolation(stale + At(site));
    return dispatch(device, irp);
}

VOID IoCompleteRequest(PIRP irp, CCHAR priorityBoost, std::source_location site)
{
    (void)priorityBoost;
    std::string problem;
    uint64_t serial = 0;
    bool built = false;
    std::source_location allocationSite;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        auto it = TheIrps().live.find(irp);
        if (it == TheIrps().live.end()) {
            problem = "IoCompleteRequest of " + DescribeUnknown(irp);
        } else if (!it->second.pending) {
            problem = "IoCompleteRequest of " + Describe(irp, it->second) +
                      " that is not pending (completed twice, or never passed to IofCallDriver)";
        } else {
            it->second.pending = false;
            serial = it->second.serial;
            built = it->second.built;
            allocationSite = it->second.site;
        }
    }
    if (!problem.empty()) {
        standin::ReportViolation(problem + At(site));
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING)
        standin::ReportViolation("IoCompleteRequest of IRP " + Pointer(irp) + " with STATUS_PENDING" + At(site));

    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        ++irp->CurrentLocation;
        if (location->CompletionRoutine == nullptr || !Matches(location->Control, irp->IoStatus.Status, irp->Cancel))
            continue;
        // The routine belongs to the driver above this location: it gets that
        // driver's device object, or none for the IRP's owner at the top.
        bool insideStack = irp->CurrentLocation <= irp->StackCount;
        PDEVICE_OBJECT above = insideStack ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
        if (!insideStack && !built) {
            // Back with its owner, who may reuse it in the routine already.
            std::lock_guard<std::mutex> lock(KernelMutex());
            auto it = TheIrps().live.find(irp);
            if (it != TheIrps().live.end() && it->second.serial == serial) it->second.cameBack = true;
        }
        NTSTATUS result = location->CompletionRoutine(above, irp, location->Context);
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            // The IRP is the routine's driver's again, and not touched here any
            // more (it may already be re-sent or freed). A driver inside the
            // stack may go on completing it; the owner at the top may only send
            // it again or free it.
            if (insideStack) {
                std::lock_guard<std::mutex> lock(KernelMutex());
                auto it = TheIrps().live.find(irp);
                if (it != TheIrps().live.end() && it->second.serial == serial) it->second.pending = true;
            }
            return;
        }
        std::lock_guard<std::mutex> lock(KernelMutex());
        auto it = TheIrps().live.find(irp);
        if (it == TheIrps().live.end() || it->second.serial != serial) {
            problem = "completion routine freed IRP " + Pointer(irp) + " (allocated at " + SiteText(allocationSite) +
                      ") without returning STATUS_MORE_PROCESSING_REQUIRED";
            break;
        }
    }
    if (!problem.empty()) {
        standin::ReportViolation(problem + At(site));
        return;
    }
    if (built) {
        // Status first, then free, then signal: once the event is set the
        // waiter may return, and its event and status block go with its stack.
        if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
        PKEVENT event = irp->UserEvent;
        DestroyIrp(irp, site);
        if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE, site);
        return;
    }
    // An IRP from IoAllocateIrp has no thread to go back to: its owner must
    // take it back with STATUS_MORE_PROCESSING_REQUIRED. It stays allocated.
    standin::ReportViolation("IoCompleteRequest: IRP " + Pointer(irp) + " allocated at " + SiteText(allocationSite) +
                             " reached the top of its stack without a completion routine returning "
                             "STATUS_MORE_PROCESSING_REQUIRED" +
                             At(site));
}

namespace standin::internal {
// On failure the output keeps its old content. Length counts bytes, so with a WCHAR of 4 bytes a
// Length of 6 is refused as a broken string.
bool Utf16Of(const UNICODE_STRING* s, std::u16string& out)
{
    if (s->Length % sizeof(WCHAR) != 0 || s->Length > s->MaximumLength || (s->Length > 0 && s->Buffer == nullptr)) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < s->Length / sizeof(WCHAR); ++i) {
        const uint32_t c = static_cast<uint32_t>(s->Buffer[i]);
        if (c > 0xFFFF) {
            // The offset above 0x10000 is split into two halves of ten bits. U+1F600 leaves
            // 0xF600, whose upper part 0x3D gives 0xD83D and whose lower part 0x200 gives 0xDE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return true;
}
}  // namespace standin::internal

VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    size_t length = 0;
    if (source != nullptr)
        while (source[length] != 0) ++length;
    size_t bytes = length * sizeof(WCHAR);
    if (bytes > 0xFFFC) bytes = 0xFFFC;
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(source != nullptr ? bytes + sizeof(WCHAR) : 0);
    destination->Buffer = const_cast<PWSTR>(source);
}
