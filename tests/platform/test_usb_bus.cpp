// The USB bus stand-in with a tiny device model, and the configuration
// helpers of the USB driver interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/standin.h"
#include "platform/usb.h"
#include "platform/usb_bus.h"
#include "tests/support/fake_usb_device.h"
#include "tests/support/usb_descriptors.h"
#include "tests/support/verified_test.h"

namespace {

// Bit 7 of an endpoint address gives the direction, so 0x01 is OUT while 0x82 and 0x83 are IN. The
// tests index the selected pipes in this same order: pipes[0] for commands, pipes[1] for frames,
// pipes[2] for status. SelectConfigurationFillsEveryPipe checks that order.
constexpr UCHAR kCommandEndpoint = 0x01;
constexpr UCHAR kFrameEndpoint = 0x82;
constexpr UCHAR kStatusEndpoint = 0x83;

// The fake camera's configuration carries a class-specific descriptor that
// a walk must step over.
constexpr bool kClassSpecific = true;

using support::FakeUsbDevice;

// The two values differ when a request pends: returned is then STATUS_PENDING and status is what
// the I/O status block received later. Tests that count pended requests look at returned, those
// that check an outcome look at status.
struct SyncResult {
    NTSTATUS returned;  // by IofCallDriver
    NTSTATUS status;    // final
};

// The driver's synchronous pattern: a built request, an event, a wait when it pends.
SyncResult SubmitAndWait(PDEVICE_OBJECT pdo, ULONG code, PVOID argument)
{
    // The IRP refers to both the event and io, which live in this stack frame. The function must
    // therefore not return while the request is pending, and the wait below has no timeout: a
    // request the bus never completes hangs the test here.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    // No input or output buffer is passed; TRUE makes this an internal device control request. Its
    // one operand, a URB or a ULONG to fill, travels in Argument1 of the next stack location,
    // which is the one the called driver sees, so it has to be set before IofCallDriver. An IRP
    // built this way is released by the I/O manager on completion and is not freed here.
    PIRP irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &io);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    NTSTATUS returned = IofCallDriver(pdo, irp);
    // Without pending, the returned value already is the final status, so it fills both fields and
    // the event is not waited for.
    if (returned != STATUS_PENDING) {
        return {returned, returned};
    }
    KeWaitForSingleObject(&event, Suspended, KernelMode, FALSE, nullptr);
    return {returned, io.Status};
}

SyncResult SubmitUrb(PDEVICE_OBJECT pdo, URB& urb)
{
    return SubmitAndWait(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
}

// Hdr.Length is the size of this one member of the URB union, not sizeof(URB);
// RefusesMalformedTransfers shows the bus rejecting a different length. TransferBufferLength works
// in both directions: the room offered on submission, the bytes moved after completion. The buffer
// is only pointed to, so it must live until the request completes.
URB BulkUrb(USBD_PIPE_HANDLE pipe, ULONG flags, void* buffer, ULONG length)
{
    URB urb{};
    urb.UrbBulkOrInterruptTransfer.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    urb.UrbBulkOrInterruptTransfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb.UrbBulkOrInterruptTransfer.PipeHandle = pipe;
    urb.UrbBulkOrInterruptTransfer.TransferFlags = flags;
    urb.UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
    urb.UrbBulkOrInterruptTransfer.TransferBufferLength = length;
    return urb;
}

// Abort and reset requests share this layout and differ only in the function code, so both are
// built here.
URB PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe)
{
    URB urb{};
    urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = function;
    urb.UrbPipeRequest.PipeHandle = pipe;
    return urb;
}

// Everything is copied out of the URB, which is gone by the time a caller sees this. After an
// early failure the members keep these defaults and pipes is empty, which is why tests assert on
// the result before they index pipes.
struct Selection {
    SyncResult result{};
    USBD_STATUS urbStatus = 0;
    USHORT urbLength = 0;
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
    USBD_INTERFACE_HANDLE interface = nullptr;
    std::vector<USBD_PIPE_INFORMATION> pipes;
};

// Selects the first interface as the driver does (maximum transfer sizes
// 128, 2 MiB, 128), after corrupt has had its way with the URB.
Selection SelectConfiguration(PDEVICE_OBJECT pdo, FakeUsbDevice& camera, const std::function<void(PURB)>& corrupt = {})
{
    // The URB keeps a pointer to this descriptor instead of a copy, so the vector has to stay
    // alive until the request has completed.
    std::vector<uint8_t> config = camera.Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0);
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // Five times -1 matches any interface, so the parse yields the first one. The entry with a
    // null descriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1), nullptr},
                                         {nullptr, nullptr}};
    Selection s;
    if (list[0].InterfaceDescriptor == nullptr) {
        ADD_FAILURE() << "no interface";
        return s;
    }
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    if (urb == nullptr) {
        ADD_FAILURE() << "no URB";
        return s;
    }
    // Creating the request stored a pointer into the URB in list[0].Interface. The pipe count is
    // read before corrupt runs, so a test that falsifies NumberOfPipes does not change how many
    // entries are copied out at the end.
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    const ULONG pipes = info->NumberOfPipes;
    USBD_PIPE_INFORMATION* pipe = info->Pipes;
    for (ULONG i = 0; i < pipes; ++i) {
        // Index 1 is the frame pipe and gets 2 MiB, the others 128 bytes.
        // RefusesMalformedTransfers relies on the 128 when it sends 129 bytes to the command pipe.
        pipe[i].MaximumTransferSize = i == 1 ? 2 * 1024 * 1024 : 128;
    }
    if (corrupt) {
        corrupt(urb);
    }
    s.result = SubmitAndWait(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
    // info and pipe point into the URB, so all results have to be copied before ExFreePool.
    s.urbStatus = urb->UrbHeader.Status;
    s.urbLength = urb->UrbHeader.Length;
    s.configuration = urb->UrbSelectConfiguration.ConfigurationHandle;
    s.interface = info->InterfaceHandle;
    s.pipes.assign(pipe, pipe + pipes);
    ExFreePool(urb);
    return s;
}

// Completions seen by the test's IRPs, in the order they ran.
struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<const void*> order;  // guarded by mutex

    // The pointer serves as an identity only: tests compare it with the addresses of their
    // requests and do not read through it.
    void Add(const void* who)
    {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(who);
        changed.notify_all();
    }
    // Waits for n completions (a hang guard, not a timing check).
    std::vector<const void*> WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The count is cumulative over the life of the log, so a second wait must include the
        // earlier completions. On a timeout the expectation fails but the shorter list is still
        // returned; callers that index it assert its size first.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() >= n; }));
        return order;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size();
    }
};

