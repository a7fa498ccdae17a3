#include "driver/usb/device_init.h"

#include "driver/adapter/floating_point.h"
#include "driver/adapter/stream_requests.h"
#include "driver/pipeline/gain_gamma_tables.h"
#include "driver/streaming/streaming.h"
#include "driver/usb/camera_transfers.h"

namespace {

constexpr ULONG kCommandPipeMaxTransfer = 128;
constexpr ULONG kFramePipeMaxTransfer = 2 * 1024 * 1024;
constexpr ULONG kStatusPipeMaxTransfer = 128;
// Extra room after each configuration descriptor read.
constexpr ULONG kDescriptorSlack = 16;

// The PipelineBuffers exist once: the first camera to claim them keeps them
// until its uninitialisation. Returns FALSE when another camera holds them.
BOOLEAN ClaimPipeline(CameraExtension* ext)
{
    CameraExtension* expected = nullptr;
    return __atomic_compare_exchange_n(Globals.PipelineOwner.Address(), &expected, ext, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

VOID ReleasePipeline(CameraExtension* ext)
{
    CameraExtension* expected = ext;
    __atomic_compare_exchange_n(Globals.PipelineOwner.Address(), &expected, static_cast<CameraExtension*>(nullptr),
                                false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

template <typename T>
VOID FreeAndClear(T*& p)
{
    if (p != nullptr) {
        ExFreePool(p);
        p = nullptr;
    }
}

// Safe on a partly allocated set.
VOID FreePipelineBuffers()
{
    FreeAndClear(Pipeline.GainMap);
    FreeAndClear(Pipeline.RedLut);
    FreeAndClear(Pipeline.GreenLut);
    FreeAndClear(Pipeline.BlueLut);
    for (uint8_t*& plane : Pipeline.ShadingTable) {
        FreeAndClear(plane);
    }
    FreeAndClear(Pipeline.GammaValues);
    FreeAndClear(Pipeline.Log10Table);
    FreeAndClear(Pipeline.GammaLut);
    FreeAndClear(Pipeline.ContrastScratch);
    FreeAndClear(Pipeline.RefinedWorkspace);
}

template <typename T>
BOOLEAN AllocateArray(T*& p, ULONG count)
{
    p = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T) * count, kPoolTag));
    return p != nullptr;
}

VOID FillIdentity(uint8_t* table256)
{
    for (ULONG i = 0; i < 256; ++i) {
        table256[i] = static_cast<uint8_t>(i);
    }
}

// In the order the frame path's shared tables are listed; stops at the first
// failure, leaving what exists for FreePipelineBuffers.
BOOLEAN AllocatePipelineBuffers()
{
    if (!AllocateArray(Pipeline.GainMap, kGainMapEntries)) {
        return FALSE;
    }
    for (ULONG i = 0; i < kGainMapEntries; ++i) {
        Pipeline.GainMap[i] = 64;  // a gain of 1.0
    }
    uint8_t** const channelLuts[] = {&Pipeline.RedLut, &Pipeline.GreenLut, &Pipeline.BlueLut};
    for (uint8_t** lut : channelLuts) {
        if (!AllocateArray(*lut, 256)) {
            return FALSE;
        }
        FillIdentity(*lut);
    }
    for (uint8_t*& plane : Pipeline.ShadingTable) {
        if (!AllocateArray(plane, kRawFrameBytes)) {
            return FALSE;
        }
    }
    Pipeline.CurrentGamma = 1.0;
    Pipeline.Gamma = 16;
    if (!AllocateArray(Pipeline.GammaValues, kGammaValueCount) || !AllocateArray(Pipeline.Log10Table, 256) ||
        !AllocateArray(Pipeline.GammaLut, 256)) {
        return FALSE;
    }
    FillIdentity(Pipeline.GammaLut);
    // The refined demosaic's workspace is taken by the work item at first use.
    if (!AllocateArray(Pipeline.ContrastScratch, kRawFrameBytes)) {
        return FALSE;
    }
    return WithFloatingPoint([&] {
        FillLog10Table(Pipeline.Log10Table);
        FillGammaValues(Pipeline.GammaValues);
    });
}

VOID BuildDescriptorRequest(URB* urb, UCHAR descriptorType, PVOID buffer, ULONG length)
{
    RtlZeroMemory(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBufferLength = length;
    request.TransferBuffer = buffer;
    request.TransferBufferMDL = nullptr;
    request.UrbLink = nullptr;
    request.DescriptorType = descriptorType;
    request.Index = 0;
    request.LanguageId = 0;
}

// Reads one descriptor into a fresh zeroed buffer of the given length.
NTSTATUS ReadDescriptor(CameraExtension* ext, URB* urb, UCHAR descriptorType, ULONG length, PUCHAR* buffer)
{
    *buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, kPoolTag));
    if (*buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(*buffer, length);
    BuildDescriptorRequest(urb, descriptorType, *buffer, length);
    return SubmitUrbSync(ext, urb);
}

// Reads the configuration descriptor with its interfaces and endpoints, then
// selects the first interface of it. On success the pipe handles are taken.
NTSTATUS SelectConfiguration(CameraExtension* ext, URB* descriptorUrb, PUCHAR* config)
{
    NTSTATUS status = ReadDescriptor(ext, descriptorUrb, USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                     sizeof(USB_CONFIGURATION_DESCRIPTOR) + kDescriptorSlack, config);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG totalLength = ULONG((*config)[2]) | ULONG((*config)[3]) << 8;
    ExFreePool(*config);
    *config = nullptr;
    const ULONG fullLength = totalLength + kDescriptorSlack;
    status = ReadDescriptor(ext, descriptorUrb, USB_CONFIGURATION_DESCRIPTOR_TYPE, fullLength, config);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(*config);
    // The parser walks wTotalLength bytes: a device whose second answer claims
    // more than the buffer holds would make it read past the buffer.
    if (configuration->wTotalLength > fullLength) {
        return STATUS_UNSUCCESSFUL;
    }

    PUSB_INTERFACE_DESCRIPTOR firstInterface =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, -1, -1, -1);
    if (firstInterface == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    USBD_INTERFACE_LIST_ENTRY interfaces[2] = {{firstInterface, nullptr}, {nullptr, nullptr}};
    URB* select = USBD_CreateConfigurationRequestEx(configuration, interfaces);
    if (select == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    USBD_INTERFACE_INFORMATION* info = &select->UrbSelectConfiguration.Interface;
    // Without a command and a frame endpoint there is no camera to drive.
    if (info->NumberOfPipes < 2) {
        ExFreePool(select);
        return STATUS_NO_SUCH_DEVICE;
    }
    const bool hasStatusPipe = info->NumberOfPipes == 3;
    info->Pipes[0].MaximumTransferSize = kCommandPipeMaxTransfer;
    info->Pipes[1].MaximumTransferSize = kFramePipeMaxTransfer;
    if (hasStatusPipe) {
        info->Pipes[2].MaximumTransferSize = kStatusPipeMaxTransfer;
    }

    status = SubmitUrbSync(ext, select);
    if (NT_SUCCESS(status) && !USBD_SUCCESS(select->UrbHeader.Status)) {
        // A USBD status is no NTSTATUS; passing it on would misname the failure.
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        // By endpoint order alone: command OUT, frame IN, then status IN.
        ext->CommandPipe = info->Pipes[0].PipeHandle;
        ext->FramePipe = info->Pipes[1].PipeHandle;
        ext->StatusPipe = hasStatusPipe ? info->Pipes[2].PipeHandle : nullptr;
    }
    ExFreePool(select);
    return status;
}

// Stops at the first failure; FreeTransferResources releases partial slots.
BOOLEAN AllocateReadSlots(CameraExtension* ext)
{
    const CCHAR stackSize = CCHAR(ext->PhysicalDeviceObject->StackSize + 1);
    for (ReadSlot& slot : ext->ReadSlots) {
        slot.Irp = IoAllocateIrp(stackSize, FALSE);
        if (slot.Irp == nullptr) {
            return FALSE;
        }
        slot.StackLocation = IoGetNextIrpStackLocation(slot.Irp);
        slot.Urb =
            static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), kPoolTag));
        if (slot.Urb == nullptr) {
            return FALSE;
        }
        slot.Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kReadSlotBytes, kPoolTag));
        if (slot.Buffer == nullptr) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOLEAN AllocateBusRequest(CameraExtension* ext, BusRequest* request)
{
    request->Irp = IoAllocateIrp(CCHAR(ext->PhysicalDeviceObject->StackSize + 1), FALSE);
    if (request->Irp == nullptr) {
        return FALSE;
    }
    request->StackLocation = IoGetNextIrpStackLocation(request->Irp);
    request->Urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_PIPE_REQUEST), kPoolTag));
    KeInitializeEvent(&request->Done, SynchronizationEvent, FALSE);
    return request->Urb != nullptr;
}

