// A word or byte that one context writes and others read without a lock.
//
// Every load is an acquire and every store a release, in one access, so a
// reader sees the old or the new value whole and, for the single-writer rings,
// everything the writer did before publishing an index. The layout is that of
// T, and a zero-filled Shared<T> holds 0.
#pragma once

#include <type_traits>

template <typename T>
class Shared {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);

public:
    Shared() = default;
    constexpr Shared(T v) : value_(v) {}
    operator T() const
    {
        if constexpr (kWiderThanRegisters) {
            // An exchange of equal values reads the word whole.
            return __sync_val_compare_and_swap(const_cast<T*>(&value_), T{}, T{});
        } else {
            return __atomic_load_n(&value_, __ATOMIC_ACQUIRE);
        }
    }
    Shared& operator=(T v)
    {
        if constexpr (kWiderThanRegisters) {
            T seen = value_;  // a torn first guess only costs a round
            for (T expected = seen; (seen = __sync_val_compare_and_swap(&value_, expected, v)) != expected;) {
                expected = seen;
            }
        } else {
            __atomic_store_n(&value_, v, __ATOMIC_RELEASE);
        }
        return *this;
    }
    Shared& operator=(const Shared& other) { return *this = T(other); }
    // For the interlocked routines of the platform.
    volatile T* Address() { return &value_; }

private:
    // A 32-bit build without floating point registers (the kernel binary)
    // has no plain 8-byte atomic load or store, and GCC then calls a runtime
    // for its __atomic forms: the inline 8-byte compare-exchange instead.
    static constexpr bool kWiderThanRegisters = sizeof(T) > sizeof(void*);
    alignas(sizeof(T)) T value_;  // natural alignment keeps 8-byte accesses atomic on i686
};
