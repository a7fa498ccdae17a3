// Saved floating point states, and the check that driver code enters its
// floating point translation units only inside one.
//
// The builds compile those translation units with -finstrument-functions:
// every function entry there calls __cyg_profile_func_enter below, which
// looks at the calling thread. Code outside a driver routine (tests and
// tools calling the image stages directly) is not checked.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/kernel_internal.h"

namespace standin::internal {

using standin::ReportViolation;

namespace {

std::atomic<uint32_t> missingFeatures{0};    // a bit per PF_ number
std::atomic<uint64_t> savesUntilFailure{0};  // 0: none fails

bool FeaturePresent(ULONG feature)
{
    // Numbers from 32 up have no bit in the mask and count as present; testing them first also
    // keeps the shift within the mask's width.
    return feature >= 32 || (missingFeatures.load() & (1u << feature)) == 0;
}

// Counts a save down towards the one asked to fail.
bool ThisSaveFails()
{
    // Left ends as the value this call counted down from. Starting at 3, successive saves see 3, 2
    // and 1; the third fails, and the counter then rests at 0, where no save fails. The exchange
    // reloads left when another thread got in first, so each save takes its own number.
    uint64_t left = savesUntilFailure.load();
    while (left != 0 && !savesUntilFailure.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

}  // namespace

void ResetFloatingPoint()
{
    missingFeatures = 0;
    savesUntilFailure = 0;
}

void CheckNoFloatSave(const char* service, const std::source_location& site)
{
    ThreadState& t = CurrentThread();
    // The report names the innermost save, the one that has to be restored first.
    if (!t.floatSaves.empty())
        ReportViolation(std::string(service) + " inside the floating point state saved at " +
                        SiteText(t.floatSaves.back().site) + At(site));
}

// Remembers how many saves were open on entry, so that the destructor can tell this call's saves
// from those of an enclosing one.
DriverCall::DriverCall(const char* what) : what_(what), savesAtEntry_(CurrentThread().floatSaves.size())
{
    ThreadState& t = CurrentThread();
    // Only the outermost call clears the flag, so nested driver calls share one report of unsaved
    // floating point use.
    if (t.driverCalls++ == 0) t.floatEntryReported = false;
}

DriverCall::~DriverCall()
{
    ThreadState& t = CurrentThread();
    // Leftover saves are reported and dropped newest first, down to the entry count. Entered with
    // 1 and left with 3, two are reported and the enclosing call's save remains.
    while (t.floatSaves.size() > savesAtEntry_) {
        ReportViolation(std::string(what_) + " returned with the floating point state saved at " +
                        SiteText(t.floatSaves.back().site) + " not restored, on " + t.role);
        t.floatSaves.back().save->Magic = 0;
        t.floatSaves.pop_back();
    }
    --t.driverCalls;
}

}  // namespace standin::internal

namespace standin {

void FailFloatingPointSave(uint64_t n)
{
    // A value of 1 fails the next save and 0 fails none.
    internal::savesUntilFailure = n;
}

void PlayProcessorWithout(ULONG processorFeature)
{
    // Features taken away add up over calls until ResetFloatingPoint; numbers from 32 up are
    // ignored.
    if (processorFeature < 32) internal::missingFeatures |= 1u << processorFeature;
}

}  // namespace standin

using namespace standin;
using namespace standin::internal;

BOOLEAN ExIsProcessorFeaturePresent(ULONG processorFeature)
{
    return FeaturePresent(processorFeature) ? TRUE : FALSE;
}

NTSTATUS KeSaveFloatingPointState(PKFLOATING_SAVE save, std::source_location site)
{
    ThreadState& t = CurrentThread();
    // Refused before ThisSaveFails, so such a call does not use up a step of the countdown.
    if (t.irql > DISPATCH_LEVEL) {
        ReportViolation("KeSaveFloatingPointState at IRQL " + std::to_string(t.irql) + At(site));
        return STATUS_ILLEGAL_FLOAT_CONTEXT;
    }
    if (ThisSaveFails()) {
        // Without the magic, a later restore of this failed save is reported as a state that is
        // not saved.
        save->Magic = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    save->Magic = kFloatSaveMagic;
    save->Owner = t.token;
    // The list keeps the caller's pointer, so the structure must stay in place until it is
    // restored.
    t.floatSaves.push_back({save, site});
    return STATUS_SUCCESS;
}

NTSTATUS KeRestoreFloatingPointState(PKFLOATING_SAVE save, std::source_location site)
{
    ThreadState& t = CurrentThread();
    if (save->Magic != kFloatSaveMagic) {
        ReportViolation("KeRestoreFloatingPointState of a state that is not saved" + At(site));
        return STATUS_SUCCESS;
    }
    if (save->Owner != t.token) {
        ReportViolation("KeRestoreFloatingPointState of a state saved by another thread" + At(site));
        return STATUS_SUCCESS;
    }
    // Being out of order is reported, but the restore still goes ahead below.
    if (t.floatSaves.empty() || t.floatSaves.back().save != save) {
        ReportViolation("KeRestoreFloatingPointState out of order: the state saved at " +
                        (t.floatSaves.empty() ? std::string("?") : SiteText(t.floatSaves.back().site)) +
                        " is to be restored first" + At(site));
    }
    // Searched from the newest, since that is the usual match. With A and then B saved, restoring
    // A removes A and leaves B open.
    for (auto it = t.floatSaves.end(); it != t.floatSaves.begin();) {
        if ((--it)->save == save) {
            t.floatSaves.erase(it);
            break;
        }
    }
    save->Magic = 0;
    return STATUS_SUCCESS;
}

// The attribute keeps the hook from being instrumented itself, which would make it call itself
// without end.
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* function, void*)
{
    ThreadState& t = CurrentThread();
    if (t.driverCalls == 0 || t.floatEntryReported) return;
    const bool sse2 = FeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE);
    if (sse2 && !t.floatSaves.empty()) return;
    // Set before reporting, so later function entries in the same outermost driver call return
    // early.
    t.floatEntryReported = true;
    // Static programs export no names: the address, with the name when known.
    Dl_info info{};
    char address[32];
    std::snprintf(address, sizeof(address), "%p", function);
    std::string what = std::string("floating point code at ") + address;
    if (dladdr(function, &info) != 0 && info.dli_sname != nullptr) what += std::string(" (") + info.dli_sname + ")";
    // A missing SSE2 is reported even inside a saved state, as saving does not make the
    // instructions available.
    if (!sse2)
        ReportViolation(what +
                        " entered on a processor without SSE2, where its first vector instruction is an "
                        "invalid-opcode fault, on " +
                        t.role);
    else
        ReportViolation(what + " entered without a saved floating point state, on " + t.role);
}

// The compiler option emits calls to both hooks, so this one must exist although leaving a
// function needs no check.
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
