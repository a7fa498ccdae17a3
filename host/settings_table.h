// The 38 camera settings as a capture application names them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class SettingKind {
    Flag,      // 0 or 1
    Byte,      // the low byte is kept
    Word,      // 32-bit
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
    const char* description;
};

const std::vector<SettingInfo>& Settings();
std::optional<SettingInfo> FindSetting(std::string_view name);  // case-insensitive
std::string KindName(SettingKind kind);

}  // namespace host
