// Writing delivered frames to files, through WriteOutputFile: a regular
// file is written under a temporary name and renamed into place, so no
// reader ever sees half a picture.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tools {

enum class Encoding { Png, Bmp, Rgb, Bayer };

// frame, for every encoding but Bayer: the capture buffer as the driver
// fills it: W x H pixels of blue, green, red, rows of 3 x W bytes, bottom-up.
// BMP: the 54-byte header, then exactly the capture buffer.
// PNG: the same picture, top row first.
// Rgb: the buffer itself.
// Bayer: frame is the raw sensor frame, W x H bytes of 8-bit RGGB samples
// (what `process` takes), written as it is.
// Throws std::runtime_error naming the file and the reason.
void WriteFrame(const std::string& path, Encoding encoding, std::span<const uint8_t> frame, uint32_t width,
                uint32_t height);

// The bytes of the file WriteFrame writes. Throws std::runtime_error.
std::vector<uint8_t> EncodeFrame(Encoding encoding, std::span<const uint8_t> frame, uint32_t width, uint32_t height);

// The name of an encoding on the command line, and the extension of its
// files (without the dot).
std::string EncodingName(Encoding encoding);
std::string EncodingExtension(Encoding encoding);
std::optional<Encoding> EncodingNamed(const std::string& name);
// Upper or lower case: "PNG" is png.
std::optional<Encoding> EncodingWithExtension(const std::string& extension);
// ".png, .bmp, .rgb or .raw"
std::string EncodingExtensionList();

}  // namespace tools
