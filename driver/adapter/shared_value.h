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
    operator T() const { return __atomic_load_n(&value_, __ATOMIC_ACQUIRE); }
    Shared& operator=(T v) {
        __atomic_store_n(&value_, v, __ATOMIC_RELEASE);
        return *this;
    }
    Shared& operator=(const Shared& other) { return *this = T(other); }
    // For the interlocked routines of the platform.
    volatile T* Address() { return &value_; }

private:
    alignas(sizeof(T)) T value_;  // natural alignment keeps 8-byte accesses atomic on i686
};
