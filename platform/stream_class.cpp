// The stream class driver stand-in: registration, the SRBs it sends for the
// host (adapter, stream control and data requests), the ledger that checks
// every SRB is completed exactly once through the right notification, and the
// once-a-second request timeout ticker.
//
// Locking: one std::mutex (StreamClass::mutex) guards the ledger, the ticker
// state, the registration and the open-stream lists of the devices. It is
// taken from any context, DISPATCH_LEVEL included (it is not a kernel wait),
// and is never held while the driver or a host callback runs.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel.h"
#include "platform/kernel_internal.h"
#include "platform/standin.h"
#include "platform/stream_class.h"
#include "platform/stream_class_host.h"

namespace standin {
namespace {

constexpr int64_t kOneSecond = 10'000'000;  // 100 ns units
// How long a synchronous request may take before it is reported as never
// completed: a guard against hanging a test, not a performance limit.
constexpr auto kSyncRequestGuard = std::chrono::seconds(60);
// Completed SRBs stay allocated (and poisoned) for a while, so that a second
// completion is recognised and a late write lands in memory we still own.
constexpr size_t kCompletedKept = 256;
// Fill byte for the block of a completed request. A pointer read from it afterwards is plainly
// garbage, and a late write shows up as a byte that differs; a late write of this same value goes
// unnoticed.
constexpr uint8_t kPoison = 0xDB;

// The kind decides the route there and back. Adapter requests go to HwReceivePacket and must come
// back through StreamClassDeviceNotification. Control and Data requests go to the routines the
// stream supplied at open and must come back through StreamClassStreamNotification. Opening and
// closing a stream are Adapter requests even though they carry a stream object.
enum class SrbKind { Adapter, Control, Data };

// Memory of one SRB and everything its CommandData points into that the
// stand-in owns. The frame information directly follows the stream header,
// as the driver reads it, and ends the block so that an overrun leaves it.
struct SrbBlock {
    // The ledger is keyed by the address of this member, so a block has to stay where it is from
    // publication until its record is erased. Moving the unique_ptr that owns the block does not
    // change that address.
    HW_STREAM_REQUEST_BLOCK srb;
    STREAM_PROPERTY_DESCRIPTOR propertyDescriptor;
    KSPROPERTY property;
    STREAM_DATA_INTERSECT_INFO intersectInfo;
    KSSTREAM_HEADER header;
    KS_FRAME_INFO frameInfo;
};
// Stops the build if padding or a new member ever separates the two; a driver stepping over the
// header by its size would then read the wrong bytes as frame information.
static_assert(offsetof(SrbBlock, frameInfo) == offsetof(SrbBlock, header) + sizeof(KSSTREAM_HEADER));

struct SrbRecord {
    std::unique_ptr<SrbBlock> block;
    std::unique_ptr<uint8_t[]> requestExtension;  // PerRequestExtensionSize bytes, when non-zero
    SrbKind kind = SrbKind::Adapter;
    SRB_COMMAND command = SRB_UNKNOWN_DEVICE_COMMAND;
    Device::Impl* device = nullptr;
    const HW_STREAM_OBJECT* stream = nullptr;  // compared, never followed
    ULONG streamNumber = 0;
    bool completed = false;
    bool reported = false;  // an "outstanding" violation has been reported for it
    bool poisoned = false;
    int driverCalls = 0;                   // cancel or timeout calls into the driver in progress
    int pins = 0;                          // a synchronous sender still reads the snapshot
    HW_STREAM_REQUEST_BLOCK snapshot{};    // the SRB as it was completed
    std::shared_ptr<ReadRequest> request;  // until the completion
    std::function<void(ReadRequest&)> onComplete;
    // SendSync waits on this with StreamClass::mutex. Data requests have no waiter here; they
    // answer through onComplete and ReadRequest::completed.
    std::condition_variable done;
};

// Allocated apart from Stream::Impl so that Close can hand it to the device while SRBs still point
// at it. The object holds a pointer into extension, so the two must live and move together.
struct StreamObjectBlock {
    HW_STREAM_OBJECT object{};
    std::unique_ptr<uint8_t[]> extension;
    ULONG extensionSize = 0;
};

std::unique_ptr<uint8_t[]> ZeroedBytes(size_t bytes)
{
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 8, "extensions hold 8-byte aligned members");
    return std::unique_ptr<uint8_t[]>(new uint8_t[bytes ? bytes : 1]());
}

// State shared by all devices. A notification finds its request by looking up the SRB address in
// records, which owns the published requests. timedOutstanding has to match the uncompleted timed
// records: PublishLocked raises it, CompleteSrb and Device::Impl::Finish lower it. The ticker
// starts when it leaves zero and is cancelled when it returns there.
struct StreamClass {
    std::mutex mutex;
    HW_INITIALIZATION_DATA registration{};
    bool registered = false;
    std::unordered_map<const HW_STREAM_REQUEST_BLOCK*, std::unique_ptr<SrbRecord>> records;
    // Totals since the last LoadDriver. Tearing a device down erases an uncompleted record without
    // raising completed: 5 issued, 4 completed and 1 abandoned leaves 0 outstanding, not 1.
    uint64_t issued = 0;
    uint64_t completed = 0;
    size_t timedOutstanding = 0;  // outstanding data SRBs with a timeout
    // The timeout ticker: armed while timed data SRBs are outstanding.
    KTIMER timer{};
    KDPC dpc{};
    bool tickerInitialised = false;
    int64_t nextTick = 0;
    // SRB and stream object memory that the driver may still hold after its
    // device went away with requests outstanding: kept, never reused.
    std::vector<std::unique_ptr<SrbBlock>> abandonedBlocks;
    std::vector<std::unique_ptr<StreamObjectBlock>> abandonedObjects;
};

// Never destroyed: a DPC or a late notification may still arrive at exit.
StreamClass& State()
{
    static StreamClass* state = new StreamClass;
    return *state;
}

DRIVER_OBJECT fakeDriverObject{};
WCHAR registryPathText[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\bayercam";
UNICODE_STRING fakeRegistryPath{sizeof(registryPathText) - sizeof(WCHAR), sizeof(registryPathText), registryPathText};

const char* CommandName(SRB_COMMAND command)
{
    switch (command) {
    case SRB_READ_DATA:
        return "SRB_READ_DATA";
    case SRB_WRITE_DATA:
        return "SRB_WRITE_DATA";
    case SRB_GET_STREAM_STATE:
        return "SRB_GET_STREAM_STATE";
    case SRB_SET_STREAM_STATE:
        return "SRB_SET_STREAM_STATE";
    case SRB_SET_STREAM_PROPERTY:
        return "SRB_SET_STREAM_PROPERTY";
    case SRB_GET_STREAM_PROPERTY:
        return "SRB_GET_STREAM_PROPERTY";
    case SRB_OPEN_MASTER_CLOCK:
        return "SRB_OPEN_MASTER_CLOCK";
    case SRB_INDICATE_MASTER_CLOCK:
        return "SRB_INDICATE_MASTER_CLOCK";
    case SRB_UNKNOWN_STREAM_COMMAND:
        return "SRB_UNKNOWN_STREAM_COMMAND";
    case SRB_SET_STREAM_RATE:
        return "SRB_SET_STREAM_RATE";
    case SRB_PROPOSE_DATA_FORMAT:
        return "SRB_PROPOSE_DATA_FORMAT";
    case SRB_CLOSE_MASTER_CLOCK:
        return "SRB_CLOSE_MASTER_CLOCK";
    case SRB_PROPOSE_STREAM_RATE:
        return "SRB_PROPOSE_STREAM_RATE";
    case SRB_SET_DATA_FORMAT:
        return "SRB_SET_DATA_FORMAT";
    case SRB_GET_DATA_FORMAT:
        return "SRB_GET_DATA_FORMAT";
    case SRB_BEGIN_FLUSH:
        return "SRB_BEGIN_FLUSH";
    case SRB_END_FLUSH:
        return "SRB_END_FLUSH";
    case SRB_GET_STREAM_INFO:
        return "SRB_GET_STREAM_INFO";
    case SRB_OPEN_STREAM:
        return "SRB_OPEN_STREAM";
    case SRB_CLOSE_STREAM:
        return "SRB_CLOSE_STREAM";
    case SRB_OPEN_DEVICE_INSTANCE:
        return "SRB_OPEN_DEVICE_INSTANCE";
    case SRB_CLOSE_DEVICE_INSTANCE:
        return "SRB_CLOSE_DEVICE_INSTANCE";
    case SRB_GET_DEVICE_PROPERTY:
        return "SRB_GET_DEVICE_PROPERTY";
    case SRB_SET_DEVICE_PROPERTY:
        return "SRB_SET_DEVICE_PROPERTY";
    case SRB_INITIALIZE_DEVICE:
        return "SRB_INITIALIZE_DEVICE";
    case SRB_CHANGE_POWER_STATE:
        return "SRB_CHANGE_POWER_STATE";
    case SRB_UNINITIALIZE_DEVICE:
        return "SRB_UNINITIALIZE_DEVICE";
    case SRB_UNKNOWN_DEVICE_COMMAND:
        return "SRB_UNKNOWN_DEVICE_COMMAND";
    case SRB_PAGING_OUT_DRIVER:
        return "SRB_PAGING_OUT_DRIVER";
    case SRB_GET_DATA_INTERSECTION:
        return "SRB_GET_DATA_INTERSECTION";
    case SRB_INITIALIZATION_COMPLETE:
        return "SRB_INITIALIZATION_COMPLETE";
    case SRB_SURPRISE_REMOVAL:
        return "SRB_SURPRISE_REMOVAL";
    }
    return "SRB command (unknown code)";
}

// With TurnOffSynchronization the stream class passes a request on in the
// thread that made it: the requests of an application's handle run in its
// process, the Plug and Play ones in the system process.
bool FromApplication(SRB_COMMAND command)
{
    switch (command) {
    case SRB_GET_STREAM_INFO:
    case SRB_INITIALIZE_DEVICE:
    case SRB_INITIALIZATION_COMPLETE:
    case SRB_UNINITIALIZE_DEVICE:
    case SRB_CHANGE_POWER_STATE:
    case SRB_SURPRISE_REMOVAL:
    case SRB_PAGING_OUT_DRIVER:
        return false;
    default:
        return true;
    }
}

// A request after whose completion the driver may be unloaded at any time,
// as far as the minidriver's own work goes.
bool EndsRun(const HW_STREAM_REQUEST_BLOCK& completed, SRB_COMMAND command)
{
    return command == SRB_CLOSE_STREAM || command == SRB_UNINITIALIZE_DEVICE ||
           (command == SRB_SET_STREAM_STATE && completed.CommandData.StreamState == KSSTATE_STOP);
}

std::string Describe(const SrbRecord& record)
{
    std::string text = CommandName(record.command);
    if (record.kind != SrbKind::Adapter || record.stream)
        text += " (stream " + std::to_string(record.streamNumber) + ")";
    return text;
}

void ReportAll(const std::vector<std::string>& problems)
{
    for (const std::string& problem : problems) ReportViolation("stream class: " + problem);
}

// ------------------------------------------------------------ poisoning
void PoisonLocked(SrbRecord& record)
{
    std::memset(record.block.get(), kPoison, sizeof(SrbBlock));
    record.poisoned = true;
}

void CheckPoisonLocked(const SrbRecord& record, std::vector<std::string>& problems)
{
    if (!record.poisoned) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.block.get());
    for (size_t i = 0; i < sizeof(SrbBlock); ++i) {
        if (bytes[i] != kPoison) {
            problems.push_back(Describe(record) + " was written after its completion (byte " + std::to_string(i) +
                               " of the request block)");
            return;
        }
    }
}

// --------------------------------------------------------------- ticker
VOID NTAPI TickerDpc(KDPC*, PVOID, PVOID, PVOID);

void SetTickerLocked(StreamClass& sc)
{
    LARGE_INTEGER due;
    due.QuadPart = sc.nextTick;  // absolute on the stand-in clock
    KeSetTimer(&sc.timer, due, &sc.dpc);
}

// Called when the first timed request becomes outstanding. Setting the
// timer again while its last DPC is still queued or running is harmless:
// that run sees the request and re-arms for the same tick.
void StartTickerLocked(StreamClass& sc)
{
    // Initialised once: the kernel may still be finishing the last DPC run.
    if (!sc.tickerInitialised) {
        KeInitializeTimer(&sc.timer);
        KeInitializeDpc(&sc.dpc, TickerDpc, nullptr);
        sc.tickerInitialised = true;
    }
    sc.nextTick = Now() + kOneSecond;
    SetTickerLocked(sc);
}

// When no timed request is left the ticker stops at once rather than at its
// next tick, so that it does not show among the armed timers. A DPC run that
// has already fired finds nothing to count and does not re-arm.
void StopTickerIfIdleLocked(StreamClass& sc)
{
    if (sc.tickerInitialised && sc.timedOutstanding == 0) KeCancelTimer(&sc.timer);
}

bool Timed(const SrbRecord& record)
{
    return record.kind == SrbKind::Data && record.block->srb.TimeoutOriginal != 0;
}

// ------------------------------------------------------------ retiring
// Frees a completed record after checking that nobody wrote to it.
void RetireLocked(StreamClass& sc, SrbRecord* record, std::vector<std::string>& problems)
{
    CheckPoisonLocked(*record, problems);
    sc.records.erase(&record->block->srb);
}

}  // namespace

