// The stream class stand-in against a tiny fake minidriver: registration,
// device creation and teardown, property table checks, data requests with
// their headers, cancel, timeouts, the SRB ledger and the master clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/standin.h"
#include "platform/stream_class.h"
#include "platform/stream_class_host.h"
#include "tests/support/verified_test.h"

namespace {

using Commands = std::vector<SRB_COMMAND>;

// Clock values count units of 100 ns, so 10,000,000 of them make one second.
constexpr int64_t kSecond = 10'000'000;
constexpr ULONG kExtensionSize = 96;
constexpr ULONG kStreamExtensionSize = 12;

// The two GUIDs differ in their first field only, so a lookup that skipped that field would take
// the unknown set for the settings set.
constexpr GUID kSettingsSet = MakeGuid(0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB);
constexpr GUID kUnknownSet = MakeGuid(0x99999999, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB);

// ------------------------------------------------------- the fake driver
// Device set 0 is the video control set, set 1 the settings set; the stream
// has the connection set only.
constexpr KSPROPERTY_ITEM Item(ULONG id, BOOLEAN settable, ULONG minProperty, ULONG minData, ULONG serializedSize = 0)
{
    // GetSupported is fixed at TRUE, so an item here is either get-only or both gettable and
    // settable. A minProperty of 24 is the size of a bare KSPROPERTY: 16 bytes of GUID and two
    // ULONGs.
    return {.PropertyId = id,
            .GetSupported = TRUE,
            .MinProperty = minProperty,
            .MinData = minData,
            .SetSupported = settable,
            .Values = nullptr,
            .RelationsCount = 0,
            .Relations = nullptr,
            .SupportHandler = nullptr,
            .SerializedSize = serializedSize};
}
const KSPROPERTY_ITEM kVideoItems[] = {
    Item(KSPROPERTY_VIDEOCONTROL_CAPS, FALSE, 32, 32),
};
// Item 0 can be set and needs 4 bytes of data; item 1 is get-only and needs 8. The refusal cases
// in kPropertyCases rest on these differences.
const KSPROPERTY_ITEM kSettingsItems[] = {
    Item(0, TRUE, 24, 4, 4),
    Item(1, FALSE, 24, 8),
};
// The position in this array is the index the driver receives as PropertySetID, and kPropertyCases
// expects 0 for video control and 1 for settings. Reordering the rows breaks those cases, and the
// counts 1 and 2 must match the lengths of the item arrays.
const KSPROPERTY_SET kDeviceSets[] = {
    {&PROPSETID_VIDCAP_VIDEOCONTROL, 1, kVideoItems, 0, nullptr},
    {&kSettingsSet, 2, kSettingsItems, 0, nullptr},
};
const KSPROPERTY_ITEM kConnectionItems[] = {
    Item(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, FALSE, 24, 24),
};
const KSPROPERTY_SET kStreamSets[] = {
    {&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr},
};

// What the fake did and how it should behave; the tests read and set it.
struct FakeDriver {
    // The other fields have no lock. That works because the completer thread of the threaded test
    // touches nothing in here but parked.
    std::mutex mutex;  // parked, for the threaded test
    std::vector<SRB_COMMAND> adapterCommands;
    std::vector<SRB_COMMAND> controlCommands;
    int wrongExtension = 0;  // SRBs whose HwDeviceExtension was not the one initialised
    // Learned from SRB_INITIALIZE_DEVICE and compared with the extension of every later adapter
    // request.
    PVOID extension = nullptr;
    PORT_CONFIGURATION_INFORMATION config{};
    NTSTATUS initializeStatus = STATUS_SUCCESS;
    // When false, closing the stream leaves parked reads uncompleted, which the tests need to
    // provoke the reports about outstanding requests.
    bool cancelParkedAtClose = true;
    bool completeReadTwice = false;
    // Reads the fake has accepted but not completed, oldest first. The pointers are borrowed, and
    // whoever removes an entry takes over the duty to complete it.
    std::vector<PHW_STREAM_REQUEST_BLOCK> parked;
    STREAM_PROPERTY_DESCRIPTOR property{};
    KSPROPERTY propertyId{};
    int propertyCalls = 0;
    KSSTATE state = KSSTATE_STOP;
    HANDLE masterClock = nullptr;
    PKSDATAFORMAT proposedFormat = nullptr;
    // A plain function pointer, so a lambda stored here cannot capture; it has to reach its
    // settings through the global fake.
    void (*duringAdapterRequest)(SRB_COMMAND) = nullptr;
    ULONG keyAttributes = 0;  // of the key duringAdapterRequest may create
    int cancelCalls = 0;
    KIRQL cancelIrql = PASSIVE_LEVEL;
    int timeoutCalls = 0;
    // Starts at a value the handler would not record, so the 0 the timeout test expects proves
    // that the handler ran.
    ULONG counterAtTimeout = 99;
};
// The callbacks are free functions and find the current test's driver through this pointer. It
// must be set whenever a request can reach them, teardown included.
FakeDriver* fake = nullptr;

void CompleteAdapter(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    // The status goes in first, because the notification hands the SRB back and the driver may not
    // write to it afterwards.
    srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

void CompleteStream(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    srb->Status = status;
    // Stream requests are handed back with their stream object and adapter requests with the
    // device extension. Mixing the two is one of the reported misbehaviours in kMisbehaviours.
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

void RecordProperty(PHW_STREAM_REQUEST_BLOCK srb)
{
    ++fake->propertyCalls;
    // Both structures are copied by value, so a test can look at them after the request is over.
    // PropertyInfo inside the copy still points to the caller's data, which lets the test compare
    // addresses.
    fake->property = *srb->CommandData.PropertyInfo;
    fake->propertyId = *srb->CommandData.PropertyInfo->Property;
    // A fixed 4, whatever the size of the request, so the test can tell the driver's count from
    // the buffer size: the 32-byte video control get must also return 4.
    srb->ActualBytesTransferred = 4;
}

VOID NTAPI FakeReceiveData(PHW_STREAM_REQUEST_BLOCK srb)
{
    if (srb->Command != SRB_READ_DATA) return CompleteStream(srb, STATUS_NOT_IMPLEMENTED);
    // The two completions carry different statuses, so the test can see which of them the request
    // keeps.
    if (fake->completeReadTwice) {
        CompleteStream(srb, STATUS_SUCCESS);
        return CompleteStream(srb, STATUS_CANCELLED);
    }
    // Written before the SRB is parked. Once it is in the list another thread may take and
    // complete it, and a later write here would then be a write after completion.
    srb->Status = STATUS_SUCCESS;
    std::lock_guard lock(fake->mutex);
    fake->parked.push_back(srb);
}

VOID NTAPI FakeReceiveControl(PHW_STREAM_REQUEST_BLOCK srb)
{
    // Recorded before the switch, so a refused command such as SRB_SET_STREAM_RATE shows up in the
    // list too.
    fake->controlCommands.push_back(srb->Command);
    switch (srb->Command) {
    case SRB_SET_STREAM_STATE:
        fake->state = srb->CommandData.StreamState;
        break;
    case SRB_GET_STREAM_STATE:
        srb->CommandData.StreamState = fake->state;
        srb->ActualBytesTransferred = sizeof(KSSTATE);
        break;
    case SRB_INDICATE_MASTER_CLOCK:
        fake->masterClock = srb->CommandData.MasterClockHandle;
        break;
    case SRB_PROPOSE_DATA_FORMAT:
        // Only the pointer is kept; the test checks that it is the address of the format it
        // proposed.
        fake->proposedFormat = srb->CommandData.OpenFormat;
        break;
    case SRB_GET_STREAM_PROPERTY:
        RecordProperty(srb);
        break;
    default:
        return CompleteStream(srb, STATUS_NOT_IMPLEMENTED);
    }
    CompleteStream(srb, STATUS_SUCCESS);
}

void FillDescriptor(PHW_STREAM_DESCRIPTOR descriptor)
{
    descriptor->StreamHeader.NumberOfStreams = 1;
    descriptor->StreamHeader.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
    descriptor->StreamHeader.NumDevPropArrayEntries = 2;
    // The casts are needed because the descriptor's fields are not const. The tables themselves
    // are const objects, so nothing may write through these pointers.
    descriptor->StreamHeader.DevicePropertiesArray = const_cast<PKSPROPERTY_SET>(kDeviceSets);
    descriptor->StreamInfo.NumberOfPossibleInstances = 1;
    descriptor->StreamInfo.DataFlow = KSPIN_DATAFLOW_OUT;
    descriptor->StreamInfo.NumStreamPropArrayEntries = 1;
    descriptor->StreamInfo.StreamPropertiesArray = const_cast<PKSPROPERTY_SET>(kStreamSets);
}

VOID NTAPI FakeReceivePacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    fake->adapterCommands.push_back(srb->Command);
    // Runs while the SRB is still being handled, so whatever the hook calls counts as done during
    // that request.
    if (fake->duringAdapterRequest) fake->duringAdapterRequest(srb->Command);
    // Handled before the extension check, since this is the request from which the expected
    // extension is learned.
    if (srb->Command == SRB_INITIALIZE_DEVICE) {
        fake->extension = srb->HwDeviceExtension;
        // Copied before StreamDescriptorSize is filled in, so config holds what the stream class
        // passed and not the fake's answer.
        fake->config = *srb->CommandData.ConfigInfo;
        // Room for one header and one stream, matching the single stream FillDescriptor reports.
        // More streams there would need a larger size here.
        srb->CommandData.ConfigInfo->StreamDescriptorSize = sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);
        return CompleteAdapter(srb, fake->initializeStatus);
    }
    if (srb->HwDeviceExtension != fake->extension) ++fake->wrongExtension;
    switch (srb->Command) {
    case SRB_GET_STREAM_INFO:
        FillDescriptor(srb->CommandData.StreamBuffer);
        break;
    case SRB_OPEN_STREAM:
        // Stream 0 is the only one. A refused open leaves before the receive functions are
        // installed.
        if (srb->StreamObject->StreamNumber != 0) return CompleteAdapter(srb, STATUS_INVALID_PARAMETER);
        // From here on the stream's data and control requests go to these two functions and no
        // longer through FakeReceivePacket.
        srb->StreamObject->ReceiveDataPacket = FakeReceiveData;
        srb->StreamObject->ReceiveControlPacket = FakeReceiveControl;
        break;
    case SRB_CLOSE_STREAM:
        if (fake->cancelParkedAtClose) {
            std::lock_guard lock(fake->mutex);
            // These completions run with the mutex held, and std::mutex is not recursive, so a
            // read's completion callback must not call Parked or TakeParked here.
            for (PHW_STREAM_REQUEST_BLOCK parked : fake->parked) CompleteStream(parked, STATUS_CANCELLED);
            fake->parked.clear();
        }
        break;
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY:
        RecordProperty(srb);
        break;
    case SRB_INITIALIZATION_COMPLETE:
    case SRB_UNINITIALIZE_DEVICE:
        break;
    default:
        return CompleteAdapter(srb, STATUS_NOT_IMPLEMENTED);
    }
    CompleteAdapter(srb, STATUS_SUCCESS);
}

VOID NTAPI FakeCancelPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    ++fake->cancelCalls;
    // Kept for the test, which expects cancel to arrive at DISPATCH_LEVEL.
    fake->cancelIrql = KeGetCurrentIrql();
    {
        std::lock_guard lock(fake->mutex);
        auto found = std::find(fake->parked.begin(), fake->parked.end(), srb);
        // Not in the list means that another thread has taken the read and will complete it.
        // Completing it here as well would be a double completion.
        if (found == fake->parked.end()) return;
        fake->parked.erase(found);
    }
    // The lock is already released at this point, so the sender's callback runs without it. The
    // zero marks a cancelled read; the completer thread in the threaded test writes 1 instead.
    srb->CommandData.DataBufferArray->DataUsed = 0;
    CompleteStream(srb, STATUS_CANCELLED);
}

