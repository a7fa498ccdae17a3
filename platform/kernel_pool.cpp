// Non-paged pool with tracking and allocation-failure injection.
//
// Every block is recorded with its size, site and kind ("pool" for
// ExAllocatePool, "IRP", "work item"), so that leaks name their site and a
// free of unknown, already freed or wrongly typed memory is reported. Fresh
// blocks are filled with 0xCD so that code relying on zeroed pool shows up;
// freed blocks are overwritten with 0xDD before they go back to the heap.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>
#include <unordered_map>

#include "platform/allocation_hook.h"
#include "platform/kernel_internal.h"

namespace standin::internal {
namespace {

constexpr unsigned char kFreshFill = 0xCD;
constexpr unsigned char kFreedFill = 0xDD;
// Bounds the memory spent on records of freed blocks: FreeBlock clears the whole table once it
// holds 65536 entries. A second free of a block forgotten that way is still reported, but as
// memory that is not a live block.
constexpr size_t kFreedRecordLimit = 1 << 16;

// Value of the live table; the key is the address that malloc returned. The serial gives the order
// of allocation, which the unordered table itself does not keep.
struct Block {
    size_t bytes;
    std::source_location site;
    const char* kind;
    uint64_t serial;
    ULONG tag;  // 0: untagged
};

struct FreedBlock {
    size_t bytes;
    std::source_location allocSite;
    std::source_location freeSite;
};

using SiteKey = std::tuple<uintptr_t, uint_least32_t, uintptr_t>;

// The mutex guards every field below it. It is not recursive, so code holding it must not call
// another function here that locks it; hence the reports are built under the lock and sent after
// it is released.
struct Pool {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Block> live;
    // Recently freed blocks, to tell a double free from a wild one; an entry
    // goes when its address is handed out again.
    std::unordered_map<uintptr_t, FreedBlock> freed;
    uint64_t serial = 0;

    // Calls of AllocationShouldFail, counted whether or not the allocation is then made to fail.
    // FailAllocationNumber sets its target relative to this count.
    uint64_t attempts = 0;
    uint64_t failAtAttempt = 0;  // 0: none
    double failRate = 0;
    uint64_t rngState = 0;
    uint64_t injected = 0;
    // Compares the pointers to the file and function names, not their text, which keeps the test
    // on each attempt cheap. The same text at two addresses can therefore put a site into the list
    // twice; AllocationSites merges such entries.
    std::set<SiteKey> siteKeys;
    std::vector<std::source_location> sites;
};

Pool& ThePool()
{
    // Allocated once and not deleted, so a thread still running while the process exits does not
    // meet a destroyed mutex or table.
    static Pool* pool = new Pool;
    return *pool;
}

// The SplitMix64 generator: the state moves on by a fixed step and the result is a mix of it.
// Equal seeds give equal sequences, and a seed of 0 works like any other.
uint64_t SplitMix64(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A tag's four characters in memory order, as the target's pool tools show them.
std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // Takes the lowest byte first: 0x64636261 gives 0x61, 0x62, 0x63, 0x64, that is "abcd".
        // Bytes outside printable ASCII become '?', including those from 0x80 up, whether char is
        // signed or not.
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}

// Words a block for reports: 64 bytes of kind "pool" read "64 bytes of pool", while another kind
// comes first with its size in brackets. A tag of 0 is left out.
std::string Describe(const char* kind, size_t bytes, const std::source_location& site, ULONG tag = 0)
{
    std::string what = std::string(kind) == "pool" ? std::to_string(bytes) + " bytes of pool"
                                                   : std::string(kind) + " (" + std::to_string(bytes) + " bytes)";
    if (tag != 0) what += " tagged '" + TagText(tag) + "'";
    return what + " allocated at " + SiteText(site);
}

}  // namespace

void* AllocateBlock(size_t bytes, const std::source_location& site, const char* kind, ULONG tag)
{
    // A request for 0 bytes still gets an address of its own, which can be tracked and freed; the
    // recorded size stays 0, so neither fill writes to it.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) return nullptr;
    std::memset(p, kFreshFill, bytes);
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    uintptr_t key = reinterpret_cast<uintptr_t>(p);
    // The heap may hand out an address that was freed before. Without this erase the address would
    // stand in both tables.
    pool.freed.erase(key);
    pool.live[key] = Block{bytes, site, kind, ++pool.serial, tag};
    return p;
}

// Finds a block by its start address only; a pointer into the middle of one gives false. Kinds are
// compared as text, so the caller need not pass the same literal.
bool IsLiveBlock(const void* p, const char* kind)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto it = pool.live.find(reinterpret_cast<uintptr_t>(p));
    return it != pool.live.end() && std::string(it->second.kind) == kind;
}

