#include "fuzz/kept_camera.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "driver/pipeline/refined_demosaic.h"
#include "tests/support/driver_under_test.h"

namespace fuzzrig {

namespace {

// Ranges of fewer pages are copied back after every input: cheaper than a
// protection fault.
constexpr size_t kMinProtectedPages = 4;
// Ranges that find the table full are not refused: they stay unprotected and are copied back whole
// by each Restore.
constexpr size_t kMaxSpans = 64;

// The protected pages of one range. The SIGSEGV handler reads these, so
// they live in fixed storage, published through spanCount.
struct Span {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    // True while the pages are writable, so their contents may differ from the saved bytes; false
    // while they are read-only and therefore unchanged.
    std::atomic<bool> written{false};
};
Span spans[kMaxSpans];
std::atomic<size_t> spanCount{0};
const void* spanOwner = nullptr;
struct sigaction previousAction;

size_t PageSize()
{
    static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    return page;
}

// Runs on the thread that faulted. Protected pages stay readable, so within a span only writes
// arrive here. If two threads fault on one span together, the second mprotect just repeats the
// first.
void OnSegv(int signal, siginfo_t* info, void* context)
{
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    // The interrupted code may be about to read errno, and mprotect can change it.
    const int savedErrno = errno;
    const size_t count = spanCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        Span& span = spans[i];
        const uintptr_t begin = span.begin.load(std::memory_order_relaxed);
        const uintptr_t end = span.end.load(std::memory_order_relaxed);
        if (address < begin || address >= end) {
            continue;
        }
        span.written.store(true, std::memory_order_relaxed);
        // Unlocks the whole span, not just the page that was hit: a span of 1000 pages costs one
        // fault per input instead of up to 1000, at the price of copying the whole range back.
        if (::mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE) == 0) {
            errno = savedErrno;
            return;  // the write is made again, now allowed
        }
        break;
    }
    errno = savedErrno;
    // Not a write to protected pages: for whoever handled SIGSEGV before.
    if ((previousAction.sa_flags & SA_SIGINFO) != 0) {
        previousAction.sa_sigaction(signal, info, context);
    } else if (previousAction.sa_handler == SIG_DFL || previousAction.sa_handler == SIG_IGN) {
        ::sigaction(SIGSEGV, &previousAction, nullptr);  // the fault comes again and ends the process
    } else {
        previousAction.sa_handler(signal);
    }
}

void InstallHandlerOnce()
{
    // The static local installs the handler once per process, and it stays installed after the
    // DriverMemory is gone. With spanCount at 0 it matches no address and passes each fault on to
    // the previous action.
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = OnSegv;
        // SA_ONSTACK lets the handler use an alternate stack where the thread has one, which a
        // stack overflow needs. SA_NODEFER keeps SIGSEGV deliverable while the handler, or the
        // older one it calls, is running.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGSEGV, &action, &previousAction) == 0;
    }();
    if (!installed) {
        Fail("the SIGSEGV handler that tracks writes to the driver's memory could not be installed");
    }
}

// For ordinary code only: OnSegv calls mprotect directly, since building the failure message here
// may allocate memory, which a signal handler must not do.
void SetProtection(const Span& span, int protection)
{
    const uintptr_t begin = span.begin.load(std::memory_order_relaxed);
    const uintptr_t end = span.end.load(std::memory_order_relaxed);
    if (::mprotect(reinterpret_cast<void*>(begin), end - begin, protection) != 0) {
        Fail("mprotect of the driver's memory failed: " + std::string(std::strerror(errno)));
    }
}

}  // namespace

// ------------------------------------------------------------ DriverMemory
DriverMemory::~DriverMemory()
{
    // An object that never protected anything must leave the table alone, as it may belong to
    // another one.
    if (!protecting_) {
        return;
    }
    const size_t count = spanCount.load(std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
        if (!spans[i].written.load(std::memory_order_relaxed)) {
            SetProtection(spans[i], PROT_READ | PROT_WRITE);
        }
    }
    // Withdrawn only after the pages are writable again, so that a write arriving in between still
    // finds its span.
    spanCount.store(0, std::memory_order_release);
    spanOwner = nullptr;
}

