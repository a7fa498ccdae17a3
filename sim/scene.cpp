#include "sim/scene.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef BAYERCAM_HAVE_PNG
#include <png.h>
#endif

#include "sim/file_size.h"

namespace sim {

namespace {

Scene Filled(Rgb colour)
{
    Scene scene;
    scene.pixels.assign(static_cast<size_t>(scene.width) * scene.height, colour);
    return scene;
}

void FillRect(Scene& scene, int x0, int y0, int w, int h, Rgb colour)
{
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) scene.At(x, y) = colour;
}

Rgb Grey(float v)
{
    return {v, v, v};
}

// Source image before it is fitted to the sensor, its samples kept as the
// file stores them (R, G, B of each pixel, top row first) and taken as
// light 0..1 one by one: an image of 8192 x 8192 is then held once, not
// again as floats at four times its size.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> samples;
    size_t sampleBytes = 1;  // 2: big-endian 16-bit samples
    float ppmScale = 0;      // 1 / maxval for a PPM; 0 for a PNG (samples / 255)

    float Light(int x, int y, int channel) const
    {
        const size_t at = ((size_t(y) * width + x) * 3 + channel) * sampleBytes;
        const unsigned s = sampleBytes == 2 ? (samples[at] << 8 | samples[at + 1]) : samples[at];
        return ppmScale == 0 ? s / 255.0f : std::min(1.0f, static_cast<float>(s) * ppmScale);
    }
};

[[noreturn]] void Fail(const std::string& path, const std::string& reason)
{
    throw std::runtime_error("scene image '" + path + "': " + reason);
}

bool HasSuffix(const std::string& s, const char* suffix)
{
    size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

// Larger images take memory in proportion and add nothing to a scene of
// 1280 x 1024: the sides are bounded before any pixel is read.
constexpr long kMaxImageSide = 8192;

void CheckImageSize(const std::string& path, long width, long height)
{
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide)
        Fail(path, "unsupported size " + std::to_string(width) + " x " + std::to_string(height) + " (at most " +
                       std::to_string(kMaxImageSide) + " x " + std::to_string(kMaxImageSide) + ")");
}

struct ImageFile {
    // Owns the stream, so it is closed as well when a reader throws halfway.
    std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, std::fclose};
    uint64_t size = 0;
};

// Opens a scene image that must be a regular file. O_NONBLOCK: a FIFO under
// the name is refused at once instead of waited on.
ImageFile OpenImage(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) Fail(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        Fail(path, folder ? "is a folder, not a file" : "not a regular file");
    }
    if (!FileSizeIsKnown(fd)) {
        ::close(fd);
        Fail(path, "not a regular file of known size");
    }
    ImageFile image;
    image.file.reset(::fdopen(fd, "rb"));
    if (!image.file) {
        ::close(fd);
        Fail(path, std::string("cannot open: ") + std::strerror(errno));
    }
    image.size = static_cast<uint64_t>(st.st_size);
    return image;
}

// Reads one PPM header token, skipping white space and '#' comments. No
// valid token is longer than 10 characters; reading stops there, so a file
// without white space cannot grow one without bound.
std::string PpmToken(FILE* in)
{
    constexpr size_t kLongestToken = 10;
    std::string token;
    int c;
    while (token.size() < kLongestToken && (c = std::getc(in)) != EOF) {
        if (c == '#') {
            while ((c = std::getc(in)) != EOF && c != '\n') {
            }
            continue;
        }
        if (std::isspace(c)) {
            if (!token.empty()) break;
            continue;
        }
        token.push_back(static_cast<char>(c));
    }
    return token;
}

