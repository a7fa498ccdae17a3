#include "tools/bayercam/commands.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "host/settings_table.h"

namespace fs = std::filesystem;

namespace tools {

// ------------------------------------------------------------ parsing
std::pair<uint32_t, uint32_t> ParseSize(const std::string& text) {
    unsigned w = 0, h = 0;
    char x = 0, extra = 0;
    if (std::sscanf(text.c_str(), "%u%c%u%c", &w, &x, &h, &extra) != 3 || (x != 'x' && x != 'X') || w == 0 ||
        h == 0)
        throw UsageError("size '" + text + "' is not WIDTHxHEIGHT (for example 1280x1024)");
    return {w, h};
}

static uint32_t ParseNumber(const std::string& name, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const char* s = text.c_str();
    bool negative = !text.empty() && text[0] == '-';
    unsigned long long v = std::strtoull(negative ? s + 1 : s, &end, 0);
    if (text.empty() || text == "-" || *end != '\0' || errno == ERANGE || v > 0xFFFFFFFFull ||
        (negative && v > 0x80000000ull))
        throw UsageError("value '" + text + "' for " + name + " is not a 32-bit number");
    return negative ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
}

std::pair<uint32_t, uint32_t> ParseAssignment(const std::string& text) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) throw UsageError("'" + text + "' is not NAME=VALUE");
    std::string name = text.substr(0, eq);
    auto setting = host::FindSetting(name);
    if (!setting) throw UsageError("unknown setting '" + name + "' (bayercam controls lists them)");
    if (setting->kind == host::SettingKind::Data16)
        throw UsageError("CameraData takes 16 bytes and cannot be set from the command line");
    return {setting->id, ParseNumber(setting->name, text.substr(eq + 1))};
}

Encoding CaptureEncoding(const std::string& output, std::optional<Encoding> named) {
    if (output == "-")
        throw UsageError("frames cannot go to standard output (-o -): name a folder, or a pattern such as "
                         "frame-#.png");
    const fs::path path(output);
    const std::string name = path.filename().string();
    const std::string extension = path.has_extension() ? path.extension().string().substr(1) : "";
    if (output.find('#') == std::string::npos) {
        std::error_code ec;
        if (!fs::is_directory(path, ec) && EncodingWithExtension(extension))
            throw UsageError("'" + output + "' names one file, but every frame gets its own: put # where the " +
                             "frame number goes (" + path.stem().string() + "-#." + extension +
                             "), or name a folder");
        return named.value_or(Encoding::Png);
    }
    if (path.parent_path().string().find('#') != std::string::npos)
        throw UsageError("'#' stands for the frame number in the file name, not in the folder: '" + output + "'");
    const size_t run = name.find('#');
    if (name.find('#', name.find_first_not_of('#', run)) != std::string::npos)
        throw UsageError("pattern '" + output + "' holds more than one run of '#'");
    const std::optional<Encoding> byExtension = EncodingWithExtension(extension);
    if (named && byExtension != named)
        throw UsageError("pattern '" + output + "' does not end in ." + EncodingExtension(*named) + ", the files of " +
                         "--encoding " + EncodingName(*named));
    if (!byExtension)
        throw UsageError("pattern '" + output + "' must end in " + EncodingExtensionList() +
                         ": the extension chooses the encoding");
    return *byExtension;
}

static std::string ZeroPadded(uint64_t n, size_t width) {
    std::string digits = std::to_string(n);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

std::string FramePath(const std::string& output, uint64_t n, const std::string& extension) {
    const size_t hash = output.find('#');
    if (hash == std::string::npos) return (fs::path(output) / ("frame-" + ZeroPadded(n, 6) + "." + extension)).string();
    size_t end = output.find_first_not_of('#', hash);
    if (end == std::string::npos) end = output.size();
    return output.substr(0, hash) + ZeroPadded(n, end - hash) + output.substr(end);
}

}  // namespace tools
