// The shipped driver with one fault planted in it, for the tests that show
// that a driver fault ends the tool with the driver-fault status. Linked with
// --wrap=DriverEntry: the driver registers as it ships, then this entry
// registers it again with its device requests passing through the fault
// first, so the fault runs as driver code, where the platform checks it.
// PLANTED_FAULT names the fault; each is a binary of its own, never the
// shipped one.
#include "platform/kernel.h"
#include "platform/standin.h"
#include "platform/stream_class_host.h"

extern "C" NTSTATUS NTAPI __real_DriverEntry(PVOID driverObject, PVOID registryPath);

namespace {

enum class Fault {
    WaitAtDispatchLevel,  // a rule broken while the driver runs
    LeakedPool,           // pool the driver never frees
    TimerLeftArmed,       // work the driver leaves running after its cameras are gone
};
constexpr Fault kPlanted = Fault::PLANTED_FAULT;

constexpr ULONG kLeakTag = 0x6B61654C;  // "Leak"

PHW_RECEIVE_DEVICE_SRB shippedReceivePacket = nullptr;
KTIMER forgottenTimer;
KDPC forgottenDpc;

VOID NTAPI NothingToDo(KDPC*, PVOID, PVOID, PVOID) {}

void PlantFault()
{
    if constexpr (kPlanted == Fault::WaitAtDispatchLevel) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        LARGE_INTEGER interval;
        interval.QuadPart = -1;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        KeLowerIrql(old);
    } else if constexpr (kPlanted == Fault::LeakedPool) {
        (void)ExAllocatePoolWithTag(NonPagedPool, 96, kLeakTag);
    } else {
        KeInitializeTimer(&forgottenTimer);
        KeInitializeDpc(&forgottenDpc, NothingToDo, nullptr);
        LARGE_INTEGER inAnHour;
        inAnHour.QuadPart = -36'000'000'000LL;
        KeSetTimer(&forgottenTimer, inAnHour, &forgottenDpc);
    }
}

VOID STREAMAPI ReceivePacketWithFault(PHW_STREAM_REQUEST_BLOCK srb)
{
    if (srb->Command == SRB_INITIALIZE_DEVICE) PlantFault();
    shippedReceivePacket(srb);
}

}  // namespace

extern "C" NTSTATUS NTAPI __wrap_DriverEntry(PVOID driverObject, PVOID registryPath)
{
    NTSTATUS status = __real_DriverEntry(driverObject, registryPath);
    if (!NT_SUCCESS(status)) return status;
    HW_INITIALIZATION_DATA data = standin::Registration();
    shippedReceivePacket = data.HwReceivePacket;
    data.HwReceivePacket = ReceivePacketWithFault;
    return StreamClassRegisterAdapter(driverObject, registryPath, &data);
}