// ================================================================ Device
struct Device::Impl {
    HW_INITIALIZATION_DATA init{};
    std::unique_ptr<uint8_t[]> extension;
    ULONG extensionSize = 0;
    DEVICE_OBJECT classDevice{};
    PORT_CONFIGURATION_INFORMATION config{};
    std::unique_ptr<uint8_t[]> descriptor;
    ULONG descriptorSize = 0;
    bool initialised = false;  // SRB_INITIALIZE_DEVICE succeeded
    // Guarded by StreamClass::mutex:
    std::vector<Stream::Impl*> openStreams;
    std::deque<SrbRecord*> completedRecords;                      // oldest first
    std::vector<std::unique_ptr<StreamObjectBlock>> keptObjects;  // closed with requests outstanding

    const HW_STREAM_DESCRIPTOR* Descriptor() const
    {
        return reinterpret_cast<const HW_STREAM_DESCRIPTOR*>(descriptor.get());
    }
    void TrimCompletedLocked(std::vector<std::string>& problems);
    void Teardown();
    void Finish();
};

struct Stream::Impl {
    Device::Impl* device = nullptr;  // null once closed; guarded by StreamClass::mutex
    std::unique_ptr<StreamObjectBlock> object;
    ULONG streamNumber = 0;

    Device::Impl* DeviceIfOpen()
    {
        std::lock_guard lock(State().mutex);
        return device;
    }
    NTSTATUS Close();
};

