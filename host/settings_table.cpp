#include "host/settings_table.h"

#include <algorithm>
#include <cctype>

namespace host {

namespace {
constexpr int64_t kWord = 0xFFFFFFFF;
// A channel gain of 0 builds an all-black table, and one of 127250 or more a
// table that reads back as no gain at all.
constexpr int64_t kMaxGain = 127249;
}  // namespace

const std::vector<SettingInfo>& Settings() {
    using K = SettingKind;
    static const std::vector<SettingInfo> table = {
        {0, "AutoExposure", K::Flag, 0, 0, 1, false, "automatic exposure running (stops itself in band)", "0 off, 1 on"},
        {1, "WhiteBalanceRequest", K::Trigger, 0, 0, 1, false, "one-shot white balance on the next frame", ""},
        {2, "BWPreview", K::Flag, 0, 0, 1, true, "black-and-white preview demosaic", "0 off, 1 on"},
        {3, "LightAVG", K::Flag, 0, 0, 1, true, "flat-field correction with the gain map", "0 off, 1 on"},
        {4, "CrossLine", K::Flag, 0, 0, 1, true, "cross-line overlay", "0 off, 1 on"},
        {5, "LightModel", K::Menu, 2, 0, 255, true, "auto exposure band", "1 bright, 2 normal, other dim"},
        {6, "VideoModel", K::Menu, 1, 0, 255, true, "orientation",
         "1 upright, 2 mirrored, 3 flipped, other mirrored and flipped"},
        {7, "Exposal", K::Integer, 100, 0, kWord, true, "exposure", ""},
        {8, "R_Gain", K::Integer, 500, 1, kMaxGain, true, "red channel gain, 500 = 1.0", ""},
        {9, "B_Gain", K::Integer, 500, 1, kMaxGain, true, "blue channel gain, 500 = 1.0", ""},
        {10, "G_Gain", K::Integer, 500, 1, kMaxGain, true, "green channel gain, 500 = 1.0", ""},
        {11, "Contrast", K::Integer, 16, 0, 255, true, "contrast in sixteenths, 16 = unchanged", ""},
        {12, "HOffset", K::Integer, 0, 0, 1279, true, "sensor window column offset (stored for the width)", ""},
        {13, "VOffset", K::Integer, 0, 0, 1023, true, "sensor window line offset (stored for the width)", ""},
        {14, "CrossX", K::Integer, 0, 0, kWord, true, "cross line: distance of the horizontal line from the end", ""},
        {15, "CrossY", K::Integer, 0, 0, kWord, true, "cross line: column of the vertical line", ""},
        {16, "CrossMid", K::Flag, 0, 0, 1, true, "cross line through the frame centre", "0 off, 1 on"},
        {17, "OffsetMid", K::Flag, 0, 0, 1, true, "centre the sensor window", "0 off, 1 on"},
        {18, "CameraData", K::Data16, 0, 0, 0, false, "16 bytes stored in the camera", ""},
        {19, "Reserved19", K::Unused, 0, 0, 0, false, "unused", ""},
        {20, "Reserved20", K::Unused, 0, 0, 0, false, "unused", ""},
        {21, "Reserved21", K::Unused, 0, 0, 0, false, "unused", ""},
        {22, "Control", K::Flag, 1, 0, 1, true, "double the sensor window of small frames", "0 off, 1 on"},
        {23, "ClearView", K::Flag, 0, 0, 1, true, "refined demosaic", "0 off, 1 on"},
        {24, "Reserved24", K::Unused, 0, 0, 0, false, "unused", ""},
        {25, "Reserved25", K::Unused, 0, 0, 0, false, "unused", ""},
        {26, "CameraParam1", K::Integer, 1, 0, 255, false, "passed to the camera", ""},
        {27, "CameraParam2", K::Integer, 1, 0, 255, false, "passed to the camera", ""},
        {28, "UserValue", K::Integer, 0, 0, kWord, false, "kept for the application while the driver runs", ""},
        {29, "Gamma", K::Integer, 16, 0, 32, true, "tone curve index, 16 = 1.0, 24 = 2.0, 32 = 3.0", ""},
        {30, "BadPixelRequest", K::Trigger, 0, 0, 1, false, "bad-pixel detection sequence (1 starts, 0 stops)", ""},
        {31, "FlatFieldRequest", K::Trigger, 0, 0, 1, false, "flat-field calibration from the next frame", ""},
        {32, "ShadingRequest", K::Trigger, 0, 0, 1, false, "rebuild the shading tables from the next frame", ""},
        {33, "ShadingCorrection", K::Flag, 0, 0, 1, false, "add the shading tables to every frame", "0 off, 1 on"},
        {34, "CameraParam3", K::Integer, 0, 0, kWord, false, "passed to the camera; reads a word from the camera",
         ""},
        {35, "ProbeValue", K::ReadOnly, 1, 1, 1, false, "always 1", ""},
        {36, "ALL_Gain", K::Integer, 25, 0, 255, true, "sensor gain", ""},
        {37, "ColorAdjustType", K::Menu, 0, 0, 2, true, "colour boost", "0 none, 1 greens, 2 saturation"},
    };
    return table;
}

std::optional<SettingInfo> FindSetting(std::string_view name) {
    auto equal = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (const SettingInfo& s : Settings())
        if (equal(s.name, name)) return s;
    return std::nullopt;
}

std::string KindName(SettingKind kind) {
    switch (kind) {
        case SettingKind::Flag: return "bool";
        case SettingKind::Integer: return "int";
        case SettingKind::Menu: return "menu";
        case SettingKind::Trigger: return "button";
        case SettingKind::Data16: return "data16";
        case SettingKind::ReadOnly: return "int (ro)";
        case SettingKind::Unused: return "unused";
    }
    return "?";
}

bool Writable(const SettingInfo& setting) {
    return setting.kind != SettingKind::Data16 && setting.kind != SettingKind::ReadOnly &&
           setting.kind != SettingKind::Unused;
}

}  // namespace host
