// formats, controls, get and set: the pin and its settings.
#include "tools/bayercam/commands.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "tools/bayercam/embedded_camera.h"

namespace tools {

// ------------------------------------------------------------ formats
int RunFormats(const GlobalOptions& global, const bayercam::CameraChoice& choice)
{
    std::unique_ptr<bayercam::EmbeddedCamera> camera = OpenCamera(global, choice, "formats");
    std::printf("Type: Video Capture\n\n");
    const std::vector<bayercam::FrameFormat> formats = camera->Formats();
    for (size_t index = 0; index < formats.size(); ++index) {
        const bayercam::FrameFormat& f = formats[index];
        // The interval counts units of 100 ns: 333333 / 1e7 gives 0.033 s, and 1 / 0.0333333 gives
        // 30.000 fps. An interval of 0 prints 0.000 fps instead of dividing by zero.
        double interval = double(f.frameInterval) / 1e7;
        std::printf("\t[%zu]: 'BGR3' (24-bit BGR 8-8-8, bottom-up)\n", index);
        std::printf("\t\tSize: Discrete %ux%u\n", f.width, f.height);
        std::printf("\t\t\tInterval: Discrete %.3fs (%.3f fps)\n", interval, interval > 0 ? 1.0 / interval : 0.0);
        std::printf("\t\t\tImage size: %u bytes\n", f.imageBytes);
    }
    return 0;
}

// ------------------------------------------------------------ controls
namespace {

// The test is on the optional, not on the number, so a setting that reads 0 prints "0" and
// "(none)" is left for one that yields no value.
std::string ValueText(bayercam::EmbeddedCamera& camera, const host::SettingInfo& s)
{
    auto v = camera.Get(s.name);
    return v ? std::to_string(*v) : "(none)";
}

// One setting as `v4l2-ctl -L` shows a control: kind, range, default,
// value, flags, and the meanings of a menu on the line below.
void PrintControl(bayercam::EmbeddedCamera& camera, const host::SettingInfo& s)
{
    const std::string kind = host::KindName(s.kind);
    // The empty string padded to 9 minus the length of the kind lines up the colons: a kind of
    // four letters gets five blanks. A kind of ten letters would make the width -1, which printf
    // takes as left-justified in one column.
    std::printf("%24s 0x%02x (%s)%*s: ", s.name, s.id, kind.c_str(), static_cast<int>(9 - kind.size()), "");
    switch (s.kind) {
    case host::SettingKind::Unused:
        std::printf("value=-");
        break;
    case host::SettingKind::Data16:
        // This kind is read as a block of hex text, since it does not fit the one number that
        // ValueText handles.
        std::printf("value=%s", CameraDataHex(camera).c_str());
        break;
    case host::SettingKind::ReadOnly:
        std::printf("value=%s flags=read-only", ValueText(camera, s).c_str());
        break;
    case host::SettingKind::Trigger:
        std::printf("value=%s", ValueText(camera, s).c_str());
        break;
    case host::SettingKind::Flag:
        std::printf("default=%" PRId64 " value=%s", s.defaultValue, ValueText(camera, s).c_str());
        break;
    case host::SettingKind::Integer:
    case host::SettingKind::Menu:
        std::printf("min=%" PRId64 " max=%" PRId64 " step=1 default=%" PRId64 " value=%s", s.minimum, s.maximum,
                    s.defaultValue, ValueText(camera, s).c_str());
        break;
    }
    if (host::Writable(s) && !s.stored) std::printf(" flags=not-stored");
    std::printf("\n");
    // The 24 blanks and six more put the meanings in column 30, under the bracket that opens the
    // kind: 24 for the name, a blank, four for an id such as 0x1f, and a blank.
    if (s.kind == host::SettingKind::Menu) std::printf("%24s      %s\n", "", s.meanings);
}

}  // namespace

int RunControls(const GlobalOptions& global, const bayercam::CameraChoice& choice)
{
    std::unique_ptr<bayercam::EmbeddedCamera> camera = OpenCamera(global, choice, "controls");
    for (const host::SettingInfo& s : host::Settings()) PrintControl(*camera, s);
    camera->Close();
    return 0;
}

// ------------------------------------------------------------ get, set, reset
int RunGet(const GlobalOptions& global, const bayercam::CameraChoice& choice, const std::vector<std::string>& names)
{
    // Names are resolved before the camera is opened, so an unknown one ends the command with
    // nothing printed. Order and repeats are kept: a name given twice prints two lines.
    std::vector<host::SettingInfo> wanted;
    for (const std::string& n : names) {
        auto s = host::FindSetting(n);
        if (!s) throw UsageError("unknown setting '" + n + "' (bayercam controls lists them)");
        wanted.push_back(*s);
    }
    std::unique_ptr<bayercam::EmbeddedCamera> camera = OpenCamera(global, choice, "get");
    for (const host::SettingInfo& s : wanted) {
        const std::string value = s.kind == host::SettingKind::Data16 ? CameraDataHex(*camera) : ValueText(*camera, s);
        std::printf("%s: %s\n", s.name, value.c_str());
    }
    return 0;
}

namespace {

// Writes settings that the driver stores and saves them; says where the
// driver keeps another value than the one written. With everyWidth at each
// of the pin's sizes, since the window offsets are stored per width.
void StoreSettings(const GlobalOptions& global, const bayercam::CameraChoice& choice, const std::string& command,
                   const std::vector<std::pair<host::SettingInfo, uint32_t>>& settings, bool everyWidth)
{
    std::unique_ptr<bayercam::EmbeddedCamera> camera = OpenCamera(global, choice, command);
    std::vector<std::pair<std::string, uint32_t>> written;
    // The order of settings is kept here, because the values returned below are matched to the
    // written ones by index.
    for (const auto& [setting, value] : settings) written.emplace_back(setting.name, value);
    const std::vector<std::optional<uint32_t>> kept = camera->StoreSettings(written, everyWidth);
    // With everyWidth nothing is compared or printed. Otherwise a value of 7 that the driver keeps
    // as 6 prints "NAME 7 stored as 6", and an entry without a kept value is passed over.
    for (size_t i = 0; i < written.size() && !everyWidth; ++i)
        if (kept[i] && *kept[i] != written[i].second)
            std::printf("%s %u stored as %u\n", written[i].first.c_str(), written[i].second, *kept[i]);
    camera->Close();
}

// RunSet and RunReset call this before the camera is opened, so one setting that is not stored
// refuses the whole command before a value is written.
void RequireStored(const host::SettingInfo& setting)
{
    if (!setting.stored)
        throw UsageError(std::string(setting.name) +
                         " is not stored: it lasts only while the driver runs (give it to a capture with --set " +
                         setting.name + "=VALUE)");
}

}  // namespace

int RunSet(const GlobalOptions& global, const bayercam::CameraChoice& choice,
           const std::vector<std::string>& assignments)
{
    std::vector<std::pair<host::SettingInfo, uint32_t>> settings;
    for (const std::string& text : assignments) {
        // ParseSettingValue yields the table entry together with the number. All assignments are
        // parsed and checked first; a bad third one leaves the first two unwritten.
        settings.push_back(ParseSettingValue(text));
        RequireStored(settings.back().first);
    }
    StoreSettings(global, choice, "set", settings, false);
    return 0;
}

int RunReset(const GlobalOptions& global, const bayercam::CameraChoice& choice, const std::vector<std::string>& names)
{
    std::vector<std::pair<host::SettingInfo, uint32_t>> settings;
    // This loop adds entries only when no name was given: then each stored setting is reset, and
    // the ones that are not stored are passed over silently. Named ones are handled below, where a
    // setting that is not stored is an error.
    for (const host::SettingInfo& s : host::Settings())
        if (names.empty() && s.stored) settings.push_back({s, uint32_t(s.defaultValue)});
    for (const std::string& n : names) {
        auto s = host::FindSetting(n);
        if (!s) throw UsageError("unknown setting '" + n + "' (bayercam controls lists them)");
        RequireStored(*s);
        settings.push_back({*s, uint32_t(s->defaultValue)});
    }
    // A full reset covers every width; a reset by name does not ask for that.
    StoreSettings(global, choice, "reset", settings, names.empty());
    // Reached only when storing did not throw. One setting reads "1 setting back to its default",
    // three read "3 settings back to their default".
    std::printf("%zu setting%s back to %s default\n", settings.size(), settings.size() == 1 ? "" : "s",
                settings.size() == 1 ? "its" : "their");
    return 0;
}

}  // namespace tools