void Device::Impl::TrimCompletedLocked(std::vector<std::string>& problems)
{
    StreamClass& sc = State();
    while (completedRecords.size() > kCompletedKept) {
        SrbRecord* oldest = completedRecords.front();
        if (oldest->pins || oldest->driverCalls) break;
        completedRecords.pop_front();
        RetireLocked(sc, oldest, problems);
    }
}

namespace {

std::unique_ptr<SrbRecord> NewRecord(Device::Impl& device, SrbKind kind, SRB_COMMAND command, PHW_STREAM_OBJECT stream)
{
    auto record = std::make_unique<SrbRecord>();
    record->block = std::make_unique<SrbBlock>();
    record->kind = kind;
    record->command = command;
    record->device = &device;
    record->stream = stream;
    record->streamNumber = stream ? stream->StreamNumber : 0;
    HW_STREAM_REQUEST_BLOCK& srb = record->block->srb;
    srb.SizeOfThisPacket = sizeof(HW_STREAM_REQUEST_BLOCK);
    srb.Command = command;
    srb.Status = STATUS_PENDING;
    srb.StreamObject = stream;
    srb.HwDeviceExtension = device.extension.get();
    if (device.init.PerRequestExtensionSize) {
        record->requestExtension = ZeroedBytes(device.init.PerRequestExtensionSize);
        srb.SRBExtension = record->requestExtension.get();
    }
    return record;
}

SrbRecord* PublishLocked(StreamClass& sc, std::unique_ptr<SrbRecord> record)
{
    SrbRecord* raw = record.get();
    sc.records.emplace(&raw->block->srb, std::move(record));
    ++sc.issued;
    if (Timed(*raw) && ++sc.timedOutstanding == 1) StartTickerLocked(sc);
    return raw;
}

// Sends one SRB to the routine in the calling thread and waits for its
// completion notification. Returns the SRB as it was completed.
HW_STREAM_REQUEST_BLOCK SendSync(std::unique_ptr<SrbRecord> record, PHW_RECEIVE_DEVICE_SRB routine)
{
    StreamClass& sc = State();
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        ReportViolation(std::string("stream class: ") + CommandName(record->command) +
                        " sent above PASSIVE_LEVEL (the sender waits for its completion)");
    record->pins = 1;
    const SRB_COMMAND command = record->command;
    SrbRecord* sent;
    {
        std::lock_guard lock(sc.mutex);
        sent = PublishLocked(sc, std::move(record));
    }
    {
        standin::internal::DriverCall running("SRB handler");
        standin::internal::ApplicationContext caller(FromApplication(command) ? CommandName(command) : nullptr);
        routine(&sent->block->srb);
    }

    std::vector<std::string> problems;
    HW_STREAM_REQUEST_BLOCK result{};
    {
        std::unique_lock lock(sc.mutex);
        if (sent->done.wait_for(lock, kSyncRequestGuard, [&] { return sent->completed; })) {
            result = sent->snapshot;
        } else {
            problems.push_back(Describe(*sent) + " was not completed within " +
                               std::to_string(kSyncRequestGuard.count()) + " s");
            sent->reported = true;
            result.Status = STATUS_UNSUCCESSFUL;
        }
        --sent->pins;
        sent->device->TrimCompletedLocked(problems);
    }
    ReportAll(problems);
    if (EndsRun(result, command))
        standin::internal::ReportUnheldWorkItems(&fakeDriverObject, std::string(CommandName(command)) + " completed");
    return result;
}

// Validates a property request against a property-set table, as the stream
// class does before a property SRB reaches the minidriver. Items whose
// property structure is larger than a KSPROPERTY carry it at the head of the
// data buffer, so the buffer must hold MinProperty bytes too.
NTSTATUS CheckPropertyRequest(const KSPROPERTY_SET* sets, ULONG setCount, const GUID& set, ULONG id, ULONG flags,
                              ULONG size, ULONG* setIndex)
{
    for (ULONG s = 0; sets && s < setCount; ++s) {
        if (!sets[s].Set || !IsEqualGUID(*sets[s].Set, set)) continue;
        for (ULONG i = 0; i < sets[s].PropertiesCount; ++i) {
            const KSPROPERTY_ITEM& item = sets[s].PropertyItem[i];
            if (item.PropertyId != id) continue;
            bool supported = (flags & KSPROPERTY_TYPE_GET) ? item.GetSupported : item.SetSupported;
            if (!supported) return STATUS_NOT_IMPLEMENTED;
            if (size < item.MinData) return STATUS_BUFFER_TOO_SMALL;
            if (item.MinProperty > sizeof(KSPROPERTY) && size < item.MinProperty) return STATUS_BUFFER_TOO_SMALL;
            *setIndex = s;
            return STATUS_SUCCESS;
        }
        return STATUS_NOT_IMPLEMENTED;
    }
    return STATUS_NOT_IMPLEMENTED;
}

void FillPropertyRequest(SrbBlock& block, const GUID& set, ULONG id, ULONG flags, ULONG setIndex, PVOID data,
                         ULONG size)
{
    block.property.Set = set;
    block.property.Id = id;
    block.property.Flags = flags;
    block.propertyDescriptor.Property = &block.property;
    block.propertyDescriptor.PropertySetID = setIndex;
    block.propertyDescriptor.PropertyInfo = data;
    block.propertyDescriptor.PropertyInputSize = size;
    block.propertyDescriptor.PropertyOutputSize = size;
    block.srb.CommandData.PropertyInfo = &block.propertyDescriptor;
}

// Records the completion of srb, from any context (DISPATCH_LEVEL included).
// A completion through the wrong notification or with the wrong argument is
// reported and still counts, so that the sender is not left waiting; an
// unknown or second completion is reported and ignored. onComplete runs after
// the ledger lock is released.
void CompleteSrb(bool viaStreamNotification, PVOID argument, PHW_STREAM_REQUEST_BLOCK srb)
{
    StreamClass& sc = State();
    std::vector<std::string> problems;
    std::shared_ptr<ReadRequest> request;
    std::function<void(ReadRequest&)> onComplete;
    const char* via = viaStreamNotification ? "StreamClassStreamNotification" : "StreamClassDeviceNotification";
    {
        std::lock_guard lock(sc.mutex);
        auto found = sc.records.find(srb);
        if (found == sc.records.end()) {
            char address[32];
            std::snprintf(address, sizeof address, "%p", static_cast<void*>(srb));
            problems.push_back(std::string(via) + " for an SRB the stream class does not know (" + address +
                               "): never issued, or completed long ago");
        } else if (found->second->completed) {
            SrbRecord& record = *found->second;
            problems.push_back(Describe(record) + " completed twice (again through " + via + ")");
            // The status written for the second completion is part of this one fault.
            if (record.poisoned) PoisonLocked(record);
        } else {
            SrbRecord& record = *found->second;
            bool streamRequest = record.kind != SrbKind::Adapter;
            if (streamRequest != viaStreamNotification)
                problems.push_back(Describe(record) +
                                   (streamRequest ? " is a stream request" : " is an adapter request") +
                                   " but was completed through " + via);
            else if (viaStreamNotification && argument != record.stream)
                problems.push_back(Describe(record) + " completed with another stream object than it was sent with");
            else if (!viaStreamNotification && argument != record.device->extension.get())
                problems.push_back(Describe(record) + " completed with another device extension than it was sent with");

            record.completed = true;
            ++sc.completed;
            record.snapshot = record.block->srb;
            if (record.kind == SrbKind::Data && record.request) {
                // The record is kept for a while after this, the request
                // and its capture buffer are not: they go with the sender.
                request = std::move(record.request);
                request->status = record.block->srb.Status;
                request->header = record.block->header;
                request->frameInfo = record.block->frameInfo;
                onComplete = std::move(record.onComplete);
            }
            if (Timed(record)) {
                --sc.timedOutstanding;
                StopTickerIfIdleLocked(sc);
            }
            if (record.driverCalls == 0) PoisonLocked(record);
            record.device->completedRecords.push_back(&record);
            record.done.notify_all();
            record.device->TrimCompletedLocked(problems);
        }
    }
    ReportAll(problems);
    if (request) {
        if (onComplete) onComplete(*request);
        request->completed.store(true, std::memory_order_release);
    }
}

// Ends a host-side call into the driver about an SRB that may complete
// meanwhile on another context (cancel, timeout): such an SRB is poisoned
// only once the call has returned, because the driver may legitimately look
// at it during the call.
void EndDriverCallLocked(SrbRecord& record, std::vector<std::string>& problems)
{
    --record.driverCalls;
    if (record.completed && record.driverCalls == 0 && !record.poisoned) PoisonLocked(record);
    record.device->TrimCompletedLocked(problems);
}

VOID NTAPI TickerDpc(KDPC*, PVOID, PVOID, PVOID)
{
    StreamClass& sc = State();
    struct Due {
        SrbRecord* record;
        PHW_REQUEST_TIMEOUT_HANDLER handler;
    };
    std::vector<Due> due;
    {
        std::lock_guard lock(sc.mutex);
        for (auto& [srb, record] : sc.records) {
            if (record->completed || record->reported || !Timed(*record)) continue;
            ULONG& counter = record->block->srb.TimeoutCounter;
            if (counter == 0 || --counter != 0) continue;
            ++record->driverCalls;
            due.push_back({record.get(), record->device->init.HwRequestTimeoutHandler});
        }
    }
    for (const Due& d : due) {
        standin::internal::DriverCall running("HwRequestTimeoutHandler");
        d.handler(&d.record->block->srb);  // the driver restores the counter
    }
    std::vector<std::string> problems;
    {
        std::lock_guard lock(sc.mutex);
        for (const Due& d : due) EndDriverCallLocked(*d.record, problems);
        if (sc.timedOutstanding != 0) {
            sc.nextTick += kOneSecond;
            if (sc.nextTick <= Now()) sc.nextTick = Now() + kOneSecond;  // fell behind (real time): no burst
            SetTickerLocked(sc);
        }
    }
    ReportAll(problems);
}

}  // namespace