void DriverMemory::Add(void* begin, size_t bytes)
{
    if (protecting_) {
        Fail("DriverMemory::Add after Protect");
    }
    if (bytes == 0) {
        return;
    }
    Range range;
    range.begin = static_cast<uint8_t*>(begin);
    range.bytes = bytes;
    const uint8_t* p = range.begin;
    // A uniform block, such as a zeroed buffer, is kept as one byte instead of a full copy.
    // Reading p[0] is valid because empty ranges have already returned.
    if (std::all_of(p, p + bytes, [&](uint8_t b) { return b == p[0]; })) {
        range.fill = p[0];
    } else {
        range.saved.assign(p, p + bytes);
    }
    ranges_.push_back(std::move(range));
}

void DriverMemory::Protect()
{
    if (!protecting_) {
        if (spanOwner != nullptr) {
            Fail("two DriverMemory objects protect memory at once");
        }
        InstallHandlerOnce();
        spanOwner = this;
        // Only whole pages inside a range: the partial pages at its ends may
        // hold other memory, and are copied back every time.
        const uintptr_t page = PageSize();
        size_t count = 0;
        for (Range& range : ranges_) {
            // Start rounds up and end rounds down. With 4096-byte pages, a range at 0x1010 of
            // 0x6000 bytes gives 0x2000 to 0x7000: five pages protected, with 0xFF0 bytes before
            // them and 0x10 after.
            const uintptr_t begin = (reinterpret_cast<uintptr_t>(range.begin) + page - 1) / page * page;
            const uintptr_t end = (reinterpret_cast<uintptr_t>(range.begin) + range.bytes) / page * page;
            // A range inside one page can round to an end below its begin, so the minimum is added
            // to begin; the unsigned difference end - begin would wrap to a huge size.
            if (end < begin + kMinProtectedPages * page || count == kMaxSpans) {
                continue;
            }
            spans[count].begin.store(begin, std::memory_order_relaxed);
            spans[count].end.store(end, std::memory_order_relaxed);
            // Marked as written although nothing was, so that the loop below gives new spans their
            // first protection.
            spans[count].written.store(true, std::memory_order_relaxed);
            range.span = count++;
        }
        // Published before any page becomes read-only; the release pairs with the handler's
        // acquire, which makes the bounds stored above visible to it.
        spanCount.store(count, std::memory_order_release);
        protecting_ = true;
    }
    const size_t count = spanCount.load(std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
        if (spans[i].written.load(std::memory_order_relaxed)) {
            SetProtection(spans[i], PROT_READ);
            spans[i].written.store(false, std::memory_order_relaxed);
        }
    }
}

void DriverMemory::Restore()
{
    for (const Range& range : ranges_) {
        // The SIZE_MAX test must come first, as it keeps a range without a span from indexing the
        // table.
        if (range.span == SIZE_MAX || spans[range.span].written.load(std::memory_order_relaxed)) {
            Write(range, 0, range.bytes);
            continue;
        }
        const auto begin = reinterpret_cast<uintptr_t>(range.begin);
        // The span is still read-only here, so only the bytes before and after it are written;
        // touching the middle would fault and mark it as written.
        Write(range, 0, spans[range.span].begin.load(std::memory_order_relaxed) - begin);
        Write(range, spans[range.span].end.load(std::memory_order_relaxed) - begin, range.bytes);
    }
    Protect();
}

// Offsets count from the start of the range and `to` is exclusive, so a range that begins on a
// page boundary has an empty head and nothing is copied.
void DriverMemory::Write(const Range& range, size_t from, size_t to) const
{
    if (range.saved.empty()) {
        std::memset(range.begin + from, range.fill, to - from);
    } else {
        std::memcpy(range.begin + from, range.saved.data() + from, to - from);
    }
}

