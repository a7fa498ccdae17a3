/*
 * Turns a captured frame into the bytes of an image file and maps encodings to and from their
 * names and extensions. WriteFrame checks the frame size, then hands Rgb and Bayer frames straight
 * to the output and sends the others through EncodeFrame, which checks again because it can be
 * called on its own. The encoders take rows bottom-up with blue first, so BMP pixels are copied
 * unchanged while PNG rows are reordered. The naming functions all read one table.
 */
#include "tools/bayercam/image_files.h"

#include <png.h>

#include <iterator>
#include <stdexcept>
#include <vector>

#include "host/ascii_text.h"
#include "tools/bayercam/output_files.h"

namespace tools {

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& why)
{
    throw std::runtime_error("cannot write '" + path + "': " + why);
}

void PutLE(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    // Least significant byte first, whatever the host's byte order: 54 in 4 bytes becomes 36 00 00
    // 00 in hex.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> EncodeBmp(std::span<const uint8_t> rgb, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> out;
    out.reserve(54 + rgb.size());
    out.push_back('B');
    out.push_back('M');
    // 54 is the 14-byte file header plus the 40-byte info header. A 640x480 frame holds 921600
    // bytes, so the size field says 921654.
    PutLE(out, 54 + static_cast<uint32_t>(rgb.size()), 4);
    PutLE(out, 0, 4);
    PutLE(out, 54, 4);  // pixel data offset
    PutLE(out, 40, 4);  // info header size
    PutLE(out, width, 4);
    PutLE(out, height, 4);  // positive: bottom-up, as the capture buffer is
    PutLE(out, 1, 2);       // planes
    PutLE(out, 24, 2);      // bits per pixel
    PutLE(out, 0, 4);       // uncompressed
    PutLE(out, static_cast<uint32_t>(rgb.size()), 4);
    PutLE(out, 2835, 4);  // 72 dpi
    PutLE(out, 2835, 4);
    PutLE(out, 0, 4);
    PutLE(out, 0, 4);
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

struct PngBuffer {
    std::vector<uint8_t> bytes;
};

void PngWrite(png_structp png, png_bytep data, png_size_t length)
{
    auto* buffer = static_cast<PngBuffer*>(png_get_io_ptr(png));
    // libpng hands over the stream in pieces, so each is appended to the buffer that WritePng
    // registered.
    buffer->bytes.insert(buffer->bytes.end(), data, data + length);
}

// Nothing to flush in memory, but the callback is needed: given null, libpng falls back to its own
// flush, which treats the registered pointer as a FILE.
void PngFlush(png_structp) {}

// libpng reports an error by a long jump back into this frame, so nothing in
// it has a destructor to skip. False when libpng failed.
bool WritePng(png_structp png, png_infop info, PngBuffer* buffer, const uint8_t* rgb, uint8_t* row, uint32_t width,
              uint32_t height)
{
    // Has to come before the libpng calls below: an error in any of them returns here with a
    // nonzero value.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, buffer, PngWrite, PngFlush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);  // frames arrive at 40/s: favour speed over size
    png_write_info(png, info);
    const size_t stride = 3 * static_cast<size_t>(width);
    // PNG stores the top row first: with height 480, y = 0 reads source row 479 and y = 479 reads
    // row 0.
    for (uint32_t y = 0; y < height; ++y) {
        // The capture buffer is bottom-up, blue first.
        const uint8_t* src = rgb + static_cast<size_t>(height - 1 - y) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            row[3 * x + 0] = src[3 * x + 2];
            row[3 * x + 1] = src[3 * x + 1];
            row[3 * x + 2] = src[3 * x + 0];
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

std::vector<uint8_t> EncodePng(const std::string& path, std::span<const uint8_t> rgb, uint32_t width, uint32_t height)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        // Serves both failures, since libpng accepts a null png or a null info here.
        png_destroy_write_struct(&png, &info);
        Fail(path, "out of memory");
    }
    PngBuffer buffer;
    // The row and the buffer are owned here, outside WritePng, so a libpng error jump skips
    // neither destructor.
    std::vector<uint8_t> row(3 * static_cast<size_t>(width));
    const bool written = WritePng(png, info, &buffer, rgb.data(), row.data(), width, height);
    png_destroy_write_struct(&png, &info);
    if (!written) Fail(path, "PNG encoding failed");
    return std::move(buffer.bytes);
}

}  // namespace