// ================================================================ loading
NTSTATUS LoadDriver(DriverEntryRoutine entry)
{
    StreamClass& sc = State();
    {
        std::lock_guard lock(sc.mutex);
        sc.registered = false;
        sc.registration = {};
        sc.issued = 0;
        sc.completed = 0;
    }
    NTSTATUS status;
    {
        standin::internal::DriverCall running("DriverEntry");
        status = entry(&fakeDriverObject, &fakeRegistryPath);
    }
    bool registered;
    {
        std::lock_guard lock(sc.mutex);
        registered = sc.registered;
    }
    if (NT_SUCCESS(status) && !registered)
        ReportViolation("stream class: the driver entry returned success without registering an adapter");
    return status;
}

const HW_INITIALIZATION_DATA& Registration()
{
    return State().registration;
}

namespace internal {

void EndStreamClassRun()
{
    StreamClass& sc = State();
    std::vector<std::string> problems;
    {
        std::lock_guard lock(sc.mutex);
        for (auto it = sc.records.begin(); it != sc.records.end();) {
            SrbRecord& record = *it->second;
            if (!record.completed) {
                if (!record.reported) problems.push_back(Describe(record) + " still outstanding at the end of the run");
                record.reported = true;
                ++it;
            } else if (record.pins || record.driverCalls) {
                ++it;  // its sender or a driver call still looks at it
            } else {
                CheckPoisonLocked(record, problems);
                std::erase(record.device->completedRecords, &record);
                it = sc.records.erase(it);
            }
        }
    }
    ReportAll(problems);
}

}  // namespace internal