// -------------------------------------------------------------- KeptCamera
KeptCamera::KeptCamera()
{
    // Counters, clock and choices as a run starts with them.
    standin::EndRun();
    camera.bus->EndRun();

    // Everything the driver can write: its extension, its statics, the
    // stream descriptor it filled in, and its pool blocks.
    memory_.Add(camera.device->Extension(), standin::Registration().DeviceExtensionSize);
    for (std::span<uint8_t> statics : support::TheDriverUnderTest().statics)
        memory_.Add(statics.data(), statics.size());
    const HW_STREAM_DESCRIPTOR& descriptor = camera.device->StreamDescriptor();
    memory_.Add(const_cast<HW_STREAM_DESCRIPTOR*>(&descriptor),
                sizeof(HW_STREAM_HEADER) + descriptor.StreamHeader.NumberOfStreams * sizeof(HW_STREAM_INFORMATION));
    for (const standin::LiveBlock& block : standin::LiveBlocks()) {
        memory_.Add(block.address, block.bytes);
        blocks_.push_back(block);
    }
    std::sort(blocks_.begin(), blocks_.end(),
              [](const standin::LiveBlock& a, const standin::LiveBlock& b) { return a.address < b.address; });
    memory_.Protect();
}

KeptCamera::FreshStart::FreshStart()
{
    FreshStandIn();
}

void KeptCamera::EndInput()
{
    if (camera.device->OpenStreams() != 0) {
        standin::ReportViolation("the input left the capture pin open");
    }
    CheckPoolBlocks();
    standin::EndRun();
    camera.bus->EndRun();
    standin::SetRegistryStore("");
    EmptySystemRoot();
    memory_.Restore();
}

// Size must match as well as address. If a camera block is freed and its address reused for
// another size, the new block counts as a leak and the old one as missing.
bool KeptCamera::IsCameraBlock(const void* address, size_t bytes) const
{
    const auto at = std::lower_bound(blocks_.begin(), blocks_.end(), address,
                                     [](const standin::LiveBlock& b, const void* a) { return b.address < a; });
    return at != blocks_.end() && at->address == address && at->bytes == bytes;
}

void KeptCamera::CheckPoolBlocks()
{
    size_t found = 0;
    bool leaked = false;
    bool refinedWorkspaceFreed = false;
    for (const standin::LiveBlock& block : standin::LiveBlocks()) {
        if (IsCameraBlock(block.address, block.bytes)) {
            ++found;
        } else if (block.bytes == kRefinedWorkspaceBytes && !refinedWorkspaceFreed) {
            // The refined demosaic takes its workspace at its first frame
            // and keeps it until uninitialisation, which frees it: the next
            // input takes it afresh, as on a fresh camera (the memory put
            // back forgets it). Known by its size: the binary's record
            // cannot be read.
            ExFreePool(block.address);
            refinedWorkspaceFreed = true;
        } else {
            leaked = true;
        }
    }
    if (leaked) {
        // Named with their sites, as the pool's leak report names them.
        for (const standin::LiveAllocation& block : standin::LiveAllocations()) {
            if (!IsCameraBlock(block.address, block.bytes)) {
                standin::ReportViolation("leak: " + std::to_string(block.bytes) + " bytes allocated at " + block.site +
                                         " still live at the end of an input");
            }
        }
    }
    if (found != blocks_.size()) {
        standin::ReportViolation(std::to_string(blocks_.size() - found) +
                                 " pool block(s) of the camera freed during an input, before its uninitialisation");
    }
}

// ------------------------------------------------------------ entry points
int InitializeCameraHarness(const CameraHarness& harness)
{
    WriteSeedsIfAsked(harness.seeds());
    ReportWorkAtExit();
    return 0;
}

// The camera is shared by whichever harnesses run in the process, not made per harness. It is
// never deleted, so its teardown does not run at exit.
int RunCameraHarness(const CameraHarness& harness, const uint8_t* data, size_t size)
{
    // Brought up at the first input, kept for the whole process.
    static KeptCamera* const kept = new KeptCamera;
    harness.run(kept->camera, data, size);
    // Runs after each input that returns, so the harness must have closed its pin by then or
    // EndInput reports it.
    kept->EndInput();
    return 0;
}

}  // namespace fuzzrig
