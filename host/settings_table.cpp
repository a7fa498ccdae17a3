#include "host/settings_table.h"

#include <algorithm>
#include <cctype>

namespace host {

const std::vector<SettingInfo>& Settings() {
    using K = SettingKind;
    static const std::vector<SettingInfo> table = {
        {0, "AutoExposure", K::Flag, 0, "automatic exposure running (stops itself in band)"},
        {1, "WhiteBalanceRequest", K::Flag, 0, "one-shot white balance on the next frame"},
        {2, "BWPreview", K::Flag, 0, "black-and-white preview demosaic"},
        {3, "LightAVG", K::Byte, 0, "flat-field correction with the gain map"},
        {4, "CrossLine", K::Flag, 0, "cross-line overlay"},
        {5, "LightModel", K::Byte, 2, "auto exposure band: 1 bright, 2 normal, other dim"},
        {6, "VideoModel", K::Byte, 1, "orientation: 1 upright, 2 mirrored, 3 flipped, other both"},
        {7, "Exposal", K::Word, 100, "exposure"},
        {8, "R_Gain", K::Word, 500, "red channel gain, 500 = 1.0"},
        {9, "B_Gain", K::Word, 500, "blue channel gain, 500 = 1.0"},
        {10, "G_Gain", K::Word, 500, "green channel gain, 500 = 1.0"},
        {11, "Contrast", K::Byte, 16, "contrast in sixteenths, 16 = unchanged"},
        {12, "HOffset", K::Word, 0, "sensor window column offset"},
        {13, "VOffset", K::Word, 0, "sensor window line offset"},
        {14, "CrossX", K::Word, 0, "cross line: distance of the horizontal line from the end"},
        {15, "CrossY", K::Word, 0, "cross line: column of the vertical line"},
        {16, "CrossMid", K::Flag, 0, "cross line through the frame centre"},
        {17, "OffsetMid", K::Flag, 0, "centre the sensor window"},
        {18, "CameraData", K::Data16, 0, "16 bytes stored in the camera"},
        {19, "Reserved19", K::Unused, 0, "unused"},
        {20, "Reserved20", K::Unused, 0, "unused"},
        {21, "Reserved21", K::Unused, 0, "unused"},
        {22, "Control", K::Flag, 1, "double the sensor window of small frames"},
        {23, "ClearView", K::Flag, 0, "refined demosaic"},
        {24, "Reserved24", K::Unused, 0, "unused"},
        {25, "Reserved25", K::Unused, 0, "unused"},
        {26, "CameraParam1", K::Byte, 1, "passed to the camera"},
        {27, "CameraParam2", K::Byte, 1, "passed to the camera"},
        {28, "UserValue", K::Word, 0, "kept for the application"},
        {29, "Gamma", K::Word, 16, "tone curve index 0..32, 16 = 1.0"},
        {30, "BadPixelRequest", K::Trigger, 0, "bad-pixel detection sequence"},
        {31, "FlatFieldRequest", K::Trigger, 0, "flat-field calibration from the next frame"},
        {32, "ShadingRequest", K::Word, 0, "1: rebuild the shading tables from the next frame"},
        {33, "ShadingCorrection", K::Word, 0, "1: add the shading tables to every frame"},
        {34, "CameraParam3", K::Word, 0, "passed to the camera; reads a word from the camera"},
        {35, "ProbeValue", K::ReadOnly, 1, "always 1"},
        {36, "ALL_Gain", K::Byte, 25, "sensor gain"},
        {37, "ColorAdjustType", K::Word, 0, "colour boost: 1 greens, 2 saturation, other none"},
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
        case SettingKind::Byte: return "byte";
        case SettingKind::Word: return "int";
        case SettingKind::Trigger: return "button";
        case SettingKind::Data16: return "data16";
        case SettingKind::ReadOnly: return "int (ro)";
        case SettingKind::Unused: return "unused";
    }
    return "?";
}

}  // namespace host
