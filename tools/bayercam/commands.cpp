#include "tools/bayercam/commands.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "host/pin_sizes.h"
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

void CheckPinSize(uint32_t width, uint32_t height) {
    std::string offered;
    for (auto [w, h] : host::PinFrameSizes()) {
        if (w == width && h == height) return;
        offered += (offered.empty() ? "" : ", ") + std::to_string(w) + "x" + std::to_string(h);
    }
    throw UsageError("unsupported size " + std::to_string(width) + "x" + std::to_string(height) + " (the pin offers " +
                     offered + ")");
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

std::string FramePath(const std::string& output, uint64_t n, const std::string& extension) {
    size_t hash = output.find('#');
    if (hash != std::string::npos) {
        size_t run = output.find_first_not_of('#', hash);
        size_t width = (run == std::string::npos ? output.size() : run) - hash;
        char number[32];
        std::snprintf(number, sizeof number, "%0*" PRIu64, static_cast<int>(width), n);
        return output.substr(0, hash) + number + (run == std::string::npos ? "" : output.substr(run));
    }
    char name[64];
    std::snprintf(name, sizeof name, "frame-%06" PRIu64 ".%s", n, extension.c_str());
    return (fs::path(output) / name).string();
}

}  // namespace tools