// Returns true once the block is released. On a mismatch it reports the problem and returns false,
// leaving the memory and the tables as they were. A null pointer is not in the live table and so
// ends as a mismatch too.
bool FreeBlock(void* p, const char* kind, const char* service, const std::source_location& site)
{
    Pool& pool = ThePool();
    Block block;
    std::string problem;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        uintptr_t key = reinterpret_cast<uintptr_t>(p);
        auto it = pool.live.find(key);
        if (it == pool.live.end()) {
            auto f = pool.freed.find(key);
            if (f != pool.freed.end())
                problem = std::string(service) + " of memory already freed (" +
                          Describe(kind, f->second.bytes, f->second.allocSite) + ", freed at " +
                          SiteText(f->second.freeSite) + ")";
            else
                problem = std::string(service) + " of memory that is not a live " + kind + " block";
        } else if (std::string(it->second.kind) != kind) {
            problem = std::string(service) + " of memory allocated as " + it->second.kind + " (" +
                      Describe(it->second.kind, it->second.bytes, it->second.site) + ")";
        } else {
            block = it->second;
            // The block leaves the live table before its memory is released, and in the same hold
            // of the lock that found it. Of two threads freeing one block, the second finds the
            // freed record instead of releasing the memory again.
            pool.live.erase(it);
            if (pool.freed.size() >= kFreedRecordLimit) pool.freed.clear();
            pool.freed[key] = FreedBlock{block.bytes, block.site, site};
        }
    }
    if (!problem.empty()) {
        ReportViolation(problem + At(site));
        return false;
    }
    // Runs after the pool lock is released and while the contents are still intact: the check has
    // to come before the 0xDD fill and before the heap can hand the address to someone else.
    CheckNothingLiveIn(p, block.bytes, Describe(kind, block.bytes, block.site) + ", freed" + At(site));
    std::memset(p, kFreedFill, block.bytes);
    std::free(p);
    return true;
}

namespace {

// Everything but the live blocks and their serials.
void ForgetPoolHistoryLocked(Pool& pool)
{
    pool.freed.clear();
    pool.attempts = 0;
    pool.failAtAttempt = 0;
    pool.failRate = 0;
    pool.rngState = 0;
    pool.injected = 0;
    pool.siteKeys.clear();
    pool.sites.clear();
}

}  // namespace

// Forgets the live blocks as well, unlike StartPoolRun. A pointer kept from before the reset is
// unknown afterwards, and freeing it is reported as such.
void ResetPool()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // Blocks left by a previous run were reported then; release them so that
    // failure-path tests do not pile up memory.
    for (auto& [address, block] : pool.live) std::free(reinterpret_cast<void*>(address));
    pool.live.clear();
    // Serials may start again at 0 because the live table was just emptied; otherwise two live
    // blocks could share one.
    pool.serial = 0;
    ForgetPoolHistoryLocked(pool);
}

void StartPoolRun()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // Live blocks keep their serials, so that the next run's come after them.
    ForgetPoolHistoryLocked(pool);
}

}  // namespace standin::internal

namespace standin {

using namespace internal;

bool AllocationShouldFail(const std::source_location& site)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    ++pool.attempts;
    // The site is recorded before the decision to fail, so AllocationSites also lists sites whose
    // attempts were made to fail.
    SiteKey key{reinterpret_cast<uintptr_t>(site.file_name()), site.line(),
                reinterpret_cast<uintptr_t>(site.function_name())};
    if (pool.siteKeys.insert(key).second) pool.sites.push_back(site);
    bool fail = false;
    if (pool.failAtAttempt != 0 && pool.attempts == pool.failAtAttempt) {
        fail = true;
        pool.failAtAttempt = 0;
    }
    if (pool.failRate > 0) {
        // The draw is made for every attempt, so the pattern depends only on
        // the seed and the sequence of attempts.
        double draw = static_cast<double>(SplitMix64(pool.rngState) >> 11) * 0x1.0p-53;
        if (draw < pool.failRate) fail = true;
    }
    // Counted once even when the numbered failure and the random one fall on the same attempt.
    if (fail) ++pool.injected;
    return fail;
}