long PpmNumber(FILE* in, const std::string& path, const char* what)
{
    std::string token = PpmToken(in);
    if (token.empty() || token.size() > 9 ||
        !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
        Fail(path, std::string("bad PPM header: ") + what + " is not a number");
    return std::stol(token);
}

Image ReadPpm(const std::string& path)
{
    ImageFile file = OpenImage(path);
    FILE* in = file.file.get();
    if (PpmToken(in) != "P6") Fail(path, "not a binary PPM (P6) file");
    const long width = PpmNumber(in, path, "width");
    const long height = PpmNumber(in, path, "height");
    long maxval = PpmNumber(in, path, "maxval");
    CheckImageSize(path, width, height);
    if (maxval <= 0 || maxval > 65535) Fail(path, "maxval " + std::to_string(maxval) + " out of 1..65535");
    // PpmToken consumed the single white-space byte that ends the header.
    const size_t sampleBytes = maxval > 255 ? 2 : 1;
    const size_t count = static_cast<size_t>(width) * height;
    const size_t pixelBytes = count * 3 * sampleBytes;
    const long headerBytes = std::ftell(in);
    const uint64_t available = headerBytes < 0 ? 0 : file.size - std::min<uint64_t>(file.size, headerBytes);
    auto truncated = [&](uint64_t present) {
        Fail(path, "truncated: " + std::to_string(present) + " of " + std::to_string(pixelBytes) + " pixel bytes");
    };
    if (available < pixelBytes) truncated(available);
    Image image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.sampleBytes = sampleBytes;
    image.ppmScale = 1.0f / static_cast<float>(maxval);
    image.samples.resize(pixelBytes);
    const size_t read = std::fread(image.samples.data(), 1, image.samples.size(), in);
    if (read != image.samples.size()) truncated(read);
    return image;
}

Image ReadPng(const std::string& path)
{
#ifdef BAYERCAM_HAVE_PNG
    ImageFile file = OpenImage(path);
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    // Frees what libpng holds on every way out (a second free is harmless).
    std::unique_ptr<png_image, void (*)(png_image*)> reading(&png, png_image_free);
    // Reads up to the header only, so the size is judged before the pixels
    // are allocated and decoded.
    if (!png_image_begin_read_from_stdio(&png, file.file.get())) Fail(path, std::string("not a readable PNG: ") + png.message);
    png.format = PNG_FORMAT_RGB;
    CheckImageSize(path, static_cast<long>(png.width), static_cast<long>(png.height));
    Image image;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.samples.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.samples.data(), 0, nullptr))
        Fail(path, std::string("not a readable PNG: ") + png.message);
    return image;
#else
    Fail(path, "PNG support is not built in (use a binary PPM)");
#endif
}

// Scales the image to cover the sensor (aspect kept, centre cropped) with
// bilinear sampling.
Scene FitToSensor(const Image& image)
{
    Scene scene = Filled({});
    const double scale = std::max(double(scene.width) / image.width, double(scene.height) / image.height);
    for (int y = 0; y < scene.height; ++y) {
        double v = (y + 0.5 - scene.height / 2.0) / scale + image.height / 2.0 - 0.5;
        v = std::clamp(v, 0.0, image.height - 1.0);
        int y0 = static_cast<int>(v);
        int y1 = std::min(y0 + 1, image.height - 1);
        float fy = static_cast<float>(v - y0);
        for (int x = 0; x < scene.width; ++x) {
            double u = (x + 0.5 - scene.width / 2.0) / scale + image.width / 2.0 - 0.5;
            u = std::clamp(u, 0.0, image.width - 1.0);
            int x0 = static_cast<int>(u);
            int x1 = std::min(x0 + 1, image.width - 1);
            float fx = static_cast<float>(u - x0);
            auto mix = [&](int c) {
                float top = image.Light(x0, y0, c) * (1 - fx) + image.Light(x1, y0, c) * fx;
                float bottom = image.Light(x0, y1, c) * (1 - fx) + image.Light(x1, y1, c) * fx;
                return top * (1 - fy) + bottom * fy;
            };
            scene.At(x, y) = {mix(0), mix(1), mix(2)};
        }
    }
    return scene;
}

}  // namespace

