// Comparisons of names typed by people or sent by clients: settings, file
// names, header fields and media types, all ASCII where case does not count.
#pragma once

#include <algorithm>
#include <string_view>

namespace host {

inline bool EqualIgnoringCase(std::string_view a, std::string_view b)
{
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
}

}  // namespace host
