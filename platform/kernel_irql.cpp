// IRQL per thread, spin locks with owners, and lock-order recording.
//
// A spin lock's State is 0 when free and the owner's tag while held. Tags
// carry a fixed top byte, so a lock that was never initialised (pool fill,
// stack garbage) is recognised instead of being spun on forever.
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/kernel_internal.h"

namespace standin::internal {
namespace {

constexpr ULONG_PTR kOwnerTagMark = 0x5A000000;
constexpr ULONG_PTR kOwnerTagMask = 0xFF000000;

// A thread with token 1 gets 0x5A000001. Only the low 24 bits of the token enter the tag, so the
// top byte stays the mark, and a tag can never be 0, the value of a free lock.
ULONG_PTR OwnerTag()
{
    return kOwnerTagMark | (CurrentThread().token & 0x00FFFFFF);
}

std::string LockName(const void* lock)
{
    std::ostringstream s;
    s << "spin lock " << lock;
    return s.str();
}

// "A then B" pairs seen so far, with the site where B was first taken while
// A was held.
struct LockOrder {
    std::mutex mutex;
    // after[A][B] is the site where B was first taken while A was held. Guarded by the mutex
    // above, not by KernelMutex.
    std::map<uintptr_t, std::map<uintptr_t, std::source_location>> after;
};

LockOrder& TheLockOrder()
{
    // Allocated once and never deleted, so threads still taking locks during process exit find it
    // intact.
    static LockOrder* order = new LockOrder;
    return *order;
}

// A path from `from` to `to` along recorded pairs, as the list of locks.
bool FindPath(LockOrder& order, uintptr_t from, uintptr_t to, std::set<uintptr_t>& seen, std::vector<uintptr_t>& path)
{
    path.push_back(from);
    if (from == to) return true;
    if (seen.insert(from).second) {
        auto it = order.after.find(from);
        if (it != order.after.end())
            for (auto& [next, site] : it->second)
                if (FindPath(order, next, to, seen, path)) return true;
    }
    path.pop_back();
    return false;
}

// Records that `lock` is taken while each lock in `held` is held; returns
// the message for each pair that closes a cycle.
std::vector<std::string> RecordOrder(PKSPIN_LOCK lock, const std::vector<HeldLock>& held,
                                     const std::source_location& site)
{
    std::vector<std::string> cycles;
    LockOrder& order = TheLockOrder();
    std::lock_guard<std::mutex> guard(order.mutex);
    uintptr_t taken = reinterpret_cast<uintptr_t>(lock);
    for (const HeldLock& h : held) {
        uintptr_t holding = reinterpret_cast<uintptr_t>(h.lock);
        auto& pairs = order.after[holding];
        // A known pair is not searched again, so one inverted order is reported once rather than
        // on every acquisition, until ForgetLockOrder or ResetLocks drops the pair.
        if (pairs.count(taken)) continue;
        std::set<uintptr_t> seen;
        std::vector<uintptr_t> path;
        // The new pair is holding then taken, so a recorded path from taken back to holding closes
        // a cycle. With "A then B" recorded, taking A while holding B searches from A to B and
        // finds the path {A, B}.
        if (FindPath(order, taken, holding, seen, path)) {
            std::ostringstream s;
            s << "lock-order cycle: " << LockName(lock) << " taken while holding " << LockName(h.lock) << At(site)
              << "; the opposite order was seen before:";
            for (size_t i = 0; i + 1 < path.size(); ++i)
                s << (i == 0 ? " " : ", then ") << LockName(reinterpret_cast<void*>(path[i + 1]))
                  << " taken while holding " << LockName(reinterpret_cast<void*>(path[i])) << " at "
                  << SiteText(order.after[path[i]][path[i + 1]]);
            cycles.push_back(s.str());
        }
        // Stored even when it closed a cycle. emplace comes after the search, so the path found
        // consists of earlier pairs only.
        pairs.emplace(taken, site);
    }
    return cycles;
}

}  // namespace

void ForgetLockOrder(PKSPIN_LOCK lock)
{
    LockOrder& order = TheLockOrder();
    std::lock_guard<std::mutex> guard(order.mutex);
    uintptr_t key = reinterpret_cast<uintptr_t>(lock);
    order.after.erase(key);
    // The lock may also be the second of a pair, so each remaining entry is searched too.
    // Otherwise a new lock at a reused address would inherit the order of the old one and give
    // false cycles.
    for (auto& [from, pairs] : order.after) pairs.erase(key);
}

void ResetLocks()
{
    LockOrder& order = TheLockOrder();
    std::lock_guard<std::mutex> guard(order.mutex);
    order.after.clear();
}

void CheckMayWait(const char* service, const std::source_location& site)
{
    CheckNoFloatSave(service, site);
    ThreadState& t = CurrentThread();
    // A held lock normally means DISPATCH_LEVEL as well, so the IRQL is looked at only when no
    // lock is held; one mistake then gives one report, naming the lock. The caller goes on after
    // either.
    if (!t.held.empty())
        ReportViolation(std::string(service) + " while holding " + LockName(t.held.back().lock) + " (acquired at " +
                        SiteText(t.held.back().site) + ")" + At(site));
    else if (t.irql >= DISPATCH_LEVEL)
        ReportViolation(std::string(service) + " at IRQL " + std::to_string(t.irql) +
                        (t.irql == DISPATCH_LEVEL ? " (DISPATCH_LEVEL)" : "") + At(site));
}

void CheckReturnState(const char* what, KIRQL expected)
{
    ThreadState& t = CurrentThread();
    for (const HeldLock& h : t.held) {
        ReportViolation(std::string(what) + " returned holding " + LockName(h.lock) + " (acquired at " +
                        SiteText(h.site) + "), on " + t.role);
        // Let the other contexts go on; the test fails on the report.
        __atomic_store_n(&h.lock->State, 0, __ATOMIC_RELEASE);
    }
    t.held.clear();
    // Freeing the locks above leaves the IRQL alone, so a routine that forgot a release is usually
    // reported here a second time, for the raised IRQL.
    if (t.irql != expected)
        ReportViolation(std::string(what) + " returned at IRQL " + std::to_string(t.irql) + " instead of " +
                        std::to_string(expected) + ", on " + t.role);
    t.irql = expected;
}

}  // namespace standin::internal

