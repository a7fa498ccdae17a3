// The 38 camera settings as a capture application names them, with what an
// application may write to each: its kind, its range and whether the driver
// stores it in the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class SettingKind {
    Flag,      // 0 or 1
    Integer,   // a number within its range
    Menu,      // a number whose values have names (meanings)
    Trigger,   // one-shot request: writing starts it
    Data16,    // 16 bytes exchanged with the camera (CameraData)
    ReadOnly,  // reads a fixed or camera value; writes are ignored
    Unused,    // id without a meaning
};

struct SettingInfo {
    uint32_t id;
    const char* name;
    SettingKind kind;
    int64_t defaultValue;  // after device initialisation
    int64_t minimum;       // what an application may write, inclusive
    int64_t maximum;
    bool stored;  // saved in the registry when the pin stops
    const char* description;
    const char* meanings;  // Flag and Menu: "1 upright, 2 mirrored, ..."; otherwise ""
};

const std::vector<SettingInfo>& Settings();
std::optional<SettingInfo> FindSetting(std::string_view name);  // case-insensitive
std::string KindName(SettingKind kind);
// Whether an application can write a number to the setting at all.
bool Writable(const SettingInfo& setting);

}  // namespace host
