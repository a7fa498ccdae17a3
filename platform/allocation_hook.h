// Allocation-failure injection for allocating services implemented outside
// the kernel files (USBD_CreateConfigurationRequestEx). ExAllocatePool,
// IoAllocateIrp, IoAllocateWorkItem and IoBuildDeviceIoControlRequest call it
// themselves.
//
// A service whose result the driver frees with ExFreePool simply allocates
// with ExAllocatePool(NonPagedPool, bytes, site), passing its caller's site:
// that counts the attempt, applies the injection and tracks the block. Call
// AllocationShouldFail only when the service must decide before allocating
// (for instance to fail without allocating at all), and then allocate with
// AllocatePoolBlock, which does not count a second attempt.
#pragma once

#include <cstddef>
#include <source_location>

namespace standin {

// Counts one allocation attempt at site (AllocationsMade, AllocationSites)
// and returns true when the injection rules (FailAllocationNumber,
// FailAllocationsAtRandom) make this attempt fail.
bool AllocationShouldFail(const std::source_location& site);

// A tracked non-paged pool block (filled with 0xCD, freed with ExFreePool,
// reported as a leak with this site), without counting an attempt.
void* AllocatePoolBlock(size_t bytes, const std::source_location& site);

}  // namespace standin