// A request with an IRP of its own and a completion routine, as the driver's
// read slots are built.
struct Request {
    // Bytes kept behind the room a transfer is told about. They hold the fill value, so a copy
    // that runs too far becomes visible.
    static constexpr size_t kGuard = 16;

    // The IRP has one stack location more than the target device asks for. It belongs to this
    // object for its whole life, unlike the one SubmitAndWait builds.
    Request(PDEVICE_OBJECT pdo, Log& log) : pdo(pdo), log(log), irp(IoAllocateIrp(CCHAR(pdo->StackSize + 1), FALSE)) {}
    // The IRP must have come back from the bus before the request is destroyed. A test that gives
    // up on a pending transfer sets irp to null first, and the check then skips the free.
    ~Request()
    {
        if (irp != nullptr) {
            IoFreeIrp(irp);
        }
    }
    // A copy would free the same IRP twice, and its URB would still point into the other object's
    // buffer.
    Request(const Request&) = delete;

    void BulkIn(USBD_PIPE_HANDLE pipe, ULONG length)
    {
        // The whole buffer, guard included, is filled with 0xEE, but the URB is told only length:
        // a read of 8 bytes gets a 24-byte buffer. Calling this again while the transfer is
        // pending would pull the buffer and the URB from under the bus.
        buffer.assign(length + kGuard, 0xEE);
        urb = BulkUrb(pipe, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer.data(), length);
    }

    // The completion routine may already have run when this returns, as with inline completion or
    // a request that fails at once. A return of STATUS_PENDING means the outcome is to be read
    // from the members once the log shows this request.
    NTSTATUS Submit()
    {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &urb;
        // The three TRUE values ask for the routine on success, on error and on cancellation.
        // Aborted and unplugged transfers therefore reach the log as well.
        IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
        return IofCallDriver(pdo, irp);
    }

    // The results are stored before Add takes the log's mutex. A test thread that has seen this
    // request in the log, under the same mutex, thus also sees its fields, even when the routine
    // ran on the bus's thread.
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* r = static_cast<Request*>(context);
        r->status = irp->IoStatus.Status;
        r->irql = KeGetCurrentIrql();
        r->thread = std::this_thread::get_id();
        // The tag has to be fetched inside the routine; once the completion is over, the same call
        // yields nullopt.
        r->tag = standin::UsbBus::CompletingTransferTag();
        r->log.Add(r);
        // This status stops the I/O manager from completing the IRP any further, so ownership
        // returns to the Request and its destructor can free it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Before completion this is the room offered by BulkIn, afterwards the number of bytes that
    // arrived.
    ULONG Length() const { return urb.UrbBulkOrInterruptTransfer.TransferBufferLength; }
    USBD_STATUS UrbStatus() const { return urb.UrbHeader.Status; }

    PDEVICE_OBJECT pdo;
    Log& log;
    PIRP irp;
    URB urb{};
    std::vector<uint8_t> buffer;
    // Written by the completion routine before it logs the request.
    NTSTATUS status = STATUS_PENDING;
    // Starts at a level other than the one the tests expect, so finding DISPATCH_LEVEL proves that
    // the routine ran and recorded it.
    KIRQL irql = PASSIVE_LEVEL;
    std::thread::id thread;
    std::optional<uint64_t> tag;
};

class UsbBusTest : public VerifiedTest {};

// ---------------------------------------------------------------- requests

