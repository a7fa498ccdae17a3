// memcmp for the kernel binary. MinGW's x86 kernel library has no import of
// it but a static copy that brings an unwind section (.eh_frame) nothing in
// a driver reads; x64's kernel exports one, but one definition serves both
// images alike.
#include <stddef.h>

extern "C" int memcmp(const void* first, const void* second, size_t size)
{
    const unsigned char* a = static_cast<const unsigned char*>(first);
    const unsigned char* b = static_cast<const unsigned char*>(second);
    for (size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}