// Goes straight to AllocateBlock: no attempt is counted, no failure injected and no IRQL checked
// on this path.
void* AllocatePoolBlock(size_t bytes, const std::source_location& site)
{
    return AllocateBlock(bytes, site, "pool");
}

std::vector<LiveAllocation> LiveAllocations()
{
    Pool& pool = ThePool();
    std::vector<std::pair<uint64_t, LiveAllocation>> ordered;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        for (auto& [address, block] : pool.live)
            ordered.push_back(
                {block.serial, LiveAllocation{block.bytes, SiteText(block.site), reinterpret_cast<void*>(address)}});
    }
    // Restores the order of allocation. Serials differ between live blocks, so comparing them
    // alone settles the order.
    std::sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<LiveAllocation> result;
    for (auto& entry : ordered) result.push_back(entry.second);
    return result;
}

std::vector<LiveBlock> LiveBlocks()
{
    Pool& pool = ThePool();
    std::vector<LiveBlock> blocks;
    std::lock_guard<std::mutex> lock(pool.mutex);
    blocks.reserve(pool.live.size());
    for (auto& [address, block] : pool.live) blocks.push_back(LiveBlock{reinterpret_cast<void*>(address), block.bytes});
    return blocks;
}

uint64_t AllocationsMade()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.attempts;
}

// Reports the live blocks, oldest first, and returns their number. They stay in the table, so a
// second call reports them again.
size_t ReportLeaks()
{
    Pool& pool = ThePool();
    std::vector<std::pair<uint64_t, std::string>> leaks;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        for (auto& [address, block] : pool.live)
            leaks.push_back({block.serial, "leak: " + Describe(block.kind, block.bytes, block.site, block.tag)});
    }
    std::sort(leaks.begin(), leaks.end());
    for (auto& leak : leaks) ReportViolation(leak.second);
    return leaks.size();
}

void FailAllocationNumber(uint64_t n)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // n counts from the next attempt: after 10 attempts, n = 3 sets 13, so two more succeed and
    // the third fails. n = 0 cancels a pending failure.
    pool.failAtAttempt = n == 0 ? 0 : pool.attempts + n;
}

// A draw lies in [0, 1) and fails the attempt when below rate, so 0.25 fails about a quarter and 1
// fails all. A failure set by number stays pending beside it.
void FailAllocationsAtRandom(double rate, uint64_t seed)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.failRate = rate;
    pool.rngState = seed;
}

// Ends both ways of failing but keeps the counts, so AllocationFailuresInjected can still be read
// afterwards.
void StopFailingAllocations()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.failAtAttempt = 0;
    pool.failRate = 0;
}

uint64_t AllocationFailuresInjected()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.injected;
}

std::vector<std::string> AllocationSites()
{
    Pool& pool = ThePool();
    // Merges sites that read the same as text and returns them sorted.
    std::set<std::string> unique;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        for (const auto& site : pool.sites) unique.insert(SiteText(site));
    }
    return {unique.begin(), unique.end()};
}

}  // namespace standin

namespace {
PVOID AllocatePool(const char* service, POOL_TYPE type, SIZE_T bytes, ULONG tag, const std::source_location& site)
{
    using namespace standin::internal;
    KIRQL irql = KeGetCurrentIrql();
    // Paged pool is reported from DISPATCH_LEVEL up, non-paged pool only above it. The check comes
    // before the injected failure, so a call at a wrong IRQL is reported even when it then returns
    // null. After the report the allocation goes on.
    if (irql > DISPATCH_LEVEL || (type == PagedPool && irql >= DISPATCH_LEVEL))
        standin::ReportViolation(std::string(service) + " of " + (type == PagedPool ? "paged" : "non-paged") +
                                 " pool at IRQL " + std::to_string(irql) + At(site));
    if (standin::AllocationShouldFail(site)) return nullptr;
    return AllocateBlock(bytes, site, "pool", tag);
}
}  // namespace

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes, std::source_location site)
{
    return AllocatePool("ExAllocatePool", type, bytes, 0, site);
}

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag, std::source_location site)
{
    return AllocatePool("ExAllocatePoolWithTag", type, bytes, tag, site);
}

VOID ExFreePool(PVOID p, std::source_location site)
{
    using namespace standin::internal;
    if (p == nullptr) {
        standin::ReportViolation("ExFreePool(NULL)" + At(site));
        return;
    }
    // A wrong IRQL is reported but does not stop the free.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        standin::ReportViolation("ExFreePool at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    FreeBlock(p, "pool", "ExFreePool", site);
}
