/*
 * Turns command-line text into checked numbers, settings, encodings and file paths, and opens the
 * camera with the global options filled in. Numbers go through ParseWhole, whose nullopt the
 * callers turn into a UsageError naming the size, option or setting; a folder that cannot be
 * written is a std::runtime_error instead. An output holding '#' is read as a file pattern and one
 * without as a folder, in CaptureEncoding, PrepareOutput and FramePath alike. FramePath checks
 * nothing itself, so CaptureEncoding has to accept an output before frames are named from it.
 */
#include "tools/bayercam/commands.h"

#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace tools {

// ------------------------------------------------------------ parsing
namespace {

// A whole number in decimal or 0x hexadecimal, nothing else (no sign, no
// spaces, no octal); nullopt when the text is not one or exceeds max.
std::optional<uint64_t> ParseWhole(const std::string& text, uint64_t max)
{
    // A bare "0x" is too short to count as hexadecimal, so its x is then refused as a decimal
    // digit.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // The largest 64-bit number has 20 decimal digits, so longer text is refused, even when the
    // extra digits are leading zeros.
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : hex && std::isxdigit(static_cast<unsigned char>(c))
                    ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                    : -1;
        if (d < 0) return std::nullopt;
        // Compares before multiplying, so that the product cannot wrap past the check. With max
        // 65535, "65536" arrives here with value 6553 and d 6: (65535 - 6) / 10 is 6552, so it is
        // refused, while a last digit of 5 gives 6553 and passes.
        if (value > (max - uint64_t(d)) / (hex ? 16 : 10)) return std::nullopt;
        value = value * (hex ? 16 : 10) + uint64_t(d);
    }
    return value;
}

}  // namespace

std::pair<uint32_t, uint32_t> ParseSize(const std::string& text)
{
    // The first x separates the two numbers, so a hexadecimal width cannot be given: "0x500x1024"
    // splits into "0" and "500x1024" and is refused. A hexadecimal height works: "1280x0x400" is
    // 1280 by 1024.
    const size_t x = text.find_first_of("xX");
    std::optional<uint64_t> w, h;
    if (x != std::string::npos) {
        w = ParseWhole(text.substr(0, x), 65535);
        h = ParseWhole(text.substr(x + 1), 65535);
    }
    if (!w || !h || *w == 0 || *h == 0)
        throw UsageError("size '" + text + "' is not WIDTHxHEIGHT (for example 1280x1024)");
    return {uint32_t(*w), uint32_t(*h)};
}

uint64_t ParseWholeOption(const std::string& option, const std::string& text, uint64_t min, uint64_t max)
{
    std::optional<uint64_t> value = ParseWhole(text, max);
    // ParseWhole has already refused what exceeds max; the lower bound is left to check here.
    if (!value || *value < min)
        throw UsageError(option + " " + text + ": not a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max));
    return *value;
}

void CheckPinSize(uint32_t width, uint32_t height)
{
    // Collected while searching, so that when no format matches the message lists every size the
    // pin offers.
    std::string offered;
    for (const bayercam::FrameFormat& f : bayercam::PinFormats()) {
        if (f.width == width && f.height == height) return;
        offered += (offered.empty() ? "" : ", ") + std::to_string(f.width) + "x" + std::to_string(f.height);
    }
    throw UsageError("unsupported size " + std::to_string(width) + "x" + std::to_string(height) + " (the pin offers " +
                     offered + ")");
}

std::pair<host::SettingInfo, uint32_t> ParseSettingValue(const std::string& text)
{
    size_t eq = text.find('=');
    if (eq == std::string::npos) throw UsageError("'" + text + "' is not NAME=VALUE");
    std::string name = text.substr(0, eq);
    auto setting = host::FindSetting(name);
    if (!setting) throw UsageError("unknown setting '" + name + "' (bayercam controls lists them)");
    // These kinds are refused before the value is parsed, so the user learns that the setting
    // cannot be written rather than that the number is wrong.
    switch (setting->kind) {
    case host::SettingKind::Data16:
        throw UsageError(std::string(setting->name) + " takes 16 bytes and cannot be set from the command line");
    case host::SettingKind::ReadOnly:
        throw UsageError(std::string(setting->name) + " is read-only");
    case host::SettingKind::Unused:
        throw UsageError(std::string(setting->name) + " has no meaning to set");
    default:
        break;
    }
    // Everything after the first '=' is the value, so "NAME=1=2" fails as the number "1=2".
    const std::string value = text.substr(eq + 1);
    std::optional<uint64_t> v = ParseWhole(value, 0xFFFFFFFFu);
    if (!v) throw UsageError("value '" + value + "' for " + setting->name + " is not a 32-bit number");
    // Compared as signed 64-bit numbers: a 32-bit value fits without changing sign, whatever the
    // sign of the limits.
    if (int64_t(*v) < setting->minimum || int64_t(*v) > setting->maximum)
        throw UsageError("value '" + value + "' for " + setting->name + " is out of its range " +
                         std::to_string(setting->minimum) + ".." + std::to_string(setting->maximum));
    return {*setting, uint32_t(*v)};
}

std::vector<std::pair<std::string, uint32_t>> ParseAssignments(const std::vector<std::string>& texts)
{
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const std::string& text : texts) {
        // Throws at the first bad text, so a caller gets the whole list or nothing. Order and
        // repeated names are kept.
        auto [setting, value] = ParseSettingValue(text);
        out.emplace_back(setting.name, value);
    }
    return out;
}