SrbLedger Ledger()
{
    StreamClass& sc = State();
    std::lock_guard lock(sc.mutex);
    SrbLedger ledger;
    ledger.issued = sc.issued;
    ledger.completed = sc.completed;
    for (auto& [srb, record] : sc.records) ledger.outstanding += record->completed ? 0 : 1;
    return ledger;
}

// ================================================================ Device
Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Device> Device::Create(PDEVICE_OBJECT physicalDeviceObject, NTSTATUS* status)
{
    NTSTATUS ignored;
    if (!status) status = &ignored;
    StreamClass& sc = State();
    auto impl = std::make_unique<Impl>();
    {
        std::lock_guard lock(sc.mutex);
        if (!sc.registered) {
            *status = STATUS_NO_SUCH_DEVICE;
            return nullptr;
        }
        impl->init = sc.registration;
    }
    impl->extensionSize = impl->init.DeviceExtensionSize;
    impl->extension = ZeroedBytes(impl->extensionSize);
    impl->classDevice.DriverObject = &fakeDriverObject;
    impl->classDevice.StackSize = static_cast<CCHAR>(physicalDeviceObject ? physicalDeviceObject->StackSize + 1 : 1);
    PORT_CONFIGURATION_INFORMATION& config = impl->config;
    config.SizeOfThisPacket = sizeof(PORT_CONFIGURATION_INFORMATION);
    config.HwDeviceExtension = impl->extension.get();
    config.ClassDeviceObject = &impl->classDevice;
    config.PhysicalDeviceObject = physicalDeviceObject;
    config.RealPhysicalDeviceObject = physicalDeviceObject;

    auto initialize = NewRecord(*impl, SrbKind::Adapter, SRB_INITIALIZE_DEVICE, nullptr);
    initialize->block->srb.CommandData.ConfigInfo = &config;
    *status = SendSync(std::move(initialize), impl->init.HwReceivePacket).Status;
    if (!NT_SUCCESS(*status)) {
        impl->Finish();
        return nullptr;
    }
    impl->initialised = true;

    if (config.StreamDescriptorSize < sizeof(HW_STREAM_HEADER)) {
        ReportViolation("stream class: SRB_INITIALIZE_DEVICE succeeded with StreamDescriptorSize " +
                        std::to_string(config.StreamDescriptorSize) + ", less than one HW_STREAM_HEADER");
        *status = STATUS_UNSUCCESSFUL;
        impl->Teardown();
        return nullptr;
    }
    impl->descriptorSize = config.StreamDescriptorSize;
    impl->descriptor = ZeroedBytes(impl->descriptorSize);
    auto info = NewRecord(*impl, SrbKind::Adapter, SRB_GET_STREAM_INFO, nullptr);
    info->block->srb.CommandData.StreamBuffer = reinterpret_cast<PHW_STREAM_DESCRIPTOR>(impl->descriptor.get());
    *status = SendSync(std::move(info), impl->init.HwReceivePacket).Status;
    if (NT_SUCCESS(*status)) {
        const HW_STREAM_HEADER& header = impl->Descriptor()->StreamHeader;
        uint64_t needed = sizeof(HW_STREAM_HEADER) + uint64_t(header.NumberOfStreams) * sizeof(HW_STREAM_INFORMATION);
        if (header.SizeOfHwStreamInformation != sizeof(HW_STREAM_INFORMATION) || needed > impl->descriptorSize) {
            ReportViolation("stream class: SRB_GET_STREAM_INFO describes " + std::to_string(header.NumberOfStreams) +
                            " streams of " + std::to_string(header.SizeOfHwStreamInformation) +
                            " bytes, which does not fit a descriptor of " + std::to_string(impl->descriptorSize) +
                            " bytes with " + std::to_string(sizeof(HW_STREAM_INFORMATION)) + "-byte entries");
            *status = STATUS_UNSUCCESSFUL;
        }
    }
    if (!NT_SUCCESS(*status)) {
        impl->Teardown();
        return nullptr;
    }
    // Its status changes nothing: the device exists either way.
    SendSync(NewRecord(*impl, SrbKind::Adapter, SRB_INITIALIZATION_COMPLETE, nullptr), impl->init.HwReceivePacket);
    return std::unique_ptr<Device>(new Device(std::move(impl)));
}

Device::~Device()
{
    impl_->Teardown();
}