VOID NTAPI FakeTimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    ++fake->timeoutCalls;
    fake->counterAtTimeout = srb->TimeoutCounter;
    // Putting the original value back starts the count again. With a timeout of 3 the handler runs
    // after 3 s and again after 6 s.
    srb->TimeoutCounter = srb->TimeoutOriginal;
}

HW_INITIALIZATION_DATA FakeRegistrationData()
{
    HW_INITIALIZATION_DATA data{};
    data.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    data.HwReceivePacket = FakeReceivePacket;
    data.HwCancelPacket = FakeCancelPacket;
    data.HwRequestTimeoutHandler = FakeTimeoutPacket;
    data.DeviceExtensionSize = kExtensionSize;
    data.PerStreamExtensionSize = kStreamExtensionSize;
    // Asks the stream class not to serialise calls into the driver, so the fake guards its parked
    // list itself.
    data.TurnOffSynchronization = TRUE;
    return data;
}

// Lets a test damage the registration data before it is passed on. SetUp clears it, so the damage
// does not carry over into the next test.
void (*breakRegistration)(HW_INITIALIZATION_DATA&) = nullptr;

NTSTATUS NTAPI FakeDriverEntry(PVOID driverObject, PVOID registryPath)
{
    // A local that is gone once this function returns, so the registration has to keep its own
    // copy; a stored pointer would dangle.
    HW_INITIALIZATION_DATA data = FakeRegistrationData();
    if (breakRegistration) breakRegistration(data);
    return StreamClassRegisterAdapter(driverObject, registryPath, &data);
}

