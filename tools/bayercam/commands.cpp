#include "tools/bayercam/commands.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "host/settings_table.h"

namespace fs = std::filesystem;

namespace tools {

// ------------------------------------------------------------ parsing
namespace {

// A whole number in decimal or 0x hexadecimal, nothing else (no sign, no
// spaces, no octal); nullopt when the text is not one or exceeds max.
std::optional<uint64_t> ParseWhole(const std::string& text, uint64_t max) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : hex && std::isxdigit(static_cast<unsigned char>(c))
                    ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                    : -1;
        if (d < 0) return std::nullopt;
        if (value > (max - uint64_t(d)) / (hex ? 16 : 10)) return std::nullopt;
        value = value * (hex ? 16 : 10) + uint64_t(d);
    }
    return value;
}

}  // namespace

std::pair<uint32_t, uint32_t> ParseSize(const std::string& text) {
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

std::pair<host::SettingInfo, uint32_t> ParseSettingValue(const std::string& text) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) throw UsageError("'" + text + "' is not NAME=VALUE");
    std::string name = text.substr(0, eq);
    auto setting = host::FindSetting(name);
    if (!setting) throw UsageError("unknown setting '" + name + "' (bayercam controls lists them)");
    switch (setting->kind) {
        case host::SettingKind::Data16:
            throw UsageError(std::string(setting->name) + " takes 16 bytes and cannot be set from the command line");
        case host::SettingKind::ReadOnly: throw UsageError(std::string(setting->name) + " is read-only");
        case host::SettingKind::Unused: throw UsageError(std::string(setting->name) + " has no meaning to set");
        default: break;
    }
    const std::string value = text.substr(eq + 1);
    std::optional<uint64_t> v = ParseWhole(value, 0xFFFFFFFFu);
    if (!v) throw UsageError("value '" + value + "' for " + setting->name + " is not a 32-bit number");
    if (int64_t(*v) < setting->minimum || int64_t(*v) > setting->maximum)
        throw UsageError("value '" + value + "' for " + setting->name + " is out of its range " +
                         std::to_string(setting->minimum) + ".." + std::to_string(setting->maximum));
    return {*setting, uint32_t(*v)};
}

std::pair<uint32_t, uint32_t> ParseAssignment(const std::string& text) {
    auto [setting, value] = ParseSettingValue(text);
    return {setting.id, value};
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
