/*
 * Reads and writes whole files in binary mode, so that line endings pass through unchanged.
 */
#include "tests/support/text_files.h"

#include <fstream>
#include <iterator>

namespace support {

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::filesystem::path& path, const std::string& text)
{
    // The temporary stream closes when this statement ends, so the file can be read back at once.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace support