namespace {

// Empty when frame holds what the encoding takes at width x height.
std::string FrameSizeProblem(Encoding encoding, size_t bytes, uint32_t width, uint32_t height)
{
    const uint32_t bytesPerPixel = encoding == Encoding::Bayer ? 1 : 3;
    // Multiplied in 64 bits: 40000 x 40000 x 3 is 4.8 billion, which would wrap in 32 bits and be
    // compared as a smaller size.
    if (bytes == uint64_t(bytesPerPixel) * width * height) return "";
    return "frame holds " + std::to_string(bytes) + " bytes, not " + std::to_string(width) + "x" +
           std::to_string(height) + "x" + std::to_string(bytesPerPixel);
}

}  // namespace

void WriteFrame(const std::string& path, Encoding encoding, std::span<const uint8_t> frame, uint32_t width,
                uint32_t height)
{
    if (std::string problem = FrameSizeProblem(encoding, frame.size(), width, height); !problem.empty())
        Fail(path, problem);
    if (encoding == Encoding::Rgb || encoding == Encoding::Bayer)
        WriteOutputFile(path, frame);  // the buffer as it is, without a copy
    else
        WriteOutputFile(path, EncodeFrame(encoding, frame, width, height));
}

std::vector<uint8_t> EncodeFrame(Encoding encoding, std::span<const uint8_t> frame, uint32_t width, uint32_t height)
{
    if (std::string problem = FrameSizeProblem(encoding, frame.size(), width, height); !problem.empty())
        throw std::runtime_error(problem);
    switch (encoding) {
    case Encoding::Bmp:
        return EncodeBmp(frame, width, height);
    case Encoding::Png:
        // No file is involved, so this text stands in for the path in error messages.
        return EncodePng("PNG image", frame, width, height);
    case Encoding::Rgb:
    case Encoding::Bayer:
        break;
    }
    return std::vector<uint8_t>(frame.begin(), frame.end());
}

namespace {

struct EncodingNames {
    Encoding encoding;
    const char* name;
    const char* extension;
};
// A new encoding needs a row here, or NamesOf throws. The row order is also the order in which
// EncodingExtensionList names them.
constexpr EncodingNames kEncodings[] = {
    {Encoding::Png, "png", "png"},
    {Encoding::Bmp, "bmp", "bmp"},
    {Encoding::Rgb, "rgb", "rgb"},
    {Encoding::Bayer, "bayer", "raw"},
};

const EncodingNames& NamesOf(Encoding encoding)
{
    for (const EncodingNames& e : kEncodings)
        if (e.encoding == encoding) return e;
    throw std::logic_error("encoding without a name");
}

}  // namespace

std::string EncodingName(Encoding encoding)
{
    return NamesOf(encoding).name;
}

std::string EncodingExtension(Encoding encoding)
{
    return NamesOf(encoding).extension;
}

std::optional<Encoding> EncodingNamed(const std::string& name)
{
    for (const EncodingNames& e : kEncodings)
        if (name == e.name) return e.encoding;
    return std::nullopt;
}

std::optional<Encoding> EncodingWithExtension(const std::string& extension)
{
    // The extension comes without its dot and in either case, so "PNG" matches; EncodingNamed
    // wants the exact name.
    for (const EncodingNames& e : kEncodings)
        if (host::EqualIgnoringCase(extension, e.extension)) return e.encoding;
    return std::nullopt;
}

std::string EncodingExtensionList()
{
    std::string list;
    const size_t n = std::size(kEncodings);
    // The separator goes before each entry, with " or " before the last: ".png, .bmp, .rgb or
    // .raw".
    for (size_t i = 0; i < n; ++i)
        list += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + "." + kEncodings[i].extension;
    return list;
}

}  // namespace tools