BOOLEAN AllocateRawFrames(CameraExtension* ext)
{
    for (PUCHAR& frame : ext->RawFrames) {
        frame = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kRawFrameBytes, kPoolTag));
        if (frame == nullptr) {
            return FALSE;
        }
        RtlZeroMemory(frame, kRawFrameBytes);
    }
    return TRUE;
}

// Builds each slot's bulk IN read once; the streaming engine only re-arms it.
VOID PrepareReadSlots(CameraExtension* ext)
{
    for (ReadSlot& slot : ext->ReadSlots) {
        slot.Irp->IoStatus.Status = STATUS_SUCCESS;
        slot.Irp->IoStatus.Information = 0;

        RtlZeroMemory(slot.Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
        _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = slot.Urb->UrbBulkOrInterruptTransfer;
        transfer.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
        transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        transfer.Hdr.Status = USBD_STATUS_SUCCESS;
        transfer.PipeHandle = ext->FramePipe;
        transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        transfer.TransferBufferLength = kReadSlotBytes;
        transfer.TransferBuffer = slot.Buffer;
        transfer.TransferBufferMDL = nullptr;
        transfer.UrbLink = nullptr;

        slot.StackLocation->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        slot.StackLocation->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        slot.StackLocation->Parameters.Others.Argument1 = slot.Urb;
        IoSetCompletionRoutine(slot.Irp, ReadComplete, ext, TRUE, TRUE, TRUE);
        InterlockedExchange(&slot.Busy, 0);
    }
}

VOID SetDefaults(CameraExtension* ext)
{
    CameraCommand& command = ext->CommandBlock;
    command.HeaderWord = 44;
    command.Opcode = kOpcodeSettings;
    command.Fixed3 = 0;
    command.Fixed4 = 1;
    command.Fixed8 = 0;
    command.Fixed12 = 0;
    command.Height = kSensorHeight;
    command.Width = kSensorWidth;
    command.OffsetX = 0;
    command.OffsetY = 0;
    command.Exposal = 100;
    command.Gain[0] = command.Gain[1] = command.Gain[2] = 25;
    command.Control = 1;
    command.RunState = kRunStateStreaming;
    command.CameraParam1 = 1;
    command.CameraParam2 = 1;
    command.Fixed43 = 0;
    command.CameraParam3 = 0;

    ext->VideoModel = 1;
    ext->LightModel = 2;
    ext->Contrast = 16;
    ext->BadPixelCountdown = 9;
    ext->FrameWidth = kSensorWidth;
    ext->FrameHeight = kSensorHeight;
    // Every other setting, TransferError and the whole BadPixelList stay zero
    // from the fill at the start.
}

}  // namespace

