// Whole files as strings, for the tests that write a file and read it back.
#pragma once

#include <filesystem>
#include <string>

namespace support {

// The file's bytes; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
// Replaces the file with the bytes.
void WriteText(const std::filesystem::path& path, const std::string& text);

}  // namespace support
