// Stand-in for the USB driver interface: descriptors, URBs, USBD statuses,
// the configuration helpers and the internal device-control codes the driver
// sends to the bus below it.
#pragma once

#include "platform/kernel.h"

// ------------------------------------------------------------ descriptors
#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
typedef USB_CONFIGURATION_DESCRIPTOR* PUSB_CONFIGURATION_DESCRIPTOR;
typedef USB_INTERFACE_DESCRIPTOR* PUSB_INTERFACE_DESCRIPTOR;

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 5;
constexpr UCHAR USB_ENDPOINT_DIRECTION_IN = 0x80;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 2;

// ---------------------------------------------------------- USBD statuses
typedef LONG USBD_STATUS;
constexpr bool USBD_SUCCESS(USBD_STATUS s)
{
    return s >= 0;
}
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_CRC = (USBD_STATUS)0xC0000001;
constexpr USBD_STATUS USBD_STATUS_STALL_PID = (USBD_STATUS)0xC0000004;
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = (USBD_STATUS)0xC0000005;
constexpr USBD_STATUS USBD_STATUS_XACT_ERROR = (USBD_STATUS)0xC0000011;
constexpr USBD_STATUS USBD_STATUS_BABBLE_DETECTED = (USBD_STATUS)0xC0000012;
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = (USBD_STATUS)0x80000200;
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = (USBD_STATUS)0x80000300;
constexpr USBD_STATUS USBD_STATUS_CANCELED = (USBD_STATUS)0xC0010000;
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = (USBD_STATUS)0xC0007000;

// ------------------------------------------------------------------ pipes
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;
enum USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3
};

// What USBD_CreateConfigurationRequestEx puts in every pipe entry; the driver
// raises it for the pipes that carry larger transfers. The bus refuses a
// transfer longer than its pipe's MaximumTransferSize.
constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};

struct USBD_INTERFACE_INFORMATION {
    USHORT Length;  // bytes, including all Pipes entries
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];  // NumberOfPipes entries
};
typedef USBD_INTERFACE_INFORMATION* PUSBD_INTERFACE_INFORMATION;

struct USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;  // filled by USBD_CreateConfigurationRequestEx
};
typedef USBD_INTERFACE_LIST_ENTRY* PUSBD_INTERFACE_LIST_ENTRY;

// ------------------------------------------------------------------- URBs
constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_RESET_PIPE = 0x001E;

constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;

struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

union URB;

struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;  // in: buffer size; out: bytes transferred
    PVOID TransferBuffer;
    PVOID TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PVOID TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // followed by further interfaces, if any
};

union URB {
    _URB_HEADER UrbHeader;
    _URB_PIPE_REQUEST UrbPipeRequest;
    _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
};
typedef URB* PURB;

namespace standin {
// Bytes of a USBD_INTERFACE_INFORMATION with this many pipe entries: the
// value of its Length.
constexpr size_t InterfaceInformationSize(ULONG numberOfPipes)
{
    return offsetof(USBD_INTERFACE_INFORMATION, Pipes) + size_t(numberOfPipes) * sizeof(USBD_PIPE_INFORMATION);
}
// Bytes of a select-configuration URB before its first interface: its header
// Length is this plus the Length of each interface it carries.
constexpr size_t kSelectConfigurationHeaderSize = offsetof(_URB_SELECT_CONFIGURATION, Interface);
}  // namespace standin

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(_URB_PIPE_REQUEST) == 24);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 72);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 80);
#endif

// Walks the configuration descriptor from startPosition and returns the first
// interface descriptor that matches every criterion not -1, or null. Reads
// nothing outside the wTotalLength bytes at config; a descriptor whose
// bLength is below 2 or runs past the end ends the walk (null).
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR config, PVOID startPosition,
                                                              LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol);
// Builds a select-configuration URB from pool for the interfaces of the list
// (ended by an entry with a null descriptor), with one pipe entry per
// endpoint (bNumEndpoints) whose MaximumTransferSize is the default; each
// entry's Interface points into the URB. The URB is exactly as long as its
// header Length says. Allocated with ExAllocatePool at the caller's site
// (leak tracking and failure injection apply); null when that fails. Free
// with ExFreePool.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR config, PUSBD_INTERFACE_LIST_ENTRY interfaceList,
                                       std::source_location site = std::source_location::current());

// -------------------------------------------------- internal device control
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x00220003;
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x00220007;
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x00220013;
constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;