NTSTATUS NTAPI EntryThatDoesNotRegister(PVOID, PVOID)
{
    return STATUS_SUCCESS;
}

// --------------------------------------------------------------- fixture
class StreamClassTest : public VerifiedTest {
protected:
    // With the manual clock, time moves when a test calls AdvanceClock, which makes the timeout
    // and master clock checks exact.
    explicit StreamClassTest(standin::ClockMode mode = standin::ClockMode::Manual) : VerifiedTest(mode) {}
    void SetUp() override
    {
        VerifiedTest::SetUp();
        // Both globals are set before LoadDriver, because FakeDriverEntry reads breakRegistration
        // and a leftover hook would spoil the registration.
        fake = &driver;
        breakRegistration = nullptr;
        ASSERT_EQ(standin::LoadDriver(FakeDriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The stream goes before its device, and both go while fake is still set: closing them
        // sends SRB_CLOSE_STREAM and SRB_UNINITIALIZE_DEVICE to callbacks that dereference it.
        stream.reset();
        device.reset();
        VerifiedTest::TearDown();
        fake = nullptr;
    }

    void CreateDevice()
    {
        // Starts as STATUS_PENDING so that a status left unwritten fails the check below.
        NTSTATUS status = STATUS_PENDING;
        device = standin::Device::Create(&pdo, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_TRUE(device);
    }
    void OpenStream()
    {
        // An existing device is reused, which the EndRun test relies on when it opens a second
        // stream on the device it kept.
        if (!device) CreateDevice();
        NTSTATUS status = STATUS_PENDING;
        stream = device->OpenStream(0, &format, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_TRUE(stream);
    }
    // The SRB stays in the list, and null means there is none at that index. With a second thread
    // running, the result may be taken as soon as the lock is gone, so the completer uses it as a
    // test for emptiness and does not dereference it.
    PHW_STREAM_REQUEST_BLOCK Parked(size_t index = 0)
    {
        std::lock_guard lock(driver.mutex);
        return index < driver.parked.size() ? driver.parked[index] : nullptr;
    }
    // The test completes this one itself, as the driver would.
    PHW_STREAM_REQUEST_BLOCK TakeParked()
    {
        std::lock_guard lock(driver.mutex);
        if (driver.parked.empty()) return nullptr;
        PHW_STREAM_REQUEST_BLOCK srb = driver.parked.front();
        driver.parked.erase(driver.parked.begin());
        return srb;
    }

    // Declared before device and stream, so it is destroyed after them; requests sent while they
    // are torn down still find it alive.
    FakeDriver driver;
    DEVICE_OBJECT pdo = [] {
        DEVICE_OBJECT device{};
        device.StackSize = 3;
        return device;
    }();
    KSDATAFORMAT format{sizeof(KSDATAFORMAT),
                        0,
                        0,
                        0,
                        KSDATAFORMAT_TYPE_VIDEO,
                        KSDATAFORMAT_SUBTYPE_RGB24,
                        KSDATAFORMAT_SPECIFIER_VIDEOINFO};
    std::unique_ptr<standin::Device> device;
    std::unique_ptr<standin::Stream> stream;
};

// ----------------------------------------------------------- registration
// Plug and Play requests run in the system process, an application's
// requests in its own: only there must a handle be a kernel handle.
TEST_F(StreamClassTest, AHandleWithoutOBJ_KERNEL_HANDLEIsReportedInAnApplicationsRequestOnly)
{
    driver.duringAdapterRequest = [](SRB_COMMAND command) {
        // One request from each side: initialisation runs in the system process, the property get
        // in the application's.
        if (command != SRB_INITIALIZE_DEVICE && command != SRB_GET_DEVICE_PROPERTY) return;
        static WCHAR path[] = L"\\Registry\\Machine\\SOFTWARE\\standin";
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        // The attributes are read afresh at each request, so the same hook serves the runs without
        // and with OBJ_KERNEL_HANDLE.
        InitializeObjectAttributes(&attributes, &name, fake->keyAttributes, nullptr, nullptr);
        HANDLE key = nullptr;
        if (NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)))
            ZwClose(key);
    };
    CreateDevice();
    EXPECT_TRUE(TakeViolations().empty()) << "SRB_INITIALIZE_DEVICE runs in the system process";
    ULONG value = 0;
    device->GetDeviceProperty(kSettingsSet, 0, &value, sizeof value, nullptr);
    EXPECT_TRUE(OneViolationMentioning({"ZwCreateKey without OBJ_KERNEL_HANDLE", "SRB_GET_DEVICE_PROPERTY"}));
    driver.keyAttributes = OBJ_KERNEL_HANDLE;
    device->GetDeviceProperty(kSettingsSet, 0, &value, sizeof value, nullptr);
    EXPECT_TRUE(TakeViolations().empty());
}

TEST_F(StreamClassTest, RegistrationKeepsACopyOfTheInitializationData)
{
    const HW_INITIALIZATION_DATA& kept = standin::Registration();
    EXPECT_EQ(kept.HwReceivePacket, &FakeReceivePacket);
    EXPECT_EQ(kept.HwCancelPacket, &FakeCancelPacket);
    EXPECT_EQ(kept.HwRequestTimeoutHandler, &FakeTimeoutPacket);
    EXPECT_EQ(kept.DeviceExtensionSize, kExtensionSize);
    EXPECT_EQ(kept.PerStreamExtensionSize, kStreamExtensionSize);
}

TEST_F(StreamClassTest, IncompleteRegistrationIsRefusedAndItsStatusReturned)
{
    // Each entry damages one field and leaves the others valid, so every refusal can be put down
    // to that field alone.
    void (*breaks[])(HW_INITIALIZATION_DATA&) = {
        [](HW_INITIALIZATION_DATA& d) { d.HwInitializationDataSize -= 4; },
        [](HW_INITIALIZATION_DATA& d) { d.HwInitializationDataSize = 0; },
        [](HW_INITIALIZATION_DATA& d) { d.HwReceivePacket = nullptr; },
        [](HW_INITIALIZATION_DATA& d) { d.HwCancelPacket = nullptr; },
        [](HW_INITIALIZATION_DATA& d) { d.HwRequestTimeoutHandler = nullptr; },
    };
    for (size_t i = 0; i < std::size(breaks); ++i) {
        breakRegistration = breaks[i];
        EXPECT_EQ(standin::LoadDriver(FakeDriverEntry), STATUS_INVALID_PARAMETER) << "case " << i;
        NTSTATUS status = STATUS_PENDING;
        // SetUp has already registered the driver successfully, so this also checks that a refused
        // registration does not leave the earlier one usable.
        EXPECT_FALSE(standin::Device::Create(&pdo, &status)) << "case " << i;
        EXPECT_FALSE(NT_SUCCESS(status)) << "case " << i;
    }
    EXPECT_TRUE(driver.adapterCommands.empty());
}

TEST_F(StreamClassTest, EntryThatSucceedsWithoutRegisteringIsAViolation)
{
    EXPECT_EQ(standin::LoadDriver(EntryThatDoesNotRegister), STATUS_SUCCESS);
    EXPECT_TRUE(OneViolationMentioning({"without registering"}));
}

// ------------------------------------------------------- device lifetime
TEST_F(StreamClassTest, DeviceLifeSendsTheAdapterRequestsInOrder)
{
    CreateDevice();
    EXPECT_EQ(driver.adapterCommands,
              (Commands{SRB_INITIALIZE_DEVICE, SRB_GET_STREAM_INFO, SRB_INITIALIZATION_COMPLETE}));
    EXPECT_EQ(driver.config.SizeOfThisPacket, sizeof(PORT_CONFIGURATION_INFORMATION));
    EXPECT_EQ(driver.config.PhysicalDeviceObject, &pdo);
    EXPECT_EQ(driver.config.HwDeviceExtension, device->Extension());
    EXPECT_EQ(driver.extension, device->Extension());
    // The fake never writes to its extension, so the bytes must still be zero after the three
    // start-up requests.
    std::vector<uint8_t> zeros(kExtensionSize, 0);
    EXPECT_EQ(std::memcmp(device->Extension(), zeros.data(), kExtensionSize), 0);
    EXPECT_EQ(device->StreamDescriptor().StreamHeader.DevicePropertiesArray, kDeviceSets);

    OpenStream();
    // The Stream object outlives the device here. The device has to close it and detach it, which
    // is why Object() is null below.
    device.reset();  // closes the stream first
    EXPECT_EQ(driver.adapterCommands, (Commands{SRB_INITIALIZE_DEVICE, SRB_GET_STREAM_INFO, SRB_INITIALIZATION_COMPLETE,
                                                SRB_OPEN_STREAM, SRB_CLOSE_STREAM, SRB_UNINITIALIZE_DEVICE}));
    EXPECT_EQ(driver.wrongExtension, 0);
    EXPECT_EQ(stream->Object(), nullptr);
    standin::SrbLedger ledger = standin::Ledger();
    // Three requests to start, then open, close and uninitialise: the six commands listed above.
    EXPECT_EQ(ledger.issued, 6u);
    EXPECT_EQ(ledger.completed, 6u);
    EXPECT_EQ(ledger.outstanding, 0u);
}

TEST_F(StreamClassTest, FailedInitializationReturnsItsStatusAndSendsNothingMore)
{
    driver.initializeStatus = STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_PENDING;
    EXPECT_FALSE(standin::Device::Create(&pdo, &status));
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    // No SRB_UNINITIALIZE_DEVICE follows, since a device that failed to initialise has nothing to
    // undo.
    EXPECT_EQ(driver.adapterCommands, Commands{SRB_INITIALIZE_DEVICE});
}

TEST_F(StreamClassTest, StreamOpenFillsTheStreamObjectAndRefusalsReturnNull)
{
    CreateDevice();
    NTSTATUS status = STATUS_PENDING;
    EXPECT_FALSE(device->OpenStream(1, &format, &status));
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device->OpenStreams(), 0u) << "a refused open";

    stream = device->OpenStream(0, &format, &status);
    ASSERT_TRUE(stream);
    EXPECT_EQ(device->OpenStreams(), 1u);
    PHW_STREAM_OBJECT object = stream->Object();
    EXPECT_EQ(object->SizeOfThisPacket, sizeof(HW_STREAM_OBJECT));
    EXPECT_EQ(object->StreamNumber, 0u);
    EXPECT_EQ(object->HwDeviceExtension, device->Extension());
    EXPECT_NE(object->HwStreamExtension, nullptr);
    EXPECT_EQ(object->ReceiveDataPacket, &FakeReceiveData);
    EXPECT_EQ(stream->Close(), STATUS_SUCCESS);
    EXPECT_EQ(device->OpenStreams(), 0u);
    // Closing again reports success but sends nothing; the count below still finds a single
    // SRB_CLOSE_STREAM.
    EXPECT_EQ(stream->Close(), STATUS_SUCCESS);  // once only
    EXPECT_EQ(std::count(driver.adapterCommands.begin(), driver.adapterCommands.end(), SRB_CLOSE_STREAM), 1);
}

// -------------------------------------------------------- control requests
TEST_F(StreamClassTest, ControlRequestsCarryTheirCommandData)
{
    OpenStream();
    standin::MasterClock clock;
    EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(stream->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_PAUSE);
    EXPECT_EQ(stream->IndicateMasterClock(&clock), STATUS_SUCCESS);
    EXPECT_EQ(driver.masterClock, clock.Handle());
    EXPECT_EQ(stream->ProposeFormat(&format), STATUS_SUCCESS);
    EXPECT_EQ(driver.proposedFormat, &format);
    EXPECT_EQ(stream->SendControl(SRB_SET_STREAM_RATE, nullptr), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(driver.controlCommands, (Commands{SRB_SET_STREAM_STATE, SRB_GET_STREAM_STATE, SRB_INDICATE_MASTER_CLOCK,
                                                SRB_PROPOSE_DATA_FORMAT, SRB_SET_STREAM_RATE}));
    // FakeReceiveData answers any command but SRB_READ_DATA with this status.
    EXPECT_EQ(stream->SubmitWrite(), STATUS_NOT_IMPLEMENTED);
}

// ------------------------------------------------------ property requests
struct PropertyCase {
    const char* name;
    // Chooses the table: true sends the get through the stream and its connection set, false
    // through the device and its two sets.
    bool streamProperty;
    bool set;
    const GUID* propertySet;
    ULONG id;
    ULONG size;
    NTSTATUS expected;
    bool reachesDriver;
    // Compared only when the request reaches the driver; the 0 in the refused rows means nothing.
    ULONG setIndex;
};

// An unknown set, an unknown id and a direction the item lacks all give STATUS_NOT_IMPLEMENTED;
// short data gives STATUS_BUFFER_TOO_SMALL. For example, settings item 1 needs 8 bytes, so a get
// with 4 is too small, while a set with 8 is refused because the item is get-only.
const PropertyCase kPropertyCases[] = {
    {"settings get", false, false, &kSettingsSet, 0, 4, STATUS_SUCCESS, true, 1},
    {"settings set", false, true, &kSettingsSet, 0, 4, STATUS_SUCCESS, true, 1},
    {"video control get", false, false, &PROPSETID_VIDCAP_VIDEOCONTROL, 0, 32, STATUS_SUCCESS, true, 0},
    {"unknown set", false, false, &kUnknownSet, 0, 4, STATUS_NOT_IMPLEMENTED, false, 0},
    {"unknown id", false, false, &kSettingsSet, 7, 4, STATUS_NOT_IMPLEMENTED, false, 0},
    {"set of a get-only item", false, true, &kSettingsSet, 1, 8, STATUS_NOT_IMPLEMENTED, false, 0},
    {"data below MinData", false, false, &kSettingsSet, 1, 4, STATUS_BUFFER_TOO_SMALL, false, 0},
    {"data below MinProperty", false, false, &PROPSETID_VIDCAP_VIDEOCONTROL, 0, 28, STATUS_BUFFER_TOO_SMALL, false, 0},
    {"stream framing", true, false, &KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, 24, STATUS_SUCCESS,
     true, 0},
    {"device set on the stream", true, false, &kSettingsSet, 0, 4, STATUS_NOT_IMPLEMENTED, false, 0},
    {"stream framing too small", true, false, &KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, 20,
     STATUS_BUFFER_TOO_SMALL, false, 0},
};

TEST_F(StreamClassTest, PropertyRequestsAreCheckedAgainstTheTablesFirst)
{
    OpenStream();
    for (const PropertyCase& c : kPropertyCases) {
        SCOPED_TRACE(c.name);
        driver.propertyCalls = 0;
        // Larger than the biggest request in the table, which is 32 bytes.
        uint8_t data[64] = {};
        ULONG returned = 99;
        NTSTATUS status;
        if (c.streamProperty)
            status = stream->GetProperty(*c.propertySet, c.id, data, c.size, &returned);
        else if (c.set)
            status = device->SetDeviceProperty(*c.propertySet, c.id, data, c.size);
        else
            status = device->GetDeviceProperty(*c.propertySet, c.id, data, c.size, &returned);
        EXPECT_EQ(status, c.expected);
        // An ASSERT, because the checks below read what the driver recorded; without a call they
        // would compare leftovers from an earlier row.
        ASSERT_EQ(driver.propertyCalls, c.reachesDriver ? 1 : 0);
        if (!c.reachesDriver) continue;
        EXPECT_TRUE(IsEqualGUID(driver.propertyId.Set, *c.propertySet));
        EXPECT_EQ(driver.propertyId.Id, c.id);
        EXPECT_EQ(driver.propertyId.Flags, c.set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET);
        EXPECT_EQ(driver.property.PropertySetID, c.setIndex);
        // The driver gets the caller's own buffer and not a copy.
        EXPECT_EQ(driver.property.PropertyInfo, data);
        EXPECT_EQ(driver.property.PropertyOutputSize, c.size);
        EXPECT_EQ(driver.property.PropertyInputSize, c.size);
        if (!c.set) {
            EXPECT_EQ(returned, 4u);
        }
    }
}

// ----------------------------------------------------------- data requests
TEST_F(StreamClassTest, ReadCarriesOneHeaderAndFrameInfoAndCopiesThemBackAtCompletion)
{
    OpenStream();
    int calls = 0;
    standin::ReadRequest* seen = nullptr;
    // A frame of 1000 bytes with a timeout of 7 seconds. The callback counts its calls and notes
    // which request it was given.
    auto request = stream->SubmitRead(1000, 7, [&](standin::ReadRequest& r) {
        ++calls;
        seen = &r;
    });
    PHW_STREAM_REQUEST_BLOCK srb = TakeParked();
    ASSERT_NE(srb, nullptr);
    EXPECT_EQ(srb->Command, SRB_READ_DATA);
    EXPECT_EQ(srb->StreamObject, stream->Object());
    EXPECT_EQ(srb->HwDeviceExtension, device->Extension());
    EXPECT_EQ(srb->NumberOfBuffers, 1u);
    EXPECT_EQ(srb->TimeoutCounter, 7u);
    EXPECT_EQ(srb->TimeoutOriginal, 7u);
    PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
    EXPECT_EQ(header->Size, sizeof(KSSTREAM_HEADER));
    EXPECT_EQ(header->FrameExtent, 1000u);
    EXPECT_EQ(header->Data, request->buffer.data());
    // The frame info lies directly behind the stream header in the same block, and the driver
    // finds it by stepping over the header.
    auto* frameInfo = reinterpret_cast<PKS_FRAME_INFO>(header + 1);
    EXPECT_EQ(frameInfo->ExtendedHeaderSize, sizeof(KS_FRAME_INFO));
    EXPECT_EQ(stream->OutstandingReads(), 1u);
    EXPECT_FALSE(request->completed);

    // The last byte of the 1000. DataUsed is then set to 999, so that it cannot be confused with
    // FrameExtent.
    static_cast<uint8_t*>(header->Data)[999] = 0x5A;
    header->DataUsed = 999;
    header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    header->PresentationTime.Time = 123456;
    frameInfo->PictureNumber = 5;
    frameInfo->DropCount = 2;
    // The completion takes effect before this call returns: the header and frame info are copied
    // into the request and the callback has run, so the checks need no waiting.
    CompleteStream(srb, STATUS_SUCCESS);

    EXPECT_TRUE(request->completed);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, request.get());
    EXPECT_EQ(request->status, STATUS_SUCCESS);
    EXPECT_EQ(request->header.DataUsed, 999u);
    EXPECT_EQ(request->header.OptionsFlags, KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    EXPECT_EQ(request->header.PresentationTime.Time, 123456);
    EXPECT_EQ(request->frameInfo.PictureNumber, 5);
    EXPECT_EQ(request->frameInfo.DropCount, 2);
    EXPECT_EQ(request->buffer[999], 0x5A);
    EXPECT_EQ(stream->OutstandingReads(), 0u);
}

// Completed SRBs stay in the ledger for a while; their capture buffers must
// not, or every kept record holds a frame's worth of memory.
TEST_F(StreamClassTest, ACompletedReadLeavesItsRequestAndBufferToTheSender)
{
    OpenStream();
    auto request = stream->SubmitRead(1 << 20);
    PHW_STREAM_REQUEST_BLOCK srb = TakeParked();
    ASSERT_NE(srb, nullptr);
    const std::weak_ptr<standin::ReadRequest> watch = request;
    // Drops the sender's reference. The request must live on, because the driver still holds a
    // pointer into its buffer.
    request.reset();
    EXPECT_FALSE(watch.expired()) << "an outstanding request is the stream class's too";
    CompleteStream(srb, STATUS_SUCCESS);
    EXPECT_TRUE(watch.expired()) << "the ledger still holds the completed request";
}

TEST_F(StreamClassTest, AReusedBufferIsHandedOverAsItIsAndSizedToTheRequest)
{
    OpenStream();
    // A buffer larger than the 64 bytes asked for, one that fits and one that is too small.
    for (size_t held : {size_t{100}, size_t{64}, size_t{40}}) {
        std::vector<uint8_t> buffer(held, 0xA5);
        const uint8_t* storage = buffer.data();
        auto request = stream->SubmitRead(64, 0, {}, std::move(buffer));
        PHW_STREAM_REQUEST_BLOCK srb = TakeParked();
        ASSERT_NE(srb, nullptr);
        PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
        EXPECT_EQ(header->FrameExtent, 64u);
        ASSERT_EQ(request->buffer.size(), 64u);
        // Growing a 40-byte buffer may move it, so its address is compared only where it was large
        // enough.
        if (held >= 64) {
            EXPECT_EQ(header->Data, storage) << "the buffer given is the one the driver fills";
        }
        EXPECT_EQ(header->Data, request->buffer.data());
        // With 40 bytes held, bytes 0 to 39 keep their 0xA5 and bytes 40 to 63 are zero.
        for (size_t i = 0; i < 64; ++i)
            ASSERT_EQ(request->buffer[i], i < held ? 0xA5 : 0) << "byte " << i << " of a buffer of " << held;
        CompleteStream(srb, STATUS_SUCCESS);
    }
}

TEST_F(StreamClassTest, CancelReachesTheDriverAtDispatchLevelWhileOutstandingOnly)
{
    OpenStream();
    auto request = stream->SubmitRead(64);
    // FakeCancelPacket completes the read during this call, so the request is already finished
    // when Cancel returns.
    stream->Cancel(request);
    EXPECT_EQ(driver.cancelCalls, 1);
    EXPECT_EQ(driver.cancelIrql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(request->completed);
    EXPECT_EQ(request->status, STATUS_CANCELLED);
    EXPECT_EQ(request->header.DataUsed, 0u);

    stream->Cancel(request);  // already completed
    EXPECT_EQ(driver.cancelCalls, 1);
}

TEST_F(StreamClassTest, TimeoutCallsTheHandlerOncePerRunOutAndTheRestoredCounterCountsAgain)
{
    OpenStream();
    auto timed = stream->SubmitRead(64, 3);
    auto untimed = stream->SubmitRead(64, 0);
    // The counter of 3 runs out at 3 s, the handler restores it, and it runs out again at 6 s. The
    // read submitted with 0 has no timeout and adds no calls.
    const int expectedCalls[] = {0, 0, 1, 1, 1, 2};  // after 1 s, 2 s, ... 6 s
    for (int second = 0; second < 6; ++second) {
        standin::AdvanceClock(kSecond);
        EXPECT_EQ(driver.timeoutCalls, expectedCalls[second]) << "after " << second + 1 << " s";
    }
    EXPECT_EQ(driver.counterAtTimeout, 0u);
    // Index 0 is the timed read, the first one submitted. It reads 3 because the handler has just
    // restored it at 6 s.
    EXPECT_EQ(Parked(0)->TimeoutCounter, 3u);
    EXPECT_FALSE(timed->completed);  // a timeout completes nothing by itself

    stream->Cancel(timed);
    stream->Cancel(untimed);
    EXPECT_EQ(standin::ArmedTimers(), 0u);  // the ticker stops with the last timed request
    // Longer than the timeout of 3 s, so a counter still running would have called the handler a
    // third time.
    standin::AdvanceClock(5 * kSecond);
    EXPECT_EQ(driver.timeoutCalls, 2);
}

// ------------------------------------------------------------------ ledger
struct MisbehaviourCase {
    const char* name;
    // Receives an SRB already removed from the parked list, so nothing else in the fake completes
    // it later.
    void (*misbehave)(PHW_STREAM_REQUEST_BLOCK parked);
    const char* expected;
};

const MisbehaviourCase kMisbehaviours[] = {
    {"completed twice",
     [](PHW_STREAM_REQUEST_BLOCK srb) {
         CompleteStream(srb, STATUS_SUCCESS);
         CompleteStream(srb, STATUS_CANCELLED);
     },
     "SRB_READ_DATA (stream 0) completed twice"},
    {"completed as an adapter request", [](PHW_STREAM_REQUEST_BLOCK srb) { CompleteAdapter(srb, STATUS_SUCCESS); },
     "SRB_READ_DATA (stream 0) is a stream request but was completed through StreamClassDeviceNotification"},
    {"completed with another stream object",
     [](PHW_STREAM_REQUEST_BLOCK srb) {
         // Done by hand because CompleteStream would pass the SRB's own stream object.
         srb->Status = STATUS_SUCCESS;
         StreamClassStreamNotification(StreamRequestComplete, nullptr, srb);
     },
     "SRB_READ_DATA (stream 0) completed with another stream object"},
    {"written after completion",
     [](PHW_STREAM_REQUEST_BLOCK srb) {
         // The header's address is fetched before the completion, so the late write goes straight
         // to the header without reading the finished SRB.
         PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
         CompleteStream(srb, STATUS_SUCCESS);
         header->DataUsed = 10;
     },
     "SRB_READ_DATA (stream 0) was written after its completion"},
    {"left outstanding at close", [](PHW_STREAM_REQUEST_BLOCK) {},
     "SRB_READ_DATA (stream 0) still outstanding after SRB_CLOSE_STREAM"},
};

TEST_F(StreamClassTest, LedgerReportsEachMisbehaviourOnceNamingTheCommand)
{
    for (const MisbehaviourCase& c : kMisbehaviours) {
        SCOPED_TRACE(c.name);
        driver.parked.clear();
        // Otherwise the close would complete whatever is still parked.
        driver.cancelParkedAtClose = false;
        OpenStream();
        // The returned request is dropped at once; while the read is outstanding the stream class
        // keeps it alive.
        stream->SubmitRead(64);
        c.misbehave(TakeParked());
        // Both are torn down before the check, because some of these faults show up only at the
        // close or later: the read left outstanding, for one, is reported after SRB_CLOSE_STREAM.
        stream.reset();
        device.reset();
        EXPECT_TRUE(OneViolationMentioning({c.expected}));
    }
}

// A host that keeps the device for its next run (standin::EndRun) has the
// run's requests checked as a teardown would check them; the device stays.
TEST_F(StreamClassTest, EndRunChecksTheRunsRequestsAndKeepsTheDevice)
{
    driver.cancelParkedAtClose = false;
    OpenStream();
    stream->SubmitRead(64, 0);
    standin::EndRun();
    EXPECT_TRUE(OneViolationMentioning({"SRB_READ_DATA (stream 0) still outstanding at the end of the run"}));

    // The read reported as outstanding is still parked. Completing it now and then writing to its
    // header gives the second run a fault of its own.
    PHW_STREAM_REQUEST_BLOCK written = TakeParked();
    PKSSTREAM_HEADER header = written->CommandData.DataBufferArray;
    CompleteStream(written, STATUS_SUCCESS);
    header->DataUsed = 10;
    stream.reset();
    standin::EndRun();
    EXPECT_TRUE(OneViolationMentioning({"SRB_READ_DATA (stream 0) was written after its completion"}));
    EXPECT_EQ(standin::Ledger().outstanding, 0u);

    OpenStream();
    stream->SubmitRead(64, 0);
    CompleteStream(TakeParked(), STATUS_SUCCESS);
    stream.reset();
    device.reset();
    EXPECT_TRUE(standin::Violations().empty()) << "the requests EndRun checked are not checked again";
}

TEST_F(StreamClassTest, DriverThatCompletesAReadTwiceIsCaughtAndCountedOnce)
{
    OpenStream();
    driver.completeReadTwice = true;
    // The fake completes the read inside SubmitRead, so the status is final as soon as the call
    // returns.
    auto request = stream->SubmitRead(64);
    EXPECT_EQ(request->status, STATUS_SUCCESS);  // the first completion stands
    EXPECT_TRUE(OneViolationMentioning({"SRB_READ_DATA (stream 0) completed twice"}));
    standin::SrbLedger ledger = standin::Ledger();
    // Counting the second completion would leave completed above issued.
    EXPECT_EQ(ledger.completed, ledger.issued);
}

TEST_F(StreamClassTest, CompletingAnSrbTheStreamClassNeverIssuedIsAViolation)
{
    HW_STREAM_REQUEST_BLOCK stranger{};
    StreamClassStreamNotification(StreamRequestComplete, nullptr, &stranger);
    EXPECT_TRUE(OneViolationMentioning({"does not know"}));
}

// ------------------------------------------------------------ master clock
TEST_F(StreamClassTest, MasterClockRunsFromItsCreationAndStandsStillWhilePaused)
{
    // Moves time on before the clock exists, to show that its stream time starts at its creation
    // and not at the system clock's zero.
    standin::AdvanceClock(5 * kSecond);
    standin::MasterClock clock;
    EXPECT_EQ(clock.StreamTime(), 0);
    standin::AdvanceClock(2 * kSecond);
    clock.Pause();
    standin::AdvanceClock(kSecond);
    // Two seconds ran before the pause and the one after it does not count. One more second after
    // Resume gives the 3 expected below.
    EXPECT_EQ(clock.StreamTime(), 2 * kSecond);
    clock.Resume();
    standin::AdvanceClock(kSecond);

    // As the driver's DPC queries it.
    HW_TIME_CONTEXT context{nullptr, nullptr, TIME_GET_STREAM_TIME, 0, 0};
    KIRQL oldIrql;
    // A DPC runs at DISPATCH_LEVEL, so the query has to work there.
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    StreamClassQueryMasterClockSync(clock.Handle(), &context);
    KeLowerIrql(oldIrql);
    EXPECT_EQ(context.Time, uint64_t(3 * kSecond));
}

TEST_F(StreamClassTest, QueryWithAnUnknownOrDestroyedClockHandleIsAViolation)
{
    HANDLE gone;
    {
        standin::MasterClock clock;
        gone = clock.Handle();
    }
    // The handle of a clock already destroyed and a null one. Time starts at 77, so reading 0
    // proves that the query wrote it.
    for (HANDLE handle : {gone, HANDLE(nullptr)}) {
        HW_TIME_CONTEXT context{nullptr, nullptr, TIME_GET_STREAM_TIME, 77, 0};
        StreamClassQueryMasterClockSync(handle, &context);
        EXPECT_EQ(context.Time, 0u);
    }
    std::vector<std::string> violations = TakeViolations();
    ASSERT_EQ(violations.size(), 2u);
    for (const std::string& violation : violations)
        EXPECT_NE(violation.find("unknown master clock handle"), std::string::npos) << violation;
}

// ---------------------------------------------------------------- threads
// Completions from another thread while the host submits and cancels: every
// read completes once, either way, and the bookkeeping holds up (and stays
// clean under ThreadSanitizer).
class StreamClassRealClockTest : public StreamClassTest {
protected:
    StreamClassRealClockTest() : StreamClassTest(standin::ClockMode::Real) {}
};

TEST_F(StreamClassRealClockTest, ReadsCompletedFromAnotherThreadWhileCancelledAreAllAccountedFor)
{
    OpenStream();
    constexpr int kReads = 200;
    std::atomic<int> completions{0};
    std::atomic<bool> submitting{true};
    std::thread completer([&] {
        // Runs until submission has ended and the list is empty; stopping on the flag alone could
        // leave parked reads that nobody completes.
        while (submitting.load() || Parked()) {
            if (PHW_STREAM_REQUEST_BLOCK srb = TakeParked()) {
                srb->CommandData.DataBufferArray->DataUsed = 1;
                CompleteStream(srb, STATUS_SUCCESS);
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::shared_ptr<standin::ReadRequest>> requests;
    for (int i = 0; i < kReads; ++i) {
        // The callback runs on whichever thread completes the read, so the counter is atomic.
        requests.push_back(stream->SubmitRead(16, 10, [&](standin::ReadRequest&) { ++completions; }));
        // Every odd step cancels the read submitted just before: step 1 cancels read 0, step 199
        // read 198. Depending on timing, the completer may already have finished it, and then the
        // cancel must change nothing.
        if (i % 2) stream->Cancel(requests[i - 1]);
    }
    // Cleared after the last submit and cancel, so once the completer sees false no new read can
    // be parked.
    submitting = false;
    completer.join();
    EXPECT_EQ(completions.load(), kReads);
    for (auto& request : requests) {
        // The acquire load comes before the plain reads of status and header, so what the
        // completing thread wrote there is visible.
        ASSERT_TRUE(request->completed.load(std::memory_order_acquire));
        bool cancelled = request->status == STATUS_CANCELLED;
        // DataUsed tells who finished the read: 0 from FakeCancelPacket, 1 from the completer. A
        // mismatch with the status would mean the two had mixed.
        EXPECT_EQ(request->header.DataUsed, cancelled ? 0u : 1u);
    }
    EXPECT_EQ(stream->OutstandingReads(), 0u);
    standin::SrbLedger ledger = standin::Ledger();
    EXPECT_EQ(ledger.outstanding, 0u);
    EXPECT_EQ(ledger.completed, ledger.issued);
}

}  // namespace