TEST_F(UsbBusTest, DescriptorReadsCopyWhatFits)
{
    FakeUsbDevice camera(3, kClassSpecific);
    standin::UsbBus bus(camera);
    // The full length of the configuration, class-specific descriptor included, is what the
    // 1000-byte request should be cut down to.
    const size_t total = support::ConfigurationDescriptorBytes(3, kClassSpecific).size();
    struct Case {
        UCHAR type;
        ULONG requested;
        size_t expected;
    };
    // The expected count is the smaller of the request and the descriptor. The device descriptor
    // has 18 bytes, so asking for 64 yields 18; asking for 9 bytes of the configuration yields
    // just its header, from which the total length can be read. A request for 0 bytes succeeds and
    // copies nothing.
    const Case cases[] = {
        {1, 18, 18}, {1, 64, 18}, {2, 9, 9}, {2, 25, 25}, {2, 1000, total}, {2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", " << c.requested << " bytes");
        // Eight bytes more than requested, all 0xEE. For the 64-byte device descriptor request the
        // buffer has 72 bytes, of which the first 18 must match the descriptor and the other 54
        // must be untouched.
        std::vector<uint8_t> buffer(c.requested + 8, 0xEE);
        URB urb{};
        _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb.UrbControlDescriptorRequest;
        r.Hdr.Length = sizeof r;
        r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        r.TransferBuffer = buffer.data();
        r.TransferBufferLength = c.requested;
        r.DescriptorType = c.type;
        EXPECT_EQ(SubmitUrb(bus.PhysicalDeviceObject(), urb).status, STATUS_SUCCESS);
        EXPECT_EQ(r.Hdr.Status, USBD_STATUS_SUCCESS);
        ASSERT_EQ(r.TransferBufferLength, c.expected);
        std::vector<uint8_t> source = camera.Descriptor(c.type, 0);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.expected, source.begin()));
        EXPECT_TRUE(std::all_of(buffer.begin() + c.expected, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
    }
    URB unknown{};
    unknown.UrbControlDescriptorRequest.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    unknown.UrbControlDescriptorRequest.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    // The device model has no descriptor of this type and answers with a stall, which the bus
    // turns into STATUS_UNSUCCESSFUL while the URB keeps the precise USBD status.
    unknown.UrbControlDescriptorRequest.DescriptorType = 7;
    EXPECT_EQ(SubmitUrb(bus.PhysicalDeviceObject(), unknown).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(unknown.UrbHeader.Status, USBD_STATUS_STALL_PID);
}

class UsbBusSelectTest : public VerifiedTest, public testing::WithParamInterface<int> {};

TEST_P(UsbBusSelectTest, SelectConfigurationFillsEveryPipe)
{
    const int endpoints = GetParam();
    FakeUsbDevice camera(endpoints, kClassSpecific);
    standin::UsbBus bus(camera);
    Selection s = SelectConfiguration(bus.PhysicalDeviceObject(), camera);
    EXPECT_EQ(s.result.status, STATUS_SUCCESS);
    EXPECT_EQ(s.urbStatus, USBD_STATUS_SUCCESS);
    // The length covers the fixed header plus one interface entry sized for this number of pipes.
    EXPECT_EQ(s.urbLength, standin::kSelectConfigurationHeaderSize + standin::InterfaceInformationSize(endpoints));
    EXPECT_NE(s.configuration, nullptr);
    EXPECT_NE(s.interface, nullptr);
    EXPECT_EQ(camera.Configurations(), 1);
    const UCHAR addresses[] = {kCommandEndpoint, kFrameEndpoint, kStatusEndpoint};
    const USHORT packets[] = {512, 512, 64};
    ASSERT_EQ(s.pipes.size(), size_t(endpoints));
    for (int i = 0; i < endpoints; ++i) {
        EXPECT_NE(s.pipes[i].PipeHandle, nullptr);
        // Handles must differ pairwise, because a transfer names its pipe by the handle alone.
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(s.pipes[i].PipeHandle, s.pipes[j].PipeHandle);
        }
        EXPECT_EQ(s.pipes[i].EndpointAddress, addresses[i]);
        EXPECT_EQ(s.pipes[i].PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(s.pipes[i].MaximumPacketSize, packets[i]);
    }
    // Selecting again keeps the handles.
    Selection again = SelectConfiguration(bus.PhysicalDeviceObject(), camera);
    ASSERT_EQ(again.pipes.size(), s.pipes.size());
    for (int i = 0; i < endpoints; ++i) {
        EXPECT_EQ(again.pipes[i].PipeHandle, s.pipes[i].PipeHandle);
    }
}

// With 2 endpoints the interface has the command and frame pipes, with 3 also the status pipe.
INSTANTIATE_TEST_SUITE_P(Endpoints, UsbBusSelectTest, testing::Values(2, 3));

TEST_F(UsbBusTest, SelectConfigurationRefusesAnInconsistentUrb)
{
    struct Case {
        const char* what;
        std::function<void(PURB)> corrupt;
    };
    // Points at the first interface entry inside the URB, so each case can damage one field and
    // leave the rest as the helper built it.
    auto info = [](PURB urb) { return &urb->UrbSelectConfiguration.Interface; };
    const Case cases[] = {
        {"one pipe more than the interface length", [&](PURB u) { info(u)->NumberOfPipes += 1; }},
        {"one pipe fewer, lengths adjusted",
         [&](PURB u) {
             // The order matters: the interface length is computed from the lowered pipe count,
             // and the URB length from that new interface length. The URB then agrees with itself,
             // and the only thing wrong is that it describes 2 pipes where the device's interface
             // has 3 endpoints.
             info(u)->NumberOfPipes -= 1;
             info(u)->Length = USHORT(standin::InterfaceInformationSize(info(u)->NumberOfPipes));
             u->UrbHeader.Length = USHORT(standin::kSelectConfigurationHeaderSize + info(u)->Length);
         }},
        {"interface length too small", [&](PURB u) { info(u)->Length -= 4; }},
        {"URB length too small", [&](PURB u) { u->UrbHeader.Length -= 4; }},
        {"URB without interfaces", [&](PURB u) { u->UrbHeader.Length = standin::kSelectConfigurationHeaderSize; }},
        {"URB shorter than its header", [&](PURB u) { u->UrbHeader.Length = 8; }},
        {"interface the device lacks", [&](PURB u) { info(u)->InterfaceNumber = 5; }},
        {"no configuration descriptor", [&](PURB u) { u->UrbSelectConfiguration.ConfigurationDescriptor = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own device and bus, so the count of configurations below belongs to
        // that case alone.
        FakeUsbDevice camera(3, kClassSpecific);
        standin::UsbBus bus(camera);
        Selection s = SelectConfiguration(bus.PhysicalDeviceObject(), camera, c.corrupt);
        EXPECT_EQ(s.result.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(s.urbStatus, USBD_STATUS_INVALID_PARAMETER);
        // The helper copied the pipe entries by the count from before the damage, so all three are
        // looked at. A refusal must leave no handle behind in them and must not reach the device.
        for (const USBD_PIPE_INFORMATION& p : s.pipes) {
            EXPECT_EQ(p.PipeHandle, nullptr);
        }
        EXPECT_EQ(camera.Configurations(), 0);
    }
}

// The two settings are independent. inlineCompletion decides whether completions run in the
// calling thread or on the bus's own; pendFraction decides how many of the requests that could
// finish at once return STATUS_PENDING instead. IN transfers wait for an answer and pend at any
// fraction.
struct PathCase {
    bool inlineCompletion;
    double pendFraction;
};

class UsbBusPathTest : public VerifiedTest, public testing::WithParamInterface<PathCase> {
protected:
    standin::UsbBusOptions Options()
    {
        standin::UsbBusOptions o;
        o.inlineCompletion = GetParam().inlineCompletion;
        o.pendFraction = GetParam().pendFraction;
        // A fixed seed makes the random choices repeatable, so the 0.5 cases do not vary from run
        // to run.
        o.seed = 11;
        return o;
    }
};

TEST_P(UsbBusPathTest, OutTransfersReachTheDeviceWhetherTheyPendOrNot)
{
    FakeUsbDevice camera(3, kClassSpecific);
    standin::UsbBus bus(camera, Options());
    PDEVICE_OBJECT pdo = bus.PhysicalDeviceObject();
    Selection s = SelectConfiguration(pdo, camera);
    ASSERT_EQ(s.result.status, STATUS_SUCCESS);
    constexpr int kCommands = 40;
    int pended = 0;
    for (int i = 0; i < kCommands; ++i) {
        uint8_t block[48];
        // Each block is filled with its own index, so the device's record reveals a lost,
        // repeated, reordered or altered command.
        std::memset(block, i, sizeof block);
        URB urb = BulkUrb(s.pipes[0].PipeHandle, USBD_SHORT_TRANSFER_OK, block, sizeof block);
        SyncResult r = SubmitUrb(pdo, urb);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 48u);
        // Adds 1 for each request that pended. A fraction of 0 or 1 fixes the total exactly; for
        // 0.5 the test asks only that both outcomes occurred among the 40.
        pended += r.returned == STATUS_PENDING;
    }
    const double fraction = GetParam().pendFraction;
    if (fraction == 0) {
        EXPECT_EQ(pended, 0);
    } else if (fraction == 1) {
        EXPECT_EQ(pended, kCommands);
    } else {
        EXPECT_GT(pended, 0);
        EXPECT_LT(pended, kCommands);
    }
    auto outs = camera.OutBlocks();
    ASSERT_EQ(outs.size(), size_t(kCommands));
    for (int i = 0; i < kCommands; ++i) {
        EXPECT_EQ(outs[i].endpoint, kCommandEndpoint);
        EXPECT_EQ(outs[i].data, std::vector<uint8_t>(48, uint8_t(i)));
    }

    // From here on the device model answers OUT transfers with a stall. The failed command still
    // counts as a transfer, so the counter ends at 41.
    camera.outStatus = USBD_STATUS_STALL_PID;
    uint8_t block[48] = {};
    URB failing = BulkUrb(s.pipes[0].PipeHandle, USBD_SHORT_TRANSFER_OK, block, sizeof block);
    EXPECT_EQ(SubmitUrb(pdo, failing).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failing.UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(bus.Counters().outTransfers, uint64_t(kCommands + 1));
}

// The pipe's pending transfers complete, cancelled, before the abort does;
// an abort the bus fails leaves them pending.
TEST_P(UsbBusPathTest, AbortCompletesThePendingTransfersFirst)
{
    FakeUsbDevice camera(3, kClassSpecific);
    standin::UsbBus bus(camera, Options());
    PDEVICE_OBJECT pdo = bus.PhysicalDeviceObject();
    Selection s = SelectConfiguration(pdo, camera);
    ASSERT_EQ(s.result.status, STATUS_SUCCESS);
    Log log;
    std::vector<std::unique_ptr<Request>> reads;
    for (int i = 0; i < 3; ++i) {
        reads.push_back(std::make_unique<Request>(pdo, log));
        reads.back()->BulkIn(s.pipes[1].PipeHandle, 512 * 1024);
        EXPECT_EQ(reads.back()->Submit(), STATUS_PENDING);
    }
    EXPECT_EQ(bus.PendingIn(kFrameEndpoint), 3u);

    // One made to fail ends none of them.
    bus.FailAborts(1);
    // The failing abort logs to a list of its own. That keeps it out of the completion order
    // checked later and lets the empty main log show that none of the three reads was ended by it.
    Log failedLog;
    Request failed(pdo, failedLog);
    failed.urb = PipeUrb(URB_FUNCTION_ABORT_PIPE, s.pipes[1].PipeHandle);
    failed.Submit();
    failedLog.WaitFor(1);
    EXPECT_EQ(failed.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed.UrbStatus(), USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(bus.PendingIn(kFrameEndpoint), 3u);
    EXPECT_EQ(log.Size(), 0u);
    // An abort that was made to fail is not counted, which is why the counter is 1 after the
    // successful one below.
    EXPECT_EQ(bus.Counters().aborts, 0u);

    Request abort(pdo, log);
    abort.urb = PipeUrb(URB_FUNCTION_ABORT_PIPE, s.pipes[1].PipeHandle);
    // Whether the abort pends depends on the parameters. If it does not, the three reads and the
    // abort itself must all be logged by now, hence 4 entries; at a fraction of 1 it has to pend.
    const NTSTATUS returned = abort.Submit();
    if (returned != STATUS_PENDING) {
        EXPECT_EQ(returned, STATUS_SUCCESS);
        EXPECT_EQ(log.Size(), 4u) << "completed before IofCallDriver returned";
    }
    if (GetParam().pendFraction == 1) {
        EXPECT_EQ(returned, STATUS_PENDING);
    }
    std::vector<const void*> order = log.WaitFor(4);
    ASSERT_EQ(order.size(), 4u);
    // The reads come back in the order they were submitted, with no data, and the abort is the
    // fourth entry. A driver that waits for its abort can therefore count on its reads being
    // finished.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(order[i], reads[i].get());
        EXPECT_EQ(reads[i]->status, STATUS_CANCELLED);
        EXPECT_EQ(reads[i]->UrbStatus(), USBD_STATUS_CANCELED);
        EXPECT_EQ(reads[i]->Length(), 0u);
        EXPECT_EQ(reads[i]->irql, DISPATCH_LEVEL);
    }
    EXPECT_EQ(order[3], &abort);
    EXPECT_EQ(abort.status, STATUS_SUCCESS);
    EXPECT_EQ(abort.UrbStatus(), USBD_STATUS_SUCCESS);
    EXPECT_EQ(bus.PendingIn(kFrameEndpoint), 0u);
    EXPECT_EQ(bus.Counters().aborts, 1u);

    // The pipe takes transfers again.
    Request next(pdo, log);
    next.BulkIn(s.pipes[1].PipeHandle, 64);
    EXPECT_EQ(next.Submit(), STATUS_PENDING);
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_TRUE(bus.CompleteIn(kFrameEndpoint, data, 3));
    // The fifth entry in this log: three reads, the successful abort and this transfer. The failed
    // abort went to the other log.
    log.WaitFor(5);
    EXPECT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(next.Length(), 3u);
}

// What the device tags a transfer with is seen by its completion routine
// alone, on either completion path.
TEST_F(UsbBusTest, ACompletionRoutineSeesTheTagOfItsTransfer)
{
    for (bool inlineCompletion : {false, true}) {
        SCOPED_TRACE(inlineCompletion ? "inline" : "bus thread");
        FakeUsbDevice camera(3, kClassSpecific);
        standin::UsbBusOptions options;
        options.inlineCompletion = inlineCompletion;
        standin::UsbBus bus(camera, options);
        PDEVICE_OBJECT pdo = bus.PhysicalDeviceObject();
        Selection s = SelectConfiguration(pdo, camera);
        ASSERT_EQ(s.result.status, STATUS_SUCCESS);
        Log log;
        Request tagged(pdo, log), untagged(pdo, log);
        // Transfers on a pipe are answered in submission order, so the first CompleteIn, with tag
        // 41, belongs to tagged and the second, without a tag, to untagged.
        for (Request* r : {&tagged, &untagged}) {
            r->BulkIn(s.pipes[1].PipeHandle, 8);
            EXPECT_EQ(r->Submit(), STATUS_PENDING);
        }
        const uint8_t data[4] = {1, 2, 3, 4};
        EXPECT_TRUE(bus.CompleteIn(kFrameEndpoint, data, 4, USBD_STATUS_SUCCESS, 41));
        EXPECT_TRUE(bus.CompleteIn(kFrameEndpoint, data, 4));
        log.WaitFor(2);
        EXPECT_EQ(tagged.tag, std::optional<uint64_t>(41));
        EXPECT_EQ(untagged.tag, std::nullopt);
        // Outside a completion routine there is no tag to see, even right after a tagged transfer
        // was completed.
        EXPECT_EQ(standin::UsbBus::CompletingTransferTag(), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, UsbBusPathTest,
                         testing::Values(PathCase{false, 0.0}, PathCase{false, 1.0}, PathCase{false, 0.5},
                                         PathCase{true, 0.0}, PathCase{true, 1.0}, PathCase{true, 0.5}));

// Submitted from one thread, answered from another, completed on the bus's
// own thread at DISPATCH_LEVEL in submission order.
TEST_F(UsbBusTest, InTransfersCompleteInSubmissionOrderAcrossThreads)
{
    FakeUsbDevice camera(3, kClassSpecific);
    standin::UsbBus bus(camera);
    PDEVICE_OBJECT pdo = bus.PhysicalDeviceObject();
    Selection s = SelectConfiguration(pdo, camera);
    ASSERT_EQ(s.result.status, STATUS_SUCCESS);
    constexpr uint32_t kTransfers = 200;
    Log log;
    std::vector<std::unique_ptr<Request>> reads;
    // All requests are built before the threads start, so the vector itself does not change while
    // the submitter walks it.
    for (uint32_t i = 0; i < kTransfers; ++i) {
        reads.push_back(std::make_unique<Request>(pdo, log));
        reads.back()->BulkIn(s.pipes[1].PipeHandle, 8);
    }
    std::thread submitter([&] {
        for (auto& r : reads) {
            EXPECT_EQ(r->Submit(), STATUS_PENDING);
        }
    });
    std::thread device([&] {
        for (uint32_t i = 0; i < kTransfers; ++i) {
            // CompleteIn returns false when nothing is pending, so the device thread waits for at
            // least one transfer before each answer. It may still overlap with later submissions,
            // which is the interleaving under test.
            ASSERT_TRUE(bus.WaitForPendingIn(kFrameEndpoint, 1));
            // The answer is the running index, 4 bytes into a transfer with room for 8. Read
            // number 7 must therefore come back with length 4 and payload 7.
            EXPECT_TRUE(bus.CompleteIn(kFrameEndpoint, reinterpret_cast<const uint8_t*>(&i), sizeof i));
        }
    });
    // The ids have to be taken before the joins: a joined std::thread reports the empty id, and
    // the comparisons below would then hold for any thread.
    const std::thread::id submitterId = submitter.get_id();
    const std::thread::id deviceId = device.get_id();
    submitter.join();
    device.join();
    std::vector<const void*> order = log.WaitFor(kTransfers);
    ASSERT_EQ(order.size(), size_t(kTransfers));
    for (uint32_t i = 0; i < kTransfers; ++i) {
        ASSERT_EQ(order[i], reads[i].get()) << i;
        uint32_t payload = 0;
        std::memcpy(&payload, reads[i]->buffer.data(), sizeof payload);
        EXPECT_EQ(payload, i);
        EXPECT_EQ(reads[i]->Length(), 4u);
        EXPECT_EQ(reads[i]->irql, DISPATCH_LEVEL);
        EXPECT_NE(reads[i]->thread, submitterId);
        EXPECT_NE(reads[i]->thread, deviceId);
    }
    EXPECT_EQ(bus.Counters().inTransfersCompleted, kTransfers);
}

TEST_F(UsbBusTest, AnAnswerLongerThanTheTransferIsBabble)
{
    FakeUsbDevice camera(3, kClassSpecific);
    standin::UsbBusOptions options;
    options.inlineCompletion = true;
    standin::UsbBus bus(camera, options);
    PDEVICE_OBJECT pdo = bus.PhysicalDeviceObject();
    Selection s = SelectConfiguration(pdo, camera);
    ASSERT_EQ(s.result.status, STATUS_SUCCESS);
    struct Case {
        uint32_t answer;
        USBD_STATUS given;
        USBD_STATUS usbd;
        NTSTATUS status;
        ULONG copied;
    };
    constexpr ULONG kRoom = 100;
    // 101 bytes is the smallest answer that overruns the room of 100: the first 100 are copied and
    // the transfer ends as babble. Exactly 100 succeeds. In the last case the answer fits, so the
    // status given by the device is kept and its 40 bytes are still delivered.
    const Case cases[] = {
        {150, USBD_STATUS_SUCCESS, USBD_STATUS_BABBLE_DETECTED, STATUS_UNSUCCESSFUL, kRoom},
        {101, USBD_STATUS_SUCCESS, USBD_STATUS_BABBLE_DETECTED, STATUS_UNSUCCESSFUL, kRoom},
        {100, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, STATUS_SUCCESS, 100},
        {40, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, STATUS_SUCCESS, 40},
        {0, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, STATUS_SUCCESS, 0},
        {40, USBD_STATUS_XACT_ERROR, USBD_STATUS_XACT_ERROR, STATUS_UNSUCCESSFUL, 40},
    };
    std::vector<uint8_t> answer(200);
    for (size_t i = 0; i < answer.size(); ++i) {
        // The values run from 1 to 200 and so never equal the fill value 0xEE, which is 238.
        // Copied and untouched bytes cannot be confused.
        answer[i] = uint8_t(i + 1);
    }
    Log log;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.answer << " bytes");
        Request read(pdo, log);
        read.BulkIn(s.pipes[1].PipeHandle, kRoom);
        ASSERT_EQ(read.Submit(), STATUS_PENDING);
        ASSERT_TRUE(bus.CompleteIn(kFrameEndpoint, answer.data(), c.answer, c.given));
        // Inline: done before CompleteIn returned, in this thread, at DISPATCH_LEVEL.
        EXPECT_EQ(read.thread, std::this_thread::get_id());
        EXPECT_EQ(read.irql, DISPATCH_LEVEL);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.UrbStatus(), c.usbd);
        EXPECT_EQ(read.Length(), c.copied);
        EXPECT_TRUE(std::equal(read.buffer.begin(), read.buffer.begin() + c.copied, answer.begin()));
        EXPECT_TRUE(
            std::all_of(read.buffer.begin() + c.copied, read.buffer.end(), [](uint8_t b) { return b == 0xEE; }));
    }
    // Each read above has been answered, so the pipe has nothing left to take this byte.
    EXPECT_FALSE(bus.CompleteIn(kFrameEndpoint, answer.data(), 1)) << "nothing pending";
}

TEST_F(UsbBusTest, UnplugFailsTransfersAndClearsThePortStatus)
{
    FakeUsbDevice camera(3, kClassSpecific);
    standin::UsbBusOptions options;
    options.inlineCompletion = true;
    standin::UsbBus bus(camera, options);
    PDEVICE_OBJECT pdo = bus.PhysicalDeviceObject();
    Selection s = SelectConfiguration(pdo, camera);
    ASSERT_EQ(s.result.status, STATUS_SUCCESS);
    auto portStatus = [&] {
        // Starts with all bits set, so the 0 expected after the unplug must have been written by
        // the bus.
        ULONG status = 0xFFFFFFFF;
        EXPECT_EQ(SubmitAndWait(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status).status, STATUS_SUCCESS);
        return status;
    };
    EXPECT_EQ(portStatus(), USBD_PORT_ENABLED | USBD_PORT_CONNECTED);

    Log log;
    Request first(pdo, log);
    Request second(pdo, log);
    first.BulkIn(s.pipes[1].PipeHandle, 64);
    second.BulkIn(s.pipes[2].PipeHandle, 64);
    ASSERT_EQ(first.Submit(), STATUS_PENDING);
    ASSERT_EQ(second.Submit(), STATUS_PENDING);
    // Completion is inline, so both reads, on different pipes, are finished when this returns and
    // their fields can be checked without waiting on the log.
    bus.Unplug();
    EXPECT_FALSE(bus.Connected());
    for (Request* r : {&first, &second}) {
        EXPECT_EQ(r->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(r->UrbStatus(), USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_EQ(portStatus(), 0u);

    Request late(pdo, log);
    late.BulkIn(s.pipes[1].PipeHandle, 64);
    // The return value is not looked at; the routine has already stored the final status by the
    // time Submit returns.
    late.Submit();
    EXPECT_EQ(late.status, STATUS_DEVICE_NOT_CONNECTED) << "fails at once";
    EXPECT_EQ(late.UrbStatus(), USBD_STATUS_DEVICE_GONE);
    uint8_t block[48] = {};
    URB command = BulkUrb(s.pipes[0].PipeHandle, 0, block, sizeof block);
    EXPECT_EQ(SubmitUrb(pdo, command).status, STATUS_DEVICE_NOT_CONNECTED);
    // The command was refused by the bus and did not reach the device model.
    EXPECT_TRUE(camera.OutBlocks().empty());
    EXPECT_EQ(SubmitAndWait(pdo, IOCTL_INTERNAL_USB_RESET_PORT, nullptr).status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(bus.CompleteIn(kFrameEndpoint, block, 1));

    bus.Replug();
    EXPECT_EQ(portStatus(), USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
    // After the replug the pipe handles from the first selection are used again, without selecting
    // the configuration a second time.
    Request again(pdo, log);
    again.BulkIn(s.pipes[1].PipeHandle, 64);
    ASSERT_EQ(again.Submit(), STATUS_PENDING);
    EXPECT_TRUE(bus.CompleteIn(kFrameEndpoint, block, 1));
    EXPECT_EQ(again.status, STATUS_SUCCESS);
}

TEST_F(UsbBusTest, RefusesMalformedTransfers)
{
    FakeUsbDevice camera(3, kClassSpecific);
    standin::UsbBus bus(camera);
    PDEVICE_OBJECT pdo = bus.PhysicalDeviceObject();
    Selection s = SelectConfiguration(pdo, camera);
    ASSERT_EQ(s.result.status, STATUS_SUCCESS);
    USBD_PIPE_HANDLE command = s.pipes[0].PipeHandle;
    USBD_PIPE_HANDLE frames = s.pipes[1].PipeHandle;
    // Besides serving as transfer buffer, its address stands in as a pipe handle the bus has not
    // given out, in the abort and reset cases.
    static uint8_t buffer[256];
    struct Case {
        const char* what;
        URB urb;
        USBD_STATUS usbd;
    };
    URB wrongLength = BulkUrb(command, 0, buffer, 48);
    wrongLength.UrbHeader.Length = 70;
    URB unknownFunction = BulkUrb(command, 0, buffer, 48);
    unknownFunction.UrbHeader.Function = 0x0042;
    // Each URB breaks one rule. The 129-byte transfer is one byte over the 128 that the selection
    // helper set for the command pipe. An unknown function has a USBD status of its own, while the
    // final NTSTATUS is the same for all cases.
    const Case cases[] = {
        {"unknown pipe handle", BulkUrb(reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0x1234)), 0, buffer, 48),
         USBD_STATUS_INVALID_PARAMETER},
        {"IN on the OUT pipe", BulkUrb(command, USBD_TRANSFER_DIRECTION_IN, buffer, 48), USBD_STATUS_INVALID_PARAMETER},
        {"OUT on the IN pipe", BulkUrb(frames, 0, buffer, 48), USBD_STATUS_INVALID_PARAMETER},
        {"longer than the pipe's maximum", BulkUrb(command, 0, buffer, 129), USBD_STATUS_INVALID_PARAMETER},
        {"no buffer", BulkUrb(command, 0, nullptr, 48), USBD_STATUS_INVALID_PARAMETER},
        {"wrong URB length", wrongLength, USBD_STATUS_INVALID_PARAMETER},
        {"unknown function", unknownFunction, USBD_STATUS_INVALID_URB_FUNCTION},
        {"abort of an unknown pipe", PipeUrb(URB_FUNCTION_ABORT_PIPE, buffer), USBD_STATUS_INVALID_PARAMETER},
        {"reset of an unknown pipe", PipeUrb(URB_FUNCTION_RESET_PIPE, buffer), USBD_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases are const and the bus writes its status into the URB, so a copy is submitted.
        URB urb = c.urb;
        EXPECT_EQ(SubmitUrb(pdo, urb).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb.UrbHeader.Status, c.usbd);
    }
    // Nothing refused may leave a trace: no data at the device, and no transfer left waiting on
    // the frame pipe.
    EXPECT_TRUE(camera.OutBlocks().empty());
    EXPECT_EQ(bus.PendingIn(kFrameEndpoint), 0u);
    EXPECT_EQ(SubmitAndWait(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, nullptr).status, STATUS_INVALID_PARAMETER);
}

TEST_F(UsbBusTest, PortAndPipeResetsAreCounted)
{
    FakeUsbDevice camera(3, kClassSpecific);
    standin::UsbBus bus(camera);
    PDEVICE_OBJECT pdo = bus.PhysicalDeviceObject();
    Selection s = SelectConfiguration(pdo, camera);
    ASSERT_EQ(s.result.status, STATUS_SUCCESS);
    EXPECT_EQ(SubmitAndWait(pdo, IOCTL_INTERNAL_USB_RESET_PORT, nullptr).status, STATUS_SUCCESS);
    URB reset = PipeUrb(URB_FUNCTION_RESET_PIPE, s.pipes[1].PipeHandle);
    EXPECT_EQ(SubmitUrb(pdo, reset).status, STATUS_SUCCESS);
    EXPECT_EQ(reset.UrbHeader.Status, USBD_STATUS_SUCCESS);
    ULONG port = 0;
    EXPECT_EQ(SubmitAndWait(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port).status, STATUS_SUCCESS);
    EXPECT_EQ(camera.PortResets(), 1);
    standin::UsbBusCounters counters = bus.Counters();
    EXPECT_EQ(counters.portResets, 1u);
    EXPECT_EQ(counters.pipeResets, 1u);
    EXPECT_EQ(counters.portStatusQueries, 1u);
    // Port resets and port status queries are control codes without a URB, so they have counters
    // of their own and do not add to this one.
    EXPECT_EQ(counters.urbs, 2u) << "select configuration and the pipe reset";
}

TEST_F(UsbBusTest, RemovingTheBusWithTransfersPendingIsReported)
{
    FakeUsbDevice camera(3, kClassSpecific);
    // Held by pointer so that the test can destroy the bus while the request, the log and the
    // device model are still alive.
    auto bus = std::make_unique<standin::UsbBus>(camera);
    PDEVICE_OBJECT pdo = bus->PhysicalDeviceObject();
    Selection s = SelectConfiguration(pdo, camera);
    ASSERT_EQ(s.result.status, STATUS_SUCCESS);
    Log log;
    auto read = std::make_unique<Request>(pdo, log);
    read->BulkIn(s.pipes[1].PipeHandle, 64);
    ASSERT_EQ(read->Submit(), STATUS_PENDING);
    bus.reset();
    // The report must name the endpoint, so that a stuck transfer can be traced to its pipe: 0x82
    // is the frame pipe the read was submitted on.
    EXPECT_TRUE(OneViolationMentioning({"pending", "0x82"}));
    EXPECT_EQ(log.Size(), 0u) << "nothing is completed into a driver that may be gone";
    // The IRP is still the bus's as far as the kernel knows: drop everything.
    read->irp = nullptr;
    standin::Reset(standin::ClockMode::Manual);
}

// Which of n port status queries pended (each query is one random choice).
std::vector<bool> PendedQueries(standin::UsbBus& bus, int n)
{
    // The queries run one after another, each finished before the next starts, so the sequence
    // depends only on the state of the bus's random choices.
    std::vector<bool> pended;
    for (int i = 0; i < n; ++i) {
        ULONG port = 0;
        pended.push_back(
            SubmitAndWait(bus.PhysicalDeviceObject(), IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port).returned ==
            STATUS_PENDING);
    }
    return pended;
}

// A host that keeps the bus for its next run finds it as a new bus with the
// same options would be: the same requests pend, the counters start at 0;
// an IN transfer the run left pending is reported.
TEST_F(UsbBusTest, EndRunStartsTheRandomChoicesAndTheCountersAfresh)
{
    standin::UsbBusOptions options;
    options.inlineCompletion = true;
    options.seed = 23;
    FakeUsbDevice camera(3, kClassSpecific);
    standin::UsbBus fresh(camera, options);
    const std::vector<bool> expected = PendedQueries(fresh, 32);
    // Both outcomes must occur in the reference sequence. If all 32 queries went the same way, the
    // comparison at the end could succeed without a restart of the choices.
    ASSERT_NE(std::count(expected.begin(), expected.end(), true), 0);
    ASSERT_NE(std::count(expected.begin(), expected.end(), false), 0);

    standin::UsbBus kept(camera, options);
    PDEVICE_OBJECT pdo = kept.PhysicalDeviceObject();
    Selection s = SelectConfiguration(pdo, camera);
    ASSERT_EQ(s.result.status, STATUS_SUCCESS);
    // The selection, these queries and the read below move the bus away from its starting state,
    // so that EndRun has something to set back.
    PendedQueries(kept, 5);
    Log log;
    Request read(pdo, log);
    read.BulkIn(s.pipes[1].PipeHandle, 64);
    ASSERT_EQ(read.Submit(), STATUS_PENDING);
    kept.EndRun();
    EXPECT_TRUE(OneViolationMentioning({"end of a run", "1 IN transfer(s) still pending", "0x82"}));
    // The counters are fetched before the next round of queries, which would raise
    // portStatusQueries again.
    const standin::UsbBusCounters counters = kept.Counters();
    EXPECT_EQ(counters.urbs, 0u);
    EXPECT_EQ(counters.portStatusQueries, 0u);
    EXPECT_EQ(PendedQueries(kept, 32), expected);

    const uint8_t data[4] = {1, 2, 3, 4};
    // EndRun reported the read but did not complete or drop it. It can still be answered here,
    // which also brings its IRP back before the Request is destroyed.
    ASSERT_TRUE(kept.CompleteIn(kFrameEndpoint, data, sizeof data));
    EXPECT_EQ(log.WaitFor(1).size(), 1u) << "the transfer stays the driver's to complete";
}

// ------------------------------------------------------- configuration helpers

struct Descriptor {
    std::vector<uint8_t> bytes;  // exactly wTotalLength long: a read past it is caught
    PUSB_CONFIGURATION_DESCRIPTOR Config() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data()); }
    // Turns a found descriptor into its offset, so the cases can state plain numbers; -1 stands
    // for nothing found.
    int IndexOf(PUSB_INTERFACE_DESCRIPTOR d)
    {
        return d == nullptr ? -1 : int(reinterpret_cast<uint8_t*>(d) - bytes.data());
    }
};

// Interfaces at offsets 9 (number 0, class 0xFF, 2 endpoints), 32 (number 1,
// alternate 0, class 0x0E) and 41 (number 1, alternate 1, protocol 7).
Descriptor TwoInterfaces()
{
    Descriptor d;
    d.bytes = {9, 2, 0,    0, 2, 1, 0, 0x80, 50, 9, 4, 0, 0,    2, 0xFF, 0, 0, 0, 7, 5, 0x01, 2,    0, 2, 0,
               7, 5, 0x82, 2, 0, 2, 0, 9,    4,  1, 0, 0, 0x0E, 1, 0,    0, 9, 4, 1, 1, 0,    0x0E, 1, 7, 0};
    // The low byte of wTotalLength. The parts add up to 9 + 9 + 7 + 7 + 9 + 9 = 50, which fits in
    // one byte, so the high byte stays 0.
    d.bytes[2] = uint8_t(d.bytes.size());
    return d;
}

TEST(UsbdParseConfigurationDescriptor, FindsTheFirstInterfaceThatMatches)
{
    Descriptor d = TwoInterfaces();
    struct Case {
        LONG number, alternate, cls, subclass, protocol;
        int expected;
    };
    // A criterion of -1 matches anything, and the others must all hold for the same interface.
    // Asking for number 0 with alternate 1 finds nothing, although each value occurs somewhere.
    // When several interfaces match, as for class 0x0E, the first one at 32 wins.
    const Case cases[] = {
        {-1, -1, -1, -1, -1, 9}, {1, -1, -1, -1, -1, 32}, {1, 1, -1, -1, -1, 41}, {-1, -1, 0x0E, -1, -1, 32},
        {-1, -1, -1, -1, 7, 41}, {2, -1, -1, -1, -1, -1}, {0, 1, -1, -1, -1, -1}, {-1, -1, 0x0E, 1, 0, 32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d.IndexOf(USBD_ParseConfigurationDescriptorEx(d.Config(), d.Config(), c.number, c.alternate, c.cls,
                                                                c.subclass, c.protocol)),
                  c.expected)
            << c.number << " " << c.alternate << " " << c.cls << " " << c.subclass << " " << c.protocol;
    }
    // From just past the first interface, the walk finds the next one.
    EXPECT_EQ(d.IndexOf(USBD_ParseConfigurationDescriptorEx(d.Config(), d.bytes.data() + 10, -1, -1, -1, -1, -1)), -1)
        << "a start inside a descriptor walks its garbage safely";
    // Offset 18 is the first endpoint descriptor. Two steps of 7 bytes lead over 25 to 32, where
    // the second interface starts.
    EXPECT_EQ(d.IndexOf(USBD_ParseConfigurationDescriptorEx(d.Config(), d.bytes.data() + 18, -1, -1, -1, -1, -1)), 32);
}

TEST(UsbdParseConfigurationDescriptor, SurvivesHostileDescriptors)
{
    struct Case {
        const char* what;
        std::function<void(Descriptor&)> damage;
        LONG number;  // which interface is asked for (-1: any)
        LONG alternate;
        int expected;
    };
    // Shortens the data and the stated total together, so the end given in the header is also the
    // end of the bytes.
    auto cut = [](size_t total) {
        return [total](Descriptor& d) {
            d.bytes.resize(total);
            d.bytes[2] = uint8_t(total);
            d.bytes[3] = 0;
        };
    };
    // Byte 9 is the bLength of the first interface and byte 18 that of the first endpoint. A zero
    // at 18 matters only to a search that has to pass it: interface 1 is not found, but the first
    // interface at 9 still is. The last interface occupies bytes 41 to 49, so a total of 49 cuts
    // off its final byte and leaves the one at 32 whole.
    const Case cases[] = {
        {"bLength 0 before the interfaces", [](Descriptor& d) { d.bytes[9] = 0; }, -1, -1, -1},
        {"bLength 1", [](Descriptor& d) { d.bytes[9] = 1; }, -1, -1, -1},
        {"bLength past the end", [](Descriptor& d) { d.bytes[9] = 200; }, -1, -1, -1},
        {"bLength 0 ends the walk", [](Descriptor& d) { d.bytes[18] = 0; }, 1, -1, -1},
        {"bLength 0 after the match", [](Descriptor& d) { d.bytes[18] = 0; }, -1, -1, 9},
        {"interface descriptor too short to read", [](Descriptor& d) { d.bytes[9] = 4; }, -1, -1, -1},
        {"total cuts the first interface", cut(14), -1, -1, -1},
        {"total of the configuration alone", cut(9), -1, -1, -1},
        {"total shorter than the configuration", cut(5), -1, -1, -1},
        {"total 0", [](Descriptor& d) { d.bytes[2] = 0; }, -1, -1, -1},
        {"last interface cut by one byte", cut(49), 1, 1, -1},
        {"the one before it is whole", cut(49), 1, 0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Descriptor damaged = TwoInterfaces();
        c.damage(damaged);
        // Shrinking a vector keeps its old capacity, so a read past the new end could still land
        // in its own memory. The damaged bytes are therefore copied into a new vector.
        Descriptor d{std::vector<uint8_t>(damaged.bytes)};  // an allocation without slack
        EXPECT_EQ(
            d.IndexOf(USBD_ParseConfigurationDescriptorEx(d.Config(), d.Config(), c.number, c.alternate, -1, -1, -1)),
            c.expected);
    }
    Descriptor d = TwoInterfaces();
    // Offset 50 is one past the last byte, so there is no descriptor left to look at and the
    // result must be null.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(d.Config(), d.bytes.data() + d.bytes.size(), -1, -1, -1, -1, -1),
              nullptr)
        << "a start at the end";
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, nullptr, -1, -1, -1, -1, -1), nullptr);
}

class UsbdCreateConfigurationRequest : public VerifiedTest {};

TEST_F(UsbdCreateConfigurationRequest, BuildsOneInterfaceEntryPerListEntry)
{
    Descriptor d = TwoInterfaces();
    PUSB_INTERFACE_DESCRIPTOR first = USBD_ParseConfigurationDescriptorEx(d.Config(), d.Config(), 0, -1, -1, -1, -1);
    // Alternate 1 of interface 1 has no endpoints, so the second entry also covers an interface
    // with zero pipes.
    PUSB_INTERFACE_DESCRIPTOR second = USBD_ParseConfigurationDescriptorEx(d.Config(), d.Config(), 1, 1, -1, -1, -1);
    USBD_INTERFACE_LIST_ENTRY list[3] = {{first, nullptr}, {second, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(d.Config(), list);
    ASSERT_NE(urb, nullptr);
    const size_t firstSize = standin::InterfaceInformationSize(2);
    const size_t secondSize = standin::InterfaceInformationSize(0);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length, standin::kSelectConfigurationHeaderSize + firstSize + secondSize);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, d.Config());
    // The entries are laid out without gaps: the first starts right behind the fixed header, the
    // second firstSize bytes later. The list entries receive pointers into the URB, not
    // allocations of their own.
    auto* base = reinterpret_cast<uint8_t*>(urb);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(list[0].Interface), base + standin::kSelectConfigurationHeaderSize);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface),
              base + standin::kSelectConfigurationHeaderSize + firstSize);
    EXPECT_EQ(list[0].Interface->Length, firstSize);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(list[0].Interface->InterfaceNumber, 0);
    USBD_PIPE_INFORMATION* pipes = list[0].Interface->Pipes;
    for (int i = 0; i < 2; ++i) {
        // Each pipe starts with the default transfer limit and no handle. The caller may change
        // the limit before submitting, as SelectConfiguration does, and the bus fills in the
        // handle.
        EXPECT_EQ(pipes[i].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        EXPECT_EQ(pipes[i].PipeHandle, nullptr);
    }
    EXPECT_EQ(list[1].Interface->Length, secondSize);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
    // The whole request is one pool block, exactly as long as the URB claims, so a single
    // ExFreePool by the caller releases it with all its interface entries.
    ASSERT_EQ(standin::LiveAllocations().size(), 1u);
    EXPECT_EQ(standin::LiveAllocations()[0].bytes, size_t(urb->UrbHeader.Length));
    EXPECT_NE(standin::LiveAllocations()[0].site.find("test_usb_bus.cpp"), std::string::npos)
        << "charged to the caller: " << standin::LiveAllocations()[0].site;
    ExFreePool(urb);
}

TEST_F(UsbdCreateConfigurationRequest, ReturnsNullWhenThePoolFails)
{
    Descriptor d = TwoInterfaces();
    USBD_INTERFACE_LIST_ENTRY list[2] = {
        {USBD_ParseConfigurationDescriptorEx(d.Config(), d.Config(), -1, -1, -1, -1, -1), nullptr}, {nullptr, nullptr}};
    // Makes the next pool allocation, the one for the URB, fail. The call must then return null,
    // leave the list entry's Interface as it was and hold no memory.
    standin::FailAllocationNumber(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(d.Config(), list), nullptr);
    EXPECT_EQ(standin::AllocationFailuresInjected(), 1u);
    EXPECT_EQ(list[0].Interface, nullptr);
    EXPECT_TRUE(standin::LiveAllocations().empty());
}

}  // namespace