// PASSIVE_LEVEL, no stream open. A camera that finds the PipelineBuffers held
// by another is refused before anything shared is touched.
NTSTATUS AdapterInitialize(CameraExtension* ext, PPORT_CONFIGURATION_INFORMATION config)
{
    // The image stages are built for SSE2, which not every processor that
    // runs the 32-bit system has: there the first frame would die of an
    // invalid opcode. Such a machine gets no camera, and the log says why.
    if (!ExIsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE)) {
        LogFault(config->ClassDeviceObject, IO_ERR_CONFIGURATION_ERROR, STATUS_NOT_SUPPORTED, kProcessorWithoutSse2);
        return STATUS_NOT_SUPPORTED;
    }
    if (!ClaimPipeline(ext)) {
        return STATUS_DEVICE_BUSY;
    }

    RtlZeroMemory(ext, sizeof(CameraExtension));
    KeInitializeSpinLock(&ext->RequestLock);
    KeInitializeEvent(&ext->CommandLock, SynchronizationEvent, TRUE);
    KeInitializeEvent(&ext->StreamControlLock, SynchronizationEvent, TRUE);
    config->StreamDescriptorSize = sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);
    ext->PhysicalDeviceObject = config->PhysicalDeviceObject;
    ext->ClassDeviceObject = config->ClassDeviceObject;
    for (Shared<StreamContext*>& ctx : ext->StreamContexts) {
        ctx = nullptr;
    }

    PUCHAR deviceDescriptor = nullptr;
    PUCHAR configDescriptor = nullptr;
    URB* descriptorUrb = nullptr;
    NTSTATUS status = STATUS_SUCCESS;

    deviceDescriptor =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), kPoolTag));
    if (deviceDescriptor != nullptr) {
        descriptorUrb =
            static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), kPoolTag));
    }
    if (descriptorUrb == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // Read but not used further.
        RtlZeroMemory(deviceDescriptor, sizeof(USB_DEVICE_DESCRIPTOR));
        BuildDescriptorRequest(descriptorUrb, USB_DEVICE_DESCRIPTOR_TYPE, deviceDescriptor,
                               sizeof(USB_DEVICE_DESCRIPTOR));
        status = SubmitUrbSync(ext, descriptorUrb);
    }
    if (NT_SUCCESS(status)) {
        status = SelectConfiguration(ext, descriptorUrb, &configDescriptor);
    }

    // From here on every failure is an allocation failure.
    if (NT_SUCCESS(status) &&
        (!AllocateReadSlots(ext) || !AllocateRawFrames(ext) || !AllocateBusRequest(ext, &ext->StreamControlRequest) ||
         !AllocateBusRequest(ext, &ext->RecoveryRequest))) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        KeInitializeEvent(&ext->StopEvent, SynchronizationEvent, FALSE);
        KeInitializeEvent(&ext->RunDrained, NotificationEvent, TRUE);
        KeInitializeEvent(&ext->WorkTokenFree, NotificationEvent, TRUE);
        KeInitializeTimer(&ext->FrameTimer);
        KeInitializeDpc(&ext->FrameDpc, DeliverFrameDpc, ext);
        KeInitializeSemaphore(&ext->FreeSlots, kReadSlotCount, kReadSlotCount);
        PrepareReadSlots(ext);
        if (!AllocatePipelineBuffers()) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        SetDefaults(ext);
    } else {
        FreeTransferResources(ext);
        FreePipelineBuffers();
        ReleasePipeline(ext);
    }

    if (deviceDescriptor != nullptr) {
        ExFreePool(deviceDescriptor);
    }
    if (configDescriptor != nullptr) {
        ExFreePool(configDescriptor);
    }
    if (descriptorUrb != nullptr) {
        ExFreePool(descriptorUrb);
    }
    return status;
}