std::vector<ChartPatch> ChartPatches()
{
    std::vector<ChartPatch> patches;
    const Rgb bars[8] = {Grey(0.9f),         {0.9f, 0.9f, 0.0f}, {0.0f, 0.9f, 0.9f}, {0.0f, 0.9f, 0.0f},
                         {0.9f, 0.0f, 0.9f}, {0.9f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.9f}, Grey(0.0f)};
    for (int i = 0; i < 8; ++i) patches.push_back({i * 160, 0, 160, 256, bars[i]});
    const Rgb colours[12] = {{0.45f, 0.32f, 0.26f},
                             {0.76f, 0.59f, 0.51f},
                             {0.37f, 0.48f, 0.61f},
                             {0.35f, 0.42f, 0.26f},
                             {0.85f, 0.48f, 0.18f},
                             {0.36f, 0.36f, 0.65f},
                             {0.39f, 0.74f, 0.67f},
                             {0.62f, 0.73f, 0.25f},
                             Grey(0.8f),
                             Grey(0.6f),
                             Grey(0.4f),
                             Grey(0.2f)};
    for (int i = 0; i < 12; ++i) patches.push_back({(i % 6) * 216, 264 + (i / 6) * 128, 200, 112, colours[i]});
    return patches;
}

Scene ChartScene()
{
    Scene scene = Filled(Grey(0.4f));
    for (const ChartPatch& p : ChartPatches()) FillRect(scene, p.x, p.y, p.width, p.height, p.colour);
    for (int y = kChartRampTop; y < kChartRampBottom; ++y)
        for (int x = 0; x < scene.width; ++x) scene.At(x, y) = Grey(x / float(scene.width - 1));

    // Fine lines on the left half: line periods of 2, 4 and 8 pixels,
    // vertical lines above, horizontal lines below.
    FillRect(scene, 0, kChartRampBottom, 640, scene.height - kChartRampBottom, Grey(0.1f));
    for (int k = 0; k < 3; ++k) {
        const int period = 2 << k, x0 = 16 + k * 208, width = 192;
        for (int y = 656; y < 824; ++y)
            for (int x = x0; x < x0 + width; ++x) scene.At(x, y) = Grey((x - x0) % period < period / 2 ? 0.9f : 0.1f);
        for (int y = 840; y < 1008; ++y)
            for (int x = x0; x < x0 + width; ++x) scene.At(x, y) = Grey((y - 840) % period < period / 2 ? 0.9f : 0.1f);
    }

    // A white ring on dark grey, with edges smoothed over one pixel so that
    // its roundness survives the mosaic.
    FillRect(scene, 640, kChartRampBottom, 640, scene.height - kChartRampBottom, Grey(0.25f));
    const float ringHalfWidth = 3.0f;
    for (int y = kChartRampBottom; y < scene.height; ++y)
        for (int x = 640; x < scene.width; ++x) {
            float d = std::hypot(float(x - kChartCircleX), float(y - kChartCircleY)) - kChartCircleRadius;
            float cover = std::clamp(ringHalfWidth + 0.5f - std::fabs(d), 0.0f, 1.0f);
            if (cover > 0) scene.At(x, y) = Grey(0.25f + (0.9f - 0.25f) * cover);
        }
    return scene;
}

Scene FlatScene(float level)
{
    return Filled(Grey(level));
}

Scene DarkScene()
{
    return Filled(Grey(0.0f));
}

Scene LoadImageScene(const std::string& path)
{
    if (HasSuffix(path, ".png")) return FitToSensor(ReadPng(path));
    if (HasSuffix(path, ".ppm") || HasSuffix(path, ".pnm")) return FitToSensor(ReadPpm(path));
    Fail(path, "unknown image type (expected .png or .ppm)");
}

Scene MakeScene(const std::string& name)
{
    if (name == "chart") return ChartScene();
    if (name == "flat") return FlatScene();
    if (name == "dark") return DarkScene();
    return LoadImageScene(name);
}

}  // namespace sim