std::unique_ptr<bayercam::EmbeddedCamera> OpenCamera(const GlobalOptions& global, bayercam::CameraChoice choice,
                                                     const std::string& command)
{
    // The choice is a copy, so the caller's stays as it was; the global options replace any state
    // folder and wait flag it carried.
    choice.statePath = global.statePath;
    choice.holder = command;
    choice.wait = global.wait;
    return bayercam::EmbeddedCamera::Open(choice);
}

std::string CameraDataHex(bayercam::EmbeddedCamera& camera)
{
    std::string hex;
    // Two hex digits and the terminating zero.
    char byte[3];
    for (uint8_t b : camera.CameraData()) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        hex += byte;
    }
    return hex;
}

void PrepareOutput(const std::string& output)
{
    // For a pattern, the folder is the part before the file name. A pattern such as "f-#.png" has
    // none and means the working directory, which is neither created nor checked here.
    fs::path folder = output.find('#') != std::string::npos ? fs::path(output).parent_path() : fs::path(output);
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // An existing folder is no error for create_directories, so whether it can be written needs
    // its own question.
    if (ec || !fs::is_directory(folder) || access(folder.c_str(), W_OK) != 0)
        throw std::runtime_error("cannot write to folder '" + folder.string() + "'" +
                                 (ec ? ": " + ec.message() : std::string()));
}

std::string FormatSeconds(int64_t time100ns)
{
    char text[32];
    // A second is 1e7 units, so 12345678 prints as "1.234568 s": the seventh decimal is rounded
    // away.
    std::snprintf(text, sizeof text, "%.6f s", double(time100ns) / 1e7);
    return text;
}

Encoding CaptureEncoding(const std::string& output, std::optional<Encoding> named)
{
    if (output == kStandardOutput) {
        // A stream of whole frames one after another: only the encodings
        // without a header of their own can be told apart by their size.
        if (named && *named != Encoding::Rgb && *named != Encoding::Bayer)
            throw UsageError("standard output (-o -) takes whole raw frames: --encoding rgb or bayer, not " +
                             EncodingName(*named));
        if (isatty(STDOUT_FILENO))
            throw UsageError("standard output (-o -) is a terminal: send it to a program, such as '| ffplay ...'");
        return named.value_or(Encoding::Rgb);
    }
    const fs::path path(output);
    const std::string name = path.filename().string();
    // The leading dot is dropped to match the names EncodingWithExtension takes; without an
    // extension there is no dot to drop.
    const std::string extension = path.has_extension() ? path.extension().string().substr(1) : "";
    if (output.find('#') == std::string::npos) {
        std::error_code ec;
        // A folder that already exists passes even when it is called "run.png"; a name that does
        // not exist yet is taken for a folder unless its extension is one of an encoding.
        if (!fs::is_directory(path, ec) && EncodingWithExtension(extension))
            throw UsageError("'" + output + "' names one file, but every frame gets its own: put # where the " +
                             "frame number goes (" + path.stem().string() + "-#." + extension + "), or name a folder");
        return named.value_or(Encoding::Png);
    }
    if (path.parent_path().string().find('#') != std::string::npos)
        throw UsageError("'#' stands for the frame number in the file name, not in the folder: '" + output + "'");
    const size_t run = name.find('#');
    // Looks for another '#' after the first run ends: in "a##b#.png" the run starts at 1 and ends
    // at 3, and the '#' at 4 refuses the pattern. When nothing follows the run, the search starts
    // at npos and finds nothing.
    if (name.find('#', name.find_first_not_of('#', run)) != std::string::npos)
        throw UsageError("pattern '" + output + "' holds more than one run of '#'");
    const std::optional<Encoding> byExtension = EncodingWithExtension(extension);
    // An unknown extension is an empty optional and differs from any named encoding, so "f-#.txt"
    // with --encoding png gets this message, and the next one is left for patterns without
    // --encoding.
    if (named && byExtension != named)
        throw UsageError("pattern '" + output + "' does not end in ." + EncodingExtension(*named) + ", the files of " +
                         "--encoding " + EncodingName(*named));
    if (!byExtension)
        throw UsageError("pattern '" + output + "' must end in " + EncodingExtensionList() +
                         ": the extension chooses the encoding");
    return *byExtension;
}

static std::string ZeroPadded(uint64_t n, size_t width)
{
    // The width is a minimum: 12345 at width 3 keeps its five digits, so different frame numbers
    // do not collapse into one file name.
    std::string digits = std::to_string(n);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

std::string FramePath(const std::string& output, uint64_t n, const std::string& extension)
{
    // For "cap-###.png" the run goes from 4 to 7, so frame 7 becomes "cap-007.png"; the folder
    // "captures" with extension png gives "captures/frame-000007.png".
    const size_t hash = output.find('#');
    if (hash == std::string::npos) return (fs::path(output) / ("frame-" + ZeroPadded(n, 6) + "." + extension)).string();
    size_t end = output.find_first_not_of('#', hash);
    if (end == std::string::npos) end = output.size();
    return output.substr(0, hash) + ZeroPadded(n, end - hash) + output.substr(end);
}

}  // namespace tools