// PASSIVE_LEVEL. Stops streaming itself first. A camera that does not own the
// PipelineBuffers was never initialised (or was refused) and holds nothing:
// it must neither free the owner's buffers nor save its empty settings.
NTSTATUS AdapterUninitialize(CameraExtension* ext)
{
    if (Globals.PipelineOwner != ext) {
        return STATUS_SUCCESS;
    }
    LockStreamControl(ext);
    StopStreaming(ext);
    UnlockStreamControl(ext);
    if (StreamContext* ctx = OpenStreamContext(ext)) {
        ShutdownStream(ext, ctx);
        // Under RequestLock, as at close: a late cancel finds no context.
        KIRQL oldIrql;
        KeAcquireSpinLock(&ext->RequestLock, &oldIrql);
        ext->StreamContexts[0] = nullptr;
        KeReleaseSpinLock(&ext->RequestLock, oldIrql);
        ExFreePool(ctx);
    }
    FreeTransferResources(ext);
    FreePipelineBuffers();
    ReleasePipeline(ext);
    return STATUS_SUCCESS;
}

namespace {

VOID FreeBusRequest(BusRequest* request)
{
    FreeAndClear(request->Urb);
    request->StackLocation = nullptr;  // lies in the IRP
    if (request->Irp != nullptr) {
        IoFreeIrp(request->Irp);
        request->Irp = nullptr;
    }
}

}  // namespace

VOID FreeTransferResources(CameraExtension* ext)
{
    FreeBusRequest(&ext->StreamControlRequest);
    FreeBusRequest(&ext->RecoveryRequest);
    for (PUCHAR& frame : ext->RawFrames) {
        FreeAndClear(frame);
    }
    for (ReadSlot& slot : ext->ReadSlots) {
        FreeAndClear(slot.Urb);
        slot.StackLocation = nullptr;  // lies in the IRP
        if (slot.Irp != nullptr) {
            IoFreeIrp(slot.Irp);
            slot.Irp = nullptr;
        }
        FreeAndClear(slot.Buffer);
    }
}
