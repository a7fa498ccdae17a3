/*
 * Describes each camera setting in one constant table and gives applications read access to it.
 * Compile-time checks tie the table to the driver: its length must equal the driver's count and
 * entry i must have id i, so an id can index it directly. Settings() copies it once into a vector,
 * and FindSetting() searches that vector by name. KindName() and Writable() judge by the kind
 * alone.
 */
#include "host/settings_table.h"

#include <algorithm>
#include <iterator>

#include "driver/camera_interface.h"
#include "host/ascii_text.h"

namespace host {

namespace {
// The top of an unsigned 32-bit word, 4294967295. Ranges are held as int64_t, so it stays
// positive; in a signed 32-bit field it would become -1 and lie below the minimum of 0.
constexpr int64_t kWord = 0xFFFFFFFF;
// A channel gain of 0 builds an all-black table, and one of 127250 or more a
// table that reads back as no gain at all.
constexpr int64_t kMaxGain = 127249;
using K = SettingKind;
// In id order: entry i is the setting of id i.
constexpr SettingInfo kSettingTable[] = {
    {kAutoExposure, "AutoExposure", K::Flag, 0, 0, 1, false, "automatic exposure running (stops itself in band)",
     "0 off, 1 on"},
    {kWhiteBalanceRequest, "WhiteBalanceRequest", K::Trigger, 0, 0, 1, false,
     "one-shot white balance on the next frame", ""},
    {kBWPreview, "BWPreview", K::Flag, 0, 0, 1, true, "black-and-white preview demosaic", "0 off, 1 on"},
    {kLightAVG, "LightAVG", K::Flag, 0, 0, 1, true, "flat-field correction with the gain map", "0 off, 1 on"},
    {kCrossLine, "CrossLine", K::Flag, 0, 0, 1, true, "cross-line overlay", "0 off, 1 on"},
    {kLightModel, "LightModel", K::Menu, 2, 0, 255, true, "auto exposure band", "1 bright, 2 normal, other dim"},
    {kVideoModel, "VideoModel", K::Menu, 1, 0, 255, true, "orientation",
     "1 upright, 2 mirrored, 3 flipped, other mirrored and flipped"},
    {kExposal, "Exposal", K::Integer, 100, 0, kWord, true, "exposure", ""},
    {kRedGain, "R_Gain", K::Integer, 500, 1, kMaxGain, true, "red channel gain, 500 = 1.0", ""},
    {kBlueGain, "B_Gain", K::Integer, 500, 1, kMaxGain, true, "blue channel gain, 500 = 1.0", ""},
    {kGreenGain, "G_Gain", K::Integer, 500, 1, kMaxGain, true, "green channel gain, 500 = 1.0", ""},
    {kContrast, "Contrast", K::Integer, 16, 0, 255, true, "contrast in sixteenths, 16 = unchanged", ""},
    {kHOffset, "HOffset", K::Integer, 0, 0, 1279, true, "sensor window column offset (stored for the width)", ""},
    {kVOffset, "VOffset", K::Integer, 0, 0, 1023, true, "sensor window line offset (stored for the width)", ""},
    {kCrossX, "CrossX", K::Integer, 0, 0, kWord, true, "cross line: distance of the horizontal line from the end", ""},
    {kCrossY, "CrossY", K::Integer, 0, 0, kWord, true, "cross line: column of the vertical line", ""},
    {kCrossMid, "CrossMid", K::Flag, 0, 0, 1, true, "cross line through the frame centre", "0 off, 1 on"},
    {kOffsetMid, "OffsetMid", K::Flag, 0, 0, 1, true, "centre the sensor window", "0 off, 1 on"},
    {kCameraData, "CameraData", K::Data16, 0, 0, 0, false, "16 bytes stored in the camera", ""},
    {kReserved19, "Reserved19", K::Unused, 0, 0, 0, false, "unused", ""},
    {kReserved20, "Reserved20", K::Unused, 0, 0, 0, false, "unused", ""},
    {kReserved21, "Reserved21", K::Unused, 0, 0, 0, false, "unused", ""},
    {kControl, "Control", K::Flag, 1, 0, 1, true, "double the sensor window of small frames", "0 off, 1 on"},
    {kClearView, "ClearView", K::Flag, 0, 0, 1, true, "refined demosaic", "0 off, 1 on"},
    {kReserved24, "Reserved24", K::Unused, 0, 0, 0, false, "unused", ""},
    {kReserved25, "Reserved25", K::Unused, 0, 0, 0, false, "unused", ""},
    {kCameraParam1, "CameraParam1", K::Integer, 1, 0, 255, false, "passed to the camera", ""},
    {kCameraParam2, "CameraParam2", K::Integer, 1, 0, 255, false, "passed to the camera", ""},
    {kUserValue, "UserValue", K::Integer, 0, 0, kWord, false, "kept for the application while the driver runs", ""},
    {kGamma, "Gamma", K::Integer, 16, 0, 32, true, "tone curve index, 16 = 1.0, 24 = 2.0, 32 = 3.0", ""},
    {kBadPixelRequest, "BadPixelRequest", K::Trigger, 0, 0, 1, false,
     "bad-pixel detection sequence (1 starts, 0 stops)", ""},
    {kFlatFieldRequest, "FlatFieldRequest", K::Trigger, 0, 0, 1, false, "flat-field calibration from the next frame",
     ""},
    {kShadingRequest, "ShadingRequest", K::Trigger, 0, 0, 1, false, "rebuild the shading tables from the next frame",
     ""},
    {kShadingCorrection, "ShadingCorrection", K::Flag, 0, 0, 1, false, "add the shading tables to every frame",
     "0 off, 1 on"},
    {kCameraParam3, "CameraParam3", K::Integer, 0, 0, kWord, false,
     "passed to the camera; reads a word from the camera", ""},
    {kProbeValue, "ProbeValue", K::ReadOnly, 1, 1, 1, false, "always 1", ""},
    {kAllGain, "ALL_Gain", K::Integer, 25, 0, 255, true, "sensor gain", ""},
    {kColorAdjustType, "ColorAdjustType", K::Menu, 0, 0, 2, true, "colour boost", "0 none, 1 greens, 2 saturation"},
};
// Catches entries missing at the end, which the order check cannot see: a table cut to ids 0 to 36
// would still be in order.
static_assert(std::size(kSettingTable) == kCameraSettingsCount, "one entry for each of the driver's settings");

// Runs in the compiler, so a misplaced entry stops the build. Duplicates fail too: ids 0, 1, 1
// break at i = 2.
constexpr bool InIdOrder()
{
    for (uint32_t i = 0; i < std::size(kSettingTable); ++i)
        if (kSettingTable[i].id != i) return false;
    return true;
}
static_assert(InIdOrder(), "entry i of the table is the setting of id i");

}  // namespace

const std::vector<SettingInfo>& Settings()
{
    // Built on the first call, which C++ makes thread-safe, and const from then on. The copies
    // keep pointers to string literals, so the texts stay valid for the whole run.
    static const std::vector<SettingInfo> table(std::begin(kSettingTable), std::end(kSettingTable));
    return table;
}

// Walks the table in id order and returns a copy of the first entry whose name matches, so
// "r_gain" gives the entry of kRedGain. An unknown name gives nullopt, which the caller has to
// test for.
std::optional<SettingInfo> FindSetting(std::string_view name)
{
    for (const SettingInfo& s : Settings())
        if (EqualIgnoringCase(s.name, name)) return s;
    return std::nullopt;
}

std::string KindName(SettingKind kind)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    switch (kind) {
    case SettingKind::Flag:
        return "bool";
    case SettingKind::Integer:
        return "int";
    case SettingKind::Menu:
        return "menu";
    case SettingKind::Trigger:
        return "button";
    case SettingKind::Data16:
        return "data16";
    case SettingKind::ReadOnly:
        return "int (ro)";
    case SettingKind::Unused:
        return "unused";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "?";
}

bool Writable(const SettingInfo& setting)
{
    // Excludes by kind, so a kind added later counts as writable until it is listed here. Triggers
    // pass, since writing is what starts them. The number itself is not looked at: a gain of 0
    // needs the entry's minimum of 1 to be refused.
    return setting.kind != SettingKind::Data16 && setting.kind != SettingKind::ReadOnly &&
           setting.kind != SettingKind::Unused;
}

}  // namespace host