void Device::Impl::Teardown()
{
    std::vector<Stream::Impl*> streams;
    {
        std::lock_guard lock(State().mutex);
        streams = openStreams;
    }
    for (Stream::Impl* stream : streams) stream->Close();
    if (initialised)
        SendSync(NewRecord(*this, SrbKind::Adapter, SRB_UNINITIALIZE_DEVICE, nullptr), init.HwReceivePacket);
    Finish();
}

// Checks the ledger and the extension, then frees what the device owns.
void Device::Impl::Finish()
{
    StreamClass& sc = State();
    std::vector<std::string> problems;
    bool abandoned = false;
    {
        std::lock_guard lock(sc.mutex);
        for (auto it = sc.records.begin(); it != sc.records.end();) {
            SrbRecord& record = *it->second;
            if (record.device != this) {
                ++it;
                continue;
            }
            if (record.completed) {
                CheckPoisonLocked(record, problems);
            } else {
                if (!record.reported)
                    problems.push_back(Describe(record) + " still outstanding when the device was torn down");
                if (Timed(record)) --sc.timedOutstanding;
                sc.abandonedBlocks.push_back(std::move(record.block));
                abandoned = true;
            }
            it = sc.records.erase(it);
        }
        completedRecords.clear();
        StopTickerIfIdleLocked(sc);
        if (abandoned)
            for (auto& object : keptObjects) sc.abandonedObjects.push_back(std::move(object));
        keptObjects.clear();
    }
    ReportAll(problems);
    // The device object goes, and with the last one the driver may unload:
    // the system waits for the references of work items on it, but nothing
    // holds the driver for items on another driver's device object.
    standin::internal::ReportUnheldWorkItems(&fakeDriverObject, "the device was removed (the driver may unload)");
    std::vector<std::string> holding;
    standin::internal::WaitForWorkItemsOn(&classDevice, kSyncRequestGuard, holding);
    for (const std::string& message : holding)
        ReportViolation("stream class: the device object was deleted while a " + message + " on it");
    CheckNothingLiveIn(extension.get(), extensionSize, "device extension");
    extension.reset();
    descriptor.reset();
}

PVOID Device::Extension()
{
    return impl_->extension.get();
}

const HW_STREAM_DESCRIPTOR& Device::StreamDescriptor()
{
    return *impl_->Descriptor();
}

NTSTATUS Device::SendAdapterRequest(SRB_COMMAND command, PVOID commandData, ULONG* actualBytes,
                                    PHW_STREAM_OBJECT stream)
{
    auto record = NewRecord(*impl_, SrbKind::Adapter, command, stream);
    std::memcpy(&record->block->srb.CommandData, &commandData, sizeof commandData);
    HW_STREAM_REQUEST_BLOCK done = SendSync(std::move(record), impl_->init.HwReceivePacket);
    if (actualBytes) *actualBytes = done.ActualBytesTransferred;
    return done.Status;
}

namespace {
NTSTATUS DeviceProperty(Device::Impl& device, SRB_COMMAND command, ULONG flags, const GUID& set, ULONG id, PVOID data,
                        ULONG size, ULONG* returned)
{
    if (returned) *returned = 0;
    const HW_STREAM_HEADER& header = device.Descriptor()->StreamHeader;
    ULONG setIndex = 0;
    NTSTATUS status = CheckPropertyRequest(header.DevicePropertiesArray, header.NumDevPropArrayEntries, set, id, flags,
                                           size, &setIndex);
    if (!NT_SUCCESS(status)) return status;
    auto record = NewRecord(device, SrbKind::Adapter, command, nullptr);
    FillPropertyRequest(*record->block, set, id, flags, setIndex, data, size);
    HW_STREAM_REQUEST_BLOCK done = SendSync(std::move(record), device.init.HwReceivePacket);
    if (returned) *returned = done.ActualBytesTransferred;
    return done.Status;
}
}  // namespace

NTSTATUS Device::GetDeviceProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned)
{
    return DeviceProperty(*impl_, SRB_GET_DEVICE_PROPERTY, KSPROPERTY_TYPE_GET, set, id, data, size, returned);
}

NTSTATUS Device::SetDeviceProperty(const GUID& set, ULONG id, PVOID data, ULONG size)
{
    return DeviceProperty(*impl_, SRB_SET_DEVICE_PROPERTY, KSPROPERTY_TYPE_SET, set, id, data, size, nullptr);
}

NTSTATUS Device::Intersect(const KSDATARANGE* range, PVOID formatBuffer, ULONG bufferSize, ULONG* actualBytes)
{
    auto record = NewRecord(*impl_, SrbKind::Adapter, SRB_GET_DATA_INTERSECTION, nullptr);
    STREAM_DATA_INTERSECT_INFO& info = record->block->intersectInfo;
    info.StreamNumber = 0;
    info.DataRange = const_cast<PKSDATARANGE>(range);
    info.DataFormatBuffer = formatBuffer;
    info.SizeOfDataFormatBuffer = bufferSize;
    record->block->srb.CommandData.IntersectInfo = &info;
    HW_STREAM_REQUEST_BLOCK done = SendSync(std::move(record), impl_->init.HwReceivePacket);
    if (actualBytes) *actualBytes = done.ActualBytesTransferred;
    return done.Status;
}

std::unique_ptr<Stream> Device::OpenStream(ULONG streamNumber, const KSDATAFORMAT* format, NTSTATUS* status)
{
    NTSTATUS ignored;
    if (!status) status = &ignored;
    auto impl = std::make_unique<Stream::Impl>();
    impl->streamNumber = streamNumber;
    impl->object = std::make_unique<StreamObjectBlock>();
    StreamObjectBlock& block = *impl->object;
    block.extensionSize = impl_->init.PerStreamExtensionSize;
    block.extension = ZeroedBytes(block.extensionSize);
    block.object.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
    block.object.StreamNumber = streamNumber;
    block.object.HwStreamExtension = block.extension.get();
    block.object.HwDeviceExtension = impl_->extension.get();

    auto record = NewRecord(*impl_, SrbKind::Adapter, SRB_OPEN_STREAM, &block.object);
    record->block->srb.CommandData.OpenFormat = const_cast<PKSDATAFORMAT>(format);
    *status = SendSync(std::move(record), impl_->init.HwReceivePacket).Status;
    if (!NT_SUCCESS(*status)) {
        CheckNothingLiveIn(block.extension.get(), block.extensionSize, "stream extension");
        return nullptr;
    }
    {
        std::lock_guard lock(State().mutex);
        impl->device = impl_.get();
        impl_->openStreams.push_back(impl.get());
    }
    if (!block.object.ReceiveDataPacket || !block.object.ReceiveControlPacket) {
        ReportViolation("stream class: SRB_OPEN_STREAM (stream " + std::to_string(streamNumber) +
                        ") succeeded without filling ReceiveDataPacket and ReceiveControlPacket");
        impl->Close();
        *status = STATUS_UNSUCCESSFUL;
        return nullptr;
    }
    return std::unique_ptr<Stream>(new Stream(std::move(impl)));
}

