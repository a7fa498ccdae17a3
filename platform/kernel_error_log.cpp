// The system event log of the stand-in: a driver logs only faults it has
// detected in itself (a wait that ran out, say), so every entry written is a
// verifier finding, with the entry's codes and the site that wrote it.
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/kernel_internal.h"

namespace {
constexpr const char* kKind = "error log entry";
}  // namespace

using namespace standin::internal;

PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize, std::source_location site)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        standin::ReportViolation("IoAllocateErrorLogEntry at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    if (ioObject == nullptr) {
        standin::ReportViolation("IoAllocateErrorLogEntry without a device or driver object" + At(site));
        return nullptr;
    }
    if (entrySize < sizeof(IO_ERROR_LOG_PACKET)) {
        standin::ReportViolation("IoAllocateErrorLogEntry of " + std::to_string(entrySize) +
                                 " bytes, less than the packet's " + std::to_string(sizeof(IO_ERROR_LOG_PACKET)) +
                                 At(site));
        return nullptr;
    }
    void* block = AllocateBlock(entrySize, site, kKind);
    if (block == nullptr) return nullptr;
    return std::memset(block, 0, entrySize);
}

VOID IoWriteErrorLogEntry(PVOID entry, std::source_location site)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        standin::ReportViolation("IoWriteErrorLogEntry at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    if (entry == nullptr || !IsLiveBlock(entry, kKind)) {
        standin::ReportViolation("IoWriteErrorLogEntry of an entry IoAllocateErrorLogEntry did not give" + At(site));
        return;
    }
    const auto* packet = static_cast<const IO_ERROR_LOG_PACKET*>(entry);
    char codes[96];
    std::snprintf(codes, sizeof codes, "error code 0x%08X, final status 0x%08X, value %u",
                  static_cast<unsigned>(packet->ErrorCode), static_cast<unsigned>(packet->FinalStatus),
                  static_cast<unsigned>(packet->UniqueErrorValue));
    FreeBlock(entry, kKind, "IoWriteErrorLogEntry", site);
    standin::ReportViolation(std::string("the driver logged an error (") + codes + ")" + At(site));
}
