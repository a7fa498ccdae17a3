// Forced into every translation unit of the fuzz build (-include). The
// stand-in records call sites with std::source_location, which libstdc++
// provides only where the compiler has __builtin_source_location (clang 15
// and later). On clang 14 this supplies the same interface from the older
// __builtin_FILE/LINE/FUNCTION, which also take the caller's location when
// used as default arguments. Where the library has the real one, nothing
// here is used.
#pragma once

#include <source_location>

#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             unsigned line = __builtin_LINE()) noexcept
    {
        source_location site;
        site.file_ = file;
        site.function_ = function;
        site.line_ = line;
        return site;
    }
    constexpr source_location() noexcept = default;
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return 0; }

private:
    const char* file_ = "";
    const char* function_ = "";
    unsigned line_ = 0;
};
}  // namespace std
#endif