using namespace standin::internal;

KIRQL KeGetCurrentIrql()
{
    return CurrentThread().irql;
}

VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql, std::source_location site)
{
    ThreadState& t = CurrentThread();
    *oldIrql = t.irql;
    // Raising to the current level is allowed. A refused raise leaves the IRQL as it was.
    if (newIrql < t.irql) {
        standin::ReportViolation("KeRaiseIrql to IRQL " + std::to_string(newIrql) + ", below the current " +
                                 std::to_string(t.irql) + At(site));
        return;
    }
    t.irql = newIrql;
}

VOID KeLowerIrql(KIRQL newIrql, std::source_location site)
{
    ThreadState& t = CurrentThread();
    if (newIrql > t.irql) {
        standin::ReportViolation("KeLowerIrql to IRQL " + std::to_string(newIrql) + ", above the current " +
                                 std::to_string(t.irql) + At(site));
        return;
    }
    // Unlike a raise disguised as a lower, this is only reported: the IRQL still drops and the
    // locks stay held.
    if (newIrql < DISPATCH_LEVEL && !t.held.empty())
        standin::ReportViolation("KeLowerIrql to IRQL " + std::to_string(newIrql) + " while holding " +
                                 LockName(t.held.back().lock) + At(site));
    t.irql = newIrql;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK lock)
{
    ForgetLockOrder(lock);
    __atomic_store_n(&lock->State, 0, __ATOMIC_RELEASE);
}

VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql, std::source_location site)
{
    ThreadState& t = CurrentThread();
    *oldIrql = t.irql;
    if (t.irql > DISPATCH_LEVEL)
        standin::ReportViolation("KeAcquireSpinLock at IRQL " + std::to_string(t.irql) + At(site));
    ULONG_PTR me = OwnerTag();
    ULONG_PTR state = __atomic_load_n(&lock->State, __ATOMIC_ACQUIRE);
    // Only this thread stores its own tag, so the comparison cannot race with other threads.
    // Returning here avoids an endless spin and adds no second entry to held, so a single release
    // frees the lock.
    if (state == me) {
        standin::ReportViolation("KeAcquireSpinLock of " + LockName(lock) +
                                 " already held by this thread (would deadlock)" + At(site));
        return;
    }
    // For example, 0xCDCDCDCD masks to 0xCD000000, which is not the mark, while the tag 0x5A000001
    // masks to 0x5A000000 and counts as a proper owner.
    if (state != 0 && (state & kOwnerTagMask) != kOwnerTagMark) {
        standin::ReportViolation("KeAcquireSpinLock of " + LockName(lock) + " that was never initialised" + At(site));
        // Exchanged against the value just read instead of stored outright: if another thread has
        // meanwhile repaired and taken the lock, its tag must survive.
        __atomic_compare_exchange_n(&lock->State, &state, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    // Pairs are recorded before spinning, so that a deadlocking order is
    // reported before it hangs.
    for (const std::string& cycle : RecordOrder(lock, t.held, site)) standin::ReportViolation(cycle);
    if (t.irql < DISPATCH_LEVEL) t.irql = DISPATCH_LEVEL;
    for (;;) {
        // Set anew on each round, because a failed exchange overwrites it with the current owner's
        // tag.
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(&lock->State, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        std::this_thread::yield();
    }
    t.held.push_back(HeldLock{lock, *oldIrql, site});
}

VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql, std::source_location site)
{
    ThreadState& t = CurrentThread();
    ULONG_PTR me = OwnerTag();
    ULONG_PTR state = __atomic_load_n(&lock->State, __ATOMIC_ACQUIRE);
    auto mine = t.held.end();
    // Searches the whole list, since locks may be released in any order, not just the last one
    // first.
    for (auto it = t.held.begin(); it != t.held.end(); ++it)
        if (it->lock == lock) mine = it;
    if (state != me || mine == t.held.end()) {
        standin::ReportViolation("KeReleaseSpinLock of " + LockName(lock) +
                                 (state == 0 ? " that is not held" : " held by another thread") + At(site));
        // The release is refused, but the IRQL still comes down when no lock is held, so that the
        // thread does not stay raised and cause follow-on reports. It is never raised here.
        if (newIrql <= t.irql && t.held.empty()) t.irql = newIrql;
        return;
    }
    if (t.irql != DISPATCH_LEVEL)
        standin::ReportViolation("KeReleaseSpinLock of " + LockName(lock) + " at IRQL " + std::to_string(t.irql) +
                                 " instead of DISPATCH_LEVEL" + At(site));
    if (newIrql > DISPATCH_LEVEL)
        standin::ReportViolation("KeReleaseSpinLock of " + LockName(lock) + " to IRQL " + std::to_string(newIrql) +
                                 ", above DISPATCH_LEVEL" + At(site));
    t.held.erase(mine);
    // The release store pairs with the acquiring exchange in KeAcquireSpinLock, so the next owner
    // sees what was written under the lock.
    __atomic_store_n(&lock->State, 0, __ATOMIC_RELEASE);
    // The released lock has left held by now, so only others count. Taking A at PASSIVE_LEVEL,
    // then B, and releasing A to PASSIVE_LEVEL is reported, as B is still held; releasing A to
    // DISPATCH_LEVEL and then B to PASSIVE_LEVEL is not.
    if (newIrql < DISPATCH_LEVEL && !t.held.empty())
        standin::ReportViolation("KeReleaseSpinLock of " + LockName(lock) + " lowers to IRQL " +
                                 std::to_string(newIrql) + " while " + LockName(t.held.back().lock) + " is still held" +
                                 At(site));
    t.irql = newIrql;
}
