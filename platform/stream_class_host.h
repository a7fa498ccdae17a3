// The stream class driver stand-in, seen from above (the host, the tools and
// the tests): it loads the minidriver through its entry point, creates a
// device on a physical device object, and turns calls into the SRBs a real
// stream class would send. Every SRB it issues is tracked in a ledger: each
// must be completed exactly once (through the notification calls), must not
// be touched after completion, and none may be left when the device goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/stream_class.h"

namespace standin {

using DriverEntryRoutine = NTSTATUS(NTAPI*)(PVOID driverObject, PVOID registryPath);

// Calls the driver entry with a driver object and a registry path; keeps the
// HW_INITIALIZATION_DATA it registers. Returns the entry's status. Starts the
// ledger figures afresh. An entry that succeeds without registering is a
// violation.
NTSTATUS LoadDriver(DriverEntryRoutine entry);
// The registration of the last loaded driver (valid after LoadDriver).
const HW_INITIALIZATION_DATA& Registration();

// The graph's master clock: stream time in 100 ns units, from the stand-in
// clock, starting at 0 when created and running while not paused. Its handle
// is known to StreamClassQueryMasterClockSync until the last copy of the
// clock is gone; a query with any other handle is a violation (Time 0).
class MasterClock {
public:
    MasterClock();
    int64_t StreamTime() const;
    void Pause();
    void Resume();
    HANDLE Handle();  // what SRB_INDICATE_MASTER_CLOCK passes

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One capture request: an SRB_READ_DATA with one KSSTREAM_HEADER, the
// KS_FRAME_INFO after it, and a data buffer owned by the request.
// status, header and frameInfo are copied from the SRB when the driver
// completes it, before onComplete runs; completed is set (release) after
// onComplete has returned, so a thread that sees it true (acquire) sees them.
struct ReadRequest {
    std::vector<uint8_t> buffer;
    NTSTATUS status = STATUS_PENDING;
    KSSTREAM_HEADER header{};
    KS_FRAME_INFO frameInfo{};
    std::atomic<bool> completed = false;
};

class Stream;

class Device {
public:
    // Allocates a zeroed device extension of the registered size and sends
    // SRB_INITIALIZE_DEVICE; on success also SRB_GET_STREAM_INFO (into a
    // buffer of StreamDescriptorSize bytes) and SRB_INITIALIZATION_COMPLETE.
    // Returns null with *status set when initialisation fails (after
    // SRB_UNINITIALIZE_DEVICE when SRB_INITIALIZE_DEVICE had succeeded);
    // STATUS_NO_SUCH_DEVICE when no driver has registered.
    // The stand-in's own memory (extensions, SRBs, descriptors) is not pool
    // memory: allocation counts, injected failures and leak reports are the
    // driver's alone.
    static std::unique_ptr<Device> Create(PDEVICE_OBJECT physicalDeviceObject, NTSTATUS* status);
    // Closes an open stream, sends SRB_UNINITIALIZE_DEVICE, checks the ledger
    // (SRBs outstanding, SRBs written after their completion) and that nothing
    // is live in the extension, then frees it.
    ~Device();

    PVOID Extension();
    const HW_STREAM_DESCRIPTOR& StreamDescriptor();

    // Any adapter SRB, synchronously: waits for its completion notification
    // and returns its status. actualBytes receives ActualBytesTransferred.
    // Every synchronous request is sent from the calling thread, which must be
    // at PASSIVE_LEVEL (a violation otherwise).
    NTSTATUS SendAdapterRequest(SRB_COMMAND command, PVOID commandData, ULONG* actualBytes = nullptr,
                                PHW_STREAM_OBJECT stream = nullptr);

    // Checked against the device property table of the stream descriptor
    // before anything reaches the driver: an unknown set or id, or a direction
    // the item does not support, gives STATUS_NOT_IMPLEMENTED; size below the
    // item's MinData (or below its MinProperty, when that exceeds a KSPROPERTY:
    // the data buffer then carries the property structure) gives
    // STATUS_BUFFER_TOO_SMALL. PropertySetID is the set's index in the table.
    NTSTATUS GetDeviceProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned = nullptr);
    NTSTATUS SetDeviceProperty(const GUID& set, ULONG id, PVOID data, ULONG size);
    // SRB_GET_DATA_INTERSECTION for stream 0 against the given range.
    NTSTATUS Intersect(const KSDATARANGE* range, PVOID formatBuffer, ULONG bufferSize, ULONG* actualBytes);

    // SRB_OPEN_STREAM with a stream object for the stream number; null with
    // *status set on failure.
    std::unique_ptr<Stream> OpenStream(ULONG streamNumber, const KSDATAFORMAT* format, NTSTATUS* status);
    // Streams opened and not yet closed.
    size_t OpenStreams();

    struct Impl;

private:
    explicit Device(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class Stream;
};

class Stream {
public:
    // Sends SRB_CLOSE_STREAM if still open.
    ~Stream();
    // Sends SRB_CLOSE_STREAM (once; later calls return STATUS_SUCCESS), then
    // reports every data SRB of the stream the driver has not completed.
    NTSTATUS Close();

    PHW_STREAM_OBJECT Object();  // null once closed

    // Any stream control SRB, synchronously. commandData is stored in
    // CommandData as given: a pointer, or a value cast to one.
    // On a closed stream these return STATUS_INVALID_PARAMETER.
    NTSTATUS SendControl(SRB_COMMAND command, PVOID commandData, ULONG* actualBytes = nullptr);
    NTSTATUS SetState(KSSTATE state);
    NTSTATUS GetState(KSSTATE* state);
    NTSTATUS ProposeFormat(const KSDATAFORMAT* format);
    NTSTATUS SetFormat(const KSDATAFORMAT* format);
    NTSTATUS IndicateMasterClock(MasterClock* clock);  // null: no clock
    // Checked against the stream's property table like GetDeviceProperty.
    NTSTATUS GetProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned = nullptr);

    // Submits a capture request of bufferBytes; onComplete runs in the completing context
    // (possibly at DISPATCH_LEVEL: keep it short) once the driver completes it.
    // That context may be inside the driver with its spin lock held: onComplete
    // must not call back into the stream or the device (hand the request to
    // another thread instead).
    // Timeouts count down once per second of stand-in time and call the
    // driver's HwRequestTimeoutHandler when they run out (0: no timeout).
    // While timed requests are outstanding the stream class keeps one kernel
    // timer armed for this. On a closed stream the request completes at once
    // with STATUS_INVALID_PARAMETER. The capture buffer is a fresh one of
    // zeros, or `buffer` when given: one of an earlier request, handed out
    // again as an application's allocator does, with what it held (sized to
    // bufferBytes).
    std::shared_ptr<ReadRequest> SubmitRead(uint32_t bufferBytes, ULONG timeoutSeconds = 10,
                                            std::function<void(ReadRequest&)> onComplete = {},
                                            std::vector<uint8_t> buffer = {});
    // Asks the driver to cancel the request (HwCancelPacket, called at
    // DISPATCH_LEVEL) if it is still outstanding; nothing otherwise.
    void Cancel(const std::shared_ptr<ReadRequest>& request);
    // Sends SRB_WRITE_DATA (the pin takes none) and returns its status.
    NTSTATUS SubmitWrite();
    size_t OutstandingReads();

    struct Impl;

private:
    friend class Device;
    explicit Stream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Ledger figures: SRBs issued and completed since the last LoadDriver, and
// SRBs outstanding now.
struct SrbLedger {
    uint64_t issued = 0;
    uint64_t completed = 0;
    uint64_t outstanding = 0;
};
SrbLedger Ledger();

}  // namespace standin
