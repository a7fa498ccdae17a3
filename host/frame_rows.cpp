/*
 * Turns an image upside down by copying whole rows into a second buffer.
 */
#include "host/frame_rows.h"

#include <cstring>
#include <stdexcept>

namespace host {

void ReverseRows(std::span<const uint8_t> frame, size_t rowBytes, std::span<uint8_t> out)
{
    if (out.size() != frame.size()) throw std::logic_error("the rows go to a buffer of another size");
    const size_t rows = rowBytes ? frame.size() / rowBytes : 0;
    // With three rows, row 0 lands at offset 2 * rowBytes.
    for (size_t row = 0; row < rows; ++row)
        std::memcpy(out.data() + (rows - 1 - row) * rowBytes, frame.data() + row * rowBytes, rowBytes);
}

}  // namespace host