size_t Device::OpenStreams()
{
    std::lock_guard lock(State().mutex);
    return impl_->openStreams.size();
}

// ================================================================ Stream
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream::~Stream()
{
    impl_->Close();
}

NTSTATUS Stream::Close()
{
    return impl_->Close();
}

NTSTATUS Stream::Impl::Close()
{
    Device::Impl* owner = DeviceIfOpen();
    if (!owner) return STATUS_SUCCESS;
    auto record = NewRecord(*owner, SrbKind::Adapter, SRB_CLOSE_STREAM, &object->object);
    NTSTATUS status = SendSync(std::move(record), owner->init.HwReceivePacket).Status;

    StreamClass& sc = State();
    std::vector<std::string> problems;
    bool leftOutstanding = false;
    {
        std::lock_guard lock(sc.mutex);
        for (auto& [srb, r] : sc.records) {
            if (r->stream != &object->object || r->completed || r->kind != SrbKind::Data) continue;
            leftOutstanding = true;
            if (!r->reported) problems.push_back(Describe(*r) + " still outstanding after SRB_CLOSE_STREAM");
            r->reported = true;
        }
        std::erase(owner->openStreams, this);
        device = nullptr;
    }
    ReportAll(problems);
    CheckNothingLiveIn(object->extension.get(), object->extensionSize, "stream extension");
    if (leftOutstanding) {
        // The driver still holds SRBs that point at this stream object.
        std::lock_guard lock(sc.mutex);
        owner->keptObjects.push_back(std::move(object));
    } else {
        object.reset();
    }
    return status;
}

PHW_STREAM_OBJECT Stream::Object()
{
    return impl_->object ? &impl_->object->object : nullptr;
}

namespace {
// A stream control SRB, synchronously; fill sets its CommandData.
template <typename Fill>
HW_STREAM_REQUEST_BLOCK SendStreamControl(Stream::Impl& stream, SRB_COMMAND command, Fill fill)
{
    Device::Impl* device = stream.DeviceIfOpen();
    if (!device) {
        HW_STREAM_REQUEST_BLOCK refused{};
        refused.Status = STATUS_INVALID_PARAMETER;
        return refused;
    }
    auto record = NewRecord(*device, SrbKind::Control, command, &stream.object->object);
    fill(*record->block);
    return SendSync(std::move(record), stream.object->object.ReceiveControlPacket);
}
}  // namespace

NTSTATUS Stream::SendControl(SRB_COMMAND command, PVOID commandData, ULONG* actualBytes)
{
    HW_STREAM_REQUEST_BLOCK done = SendStreamControl(*impl_, command, [&](SrbBlock& block) {
        std::memcpy(&block.srb.CommandData, &commandData, sizeof commandData);
    });
    if (actualBytes) *actualBytes = done.ActualBytesTransferred;
    return done.Status;
}

NTSTATUS Stream::SetState(KSSTATE state)
{
    return SendStreamControl(*impl_, SRB_SET_STREAM_STATE,
                             [&](SrbBlock& block) { block.srb.CommandData.StreamState = state; })
        .Status;
}

NTSTATUS Stream::GetState(KSSTATE* state)
{
    HW_STREAM_REQUEST_BLOCK done = SendStreamControl(*impl_, SRB_GET_STREAM_STATE, [](SrbBlock&) {});
    if (state) *state = done.CommandData.StreamState;
    return done.Status;
}

NTSTATUS Stream::ProposeFormat(const KSDATAFORMAT* format)
{
    return SendStreamControl(
               *impl_, SRB_PROPOSE_DATA_FORMAT,
               [&](SrbBlock& block) { block.srb.CommandData.OpenFormat = const_cast<PKSDATAFORMAT>(format); })
        .Status;
}

NTSTATUS Stream::SetFormat(const KSDATAFORMAT* format)
{
    return SendStreamControl(
               *impl_, SRB_SET_DATA_FORMAT,
               [&](SrbBlock& block) { block.srb.CommandData.OpenFormat = const_cast<PKSDATAFORMAT>(format); })
        .Status;
}

NTSTATUS Stream::IndicateMasterClock(MasterClock* clock)
{
    HANDLE handle = clock ? clock->Handle() : nullptr;
    return SendStreamControl(*impl_, SRB_INDICATE_MASTER_CLOCK,
                             [&](SrbBlock& block) { block.srb.CommandData.MasterClockHandle = handle; })
        .Status;
}

NTSTATUS Stream::GetProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned)
{
    if (returned) *returned = 0;
    Device::Impl* device = impl_->DeviceIfOpen();
    if (!device) return STATUS_INVALID_PARAMETER;
    const HW_STREAM_DESCRIPTOR& descriptor = *device->Descriptor();
    if (impl_->streamNumber >= descriptor.StreamHeader.NumberOfStreams) return STATUS_NOT_IMPLEMENTED;
    const HW_STREAM_INFORMATION& info = (&descriptor.StreamInfo)[impl_->streamNumber];
    ULONG setIndex = 0;
    NTSTATUS status = CheckPropertyRequest(info.StreamPropertiesArray, info.NumStreamPropArrayEntries, set, id,
                                           KSPROPERTY_TYPE_GET, size, &setIndex);
    if (!NT_SUCCESS(status)) return status;
    HW_STREAM_REQUEST_BLOCK done = SendStreamControl(*impl_, SRB_GET_STREAM_PROPERTY, [&](SrbBlock& block) {
        FillPropertyRequest(block, set, id, KSPROPERTY_TYPE_GET, setIndex, data, size);
    });
    if (returned) *returned = done.ActualBytesTransferred;
    return done.Status;
}

