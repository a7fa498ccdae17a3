// The binary's counted strings are UTF-16, as on the platform; the stand-in's
// (as the driver's Linux build writes them) are wchar_t. The names the driver
// passes (keys, values, files) are turned into the stand-in's at the call.
#pragma once

#include <string>

#include "platform/kernel.h"

namespace loader {

struct BinaryUnicodeString {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    char16_t* Buffer;
};
static_assert(sizeof(BinaryUnicodeString) == sizeof(UNICODE_STRING) &&
              offsetof(BinaryUnicodeString, Buffer) == offsetof(UNICODE_STRING, Buffer));

inline VOID InitBinaryString(BinaryUnicodeString* destination, const char16_t* source)
{
    const size_t units = source == nullptr ? 0 : std::char_traits<char16_t>::length(source);
    destination->Length = USHORT(units * sizeof(char16_t));
    destination->MaximumLength = source == nullptr ? 0 : USHORT((units + 1) * sizeof(char16_t));
    destination->Buffer = const_cast<char16_t*>(source);
}

// The stand-in's copy of one of the binary's strings (null for null).
class WideString {
public:
    explicit WideString(const BinaryUnicodeString* source)
    {
        if (source == nullptr) return;
        for (size_t i = 0; i < source->Length / sizeof(char16_t); ++i) text_.push_back(wchar_t(source->Buffer[i]));
        string_.Length = USHORT(text_.size() * sizeof(WCHAR));
        string_.MaximumLength = string_.Length;
        string_.Buffer = text_.data();
        valid_ = true;
    }
    PUNICODE_STRING Get() { return valid_ ? &string_ : nullptr; }

private:
    std::wstring text_;
    UNICODE_STRING string_{};
    bool valid_ = false;
};

// Object attributes whose name is the stand-in's copy (their layout is the
// platform's already).
class WideAttributes {
public:
    explicit WideAttributes(const OBJECT_ATTRIBUTES* source)
        : name_(source == nullptr ? nullptr : reinterpret_cast<const BinaryUnicodeString*>(source->ObjectName))
    {
        if (source == nullptr) return;
        attributes_ = *source;
        attributes_.ObjectName = name_.Get();
        valid_ = true;
    }
    POBJECT_ATTRIBUTES Get() { return valid_ ? &attributes_ : nullptr; }

private:
    WideString name_;
    OBJECT_ATTRIBUTES attributes_{};
    bool valid_ = false;
};

}  // namespace loader