namespace {
// Builds a data SRB with one stream header and its frame information and
// hands it to the driver's data routine in the calling thread.
std::shared_ptr<ReadRequest> SubmitData(Stream::Impl& stream, SRB_COMMAND command, uint32_t bufferBytes,
                                        ULONG timeoutSeconds, std::function<void(ReadRequest&)> onComplete,
                                        std::vector<uint8_t> buffer = {})
{
    auto request = std::make_shared<ReadRequest>();
    request->buffer = std::move(buffer);
    request->buffer.resize(bufferBytes);
    Device::Impl* device = stream.DeviceIfOpen();
    if (!device) {
        request->status = STATUS_INVALID_PARAMETER;
        if (onComplete) onComplete(*request);
        request->completed.store(true, std::memory_order_release);
        return request;
    }
    auto record = NewRecord(*device, SrbKind::Data, command, &stream.object->object);
    SrbBlock& block = *record->block;
    block.header.Size = sizeof(KSSTREAM_HEADER);
    block.header.FrameExtent = bufferBytes;
    block.header.Data = request->buffer.data();
    block.frameInfo.ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    block.srb.CommandData.DataBufferArray = &block.header;
    block.srb.NumberOfBuffers = 1;
    block.srb.NumberOfBytesToTransfer = bufferBytes;
    block.srb.TimeoutCounter = timeoutSeconds;
    block.srb.TimeoutOriginal = timeoutSeconds;
    record->request = request;
    record->onComplete = std::move(onComplete);
    PHW_STREAM_REQUEST_BLOCK srb = &block.srb;
    {
        StreamClass& sc = State();
        std::lock_guard lock(sc.mutex);
        PublishLocked(sc, std::move(record));
    }
    {
        standin::internal::DriverCall running("ReceiveDataPacket");
        standin::internal::ApplicationContext caller(CommandName(command));
        stream.object->object.ReceiveDataPacket(srb);
    }
    return request;
}
}  // namespace

std::shared_ptr<ReadRequest> Stream::SubmitRead(uint32_t bufferBytes, ULONG timeoutSeconds,
                                                std::function<void(ReadRequest&)> onComplete,
                                                std::vector<uint8_t> buffer)
{
    return SubmitData(*impl_, SRB_READ_DATA, bufferBytes, timeoutSeconds, std::move(onComplete), std::move(buffer));
}

NTSTATUS Stream::SubmitWrite()
{
    // Shared with the completion, which may run after a guard expiry returned.
    struct Completion {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto completion = std::make_shared<Completion>();
    auto request = SubmitData(*impl_, SRB_WRITE_DATA, 0, 0, [completion](ReadRequest&) {
        std::lock_guard lock(completion->mutex);
        completion->done = true;
        completion->cv.notify_all();
    });
    std::unique_lock lock(completion->mutex);
    if (!completion->cv.wait_for(lock, kSyncRequestGuard, [&] { return completion->done; })) {
        ReportViolation("stream class: SRB_WRITE_DATA was not completed within " +
                        std::to_string(kSyncRequestGuard.count()) + " s");
        return STATUS_UNSUCCESSFUL;
    }
    return request->status;
}

void Stream::Cancel(const std::shared_ptr<ReadRequest>& request)
{
    StreamClass& sc = State();
    SrbRecord* target = nullptr;
    PHW_CANCEL_SRB cancel = nullptr;
    {
        std::lock_guard lock(sc.mutex);
        for (auto& [srb, record] : sc.records) {
            if (record->request == request && !record->completed) {
                target = record.get();
                break;
            }
        }
        if (!target) return;
        ++target->driverCalls;
        cancel = target->device->init.HwCancelPacket;
    }
    // The stream class cancels from its cancel routine, at DISPATCH_LEVEL.
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    {
        standin::internal::DriverCall running("HwCancelPacket");
        cancel(&target->block->srb);
    }
    KeLowerIrql(oldIrql);
    std::vector<std::string> problems;
    {
        std::lock_guard lock(sc.mutex);
        EndDriverCallLocked(*target, problems);
    }
    ReportAll(problems);
}

size_t Stream::OutstandingReads()
{
    StreamClass& sc = State();
    std::lock_guard lock(sc.mutex);
    if (!impl_->object) return 0;
    size_t count = 0;
    for (auto& [srb, record] : sc.records)
        if (record->stream == &impl_->object->object && record->kind == SrbKind::Data && !record->completed) ++count;
    return count;
}

}  // namespace standin

// ======================================================= driver-facing calls
NTSTATUS StreamClassRegisterAdapter(PVOID driverObject, PVOID registryPath, HW_INITIALIZATION_DATA* data)
{
    (void)driverObject;
    (void)registryPath;
    if (!data || data->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) return STATUS_INVALID_PARAMETER;
    if (!data->HwReceivePacket || !data->HwCancelPacket || !data->HwRequestTimeoutHandler)
        return STATUS_INVALID_PARAMETER;
    standin::StreamClass& sc = standin::State();
    std::lock_guard lock(sc.mutex);
    sc.registration = *data;
    sc.registered = true;
    return STATUS_SUCCESS;
}

VOID StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type, PVOID hwDeviceExtension,
                                   PHW_STREAM_REQUEST_BLOCK srb)
{
    switch (type) {
    case DeviceRequestComplete:
        standin::CompleteSrb(false, hwDeviceExtension, srb);
        return;
    case ReadyForNextDeviceRequest:
        return;
    }
    standin::ReportViolation("stream class: StreamClassDeviceNotification with unknown notification type " +
                             std::to_string(static_cast<int>(type)));
}

VOID StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE type, PHW_STREAM_OBJECT stream,
                                   PHW_STREAM_REQUEST_BLOCK srb)
{
    switch (type) {
    case StreamRequestComplete:
        standin::CompleteSrb(true, stream, srb);
        return;
    case ReadyForNextStreamDataRequest:
    case ReadyForNextStreamControlRequest:
        return;
    }
    standin::ReportViolation("stream class: StreamClassStreamNotification with unknown notification type " +
                             std::to_string(static_cast<int>(type)));
}
