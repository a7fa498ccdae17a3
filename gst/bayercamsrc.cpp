// bayercamsrc: the camera as a GStreamer live source, through the embedding
// interface of the driver (the simulated camera, or a real one with
// device=usb[...]), and a device provider that shows it to the programs
// that look for cameras.
//
// Frames leave top row first (the pin's are bottom-up), stamped from the
// driver's presentation times; a frame the driver could not deliver marks
// the next buffer DISCONT and posts a QoS message with the drop count.
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/frame_rows.h"
#include "tools/bayercam/embedded_camera.h"

#ifndef BAYERCAM_VERSION
// Used only when the build defines no version of its own; GST_PLUGIN_DEFINE at the end of the file
// takes it.
#define BAYERCAM_VERSION "0.0.0"
#endif

namespace {

// What the element holds beside its GObject fields.
struct SourceState {
    std::mutex lock;  // camera and settings against the streaming thread's start and stop
    // These four are read only when the element starts, so a change made while it runs waits for
    // the next start. "chart" repeats the default in the property's spec, because GObject does not
    // write a spec's default into the object unless the property is a construct one.
    std::string device, state, scene = "chart", cameraOptions;
    std::map<std::string, uint32_t> settings;  // written through properties, by driver name
    // Null outside start to stop; the property functions take that as the sign to work on the
    // settings map alone.
    std::unique_ptr<bayercam::EmbeddedCamera> camera;
    // True once set_caps has started the pin; create refuses to run before, since info is not
    // filled until then.
    bool running = false;
    // The only signal from unlock to a create that is waiting for a frame.
    bool flushing = false;
    // The negotiated format, from which create takes the frame size and the row length.
    GstVideoInfo info{};
    int64_t timeOffset = 0;  // ns: running time minus the driver's time at the first frame
    bool haveOffset = false;
    // The driver's running total as of the last frame reported, so that create reports only an
    // increase.
    int64_t lastDropCount = 0;
};

}  // namespace

G_BEGIN_DECLS
#define GST_TYPE_BAYERCAM_SRC (gst_bayercam_src_get_type())
G_DECLARE_FINAL_TYPE(GstBayercamSrc, gst_bayercam_src, GST, BAYERCAM_SRC, GstPushSrc)
G_END_DECLS

struct _GstBayercamSrc {
    // GObject's layout requires the parent instance to be the first member.
    GstPushSrc parent;
    // A pointer, because GObject allocates the instance as zeroed memory and runs no C++
    // constructors or destructors: init makes the state and finalize deletes it.
    SourceState* s;
};

// Builds the names gst_bayercam_src_init, gst_bayercam_src_class_init and
// gst_bayercam_src_parent_class by pasting, so the two functions must keep their names although
// nothing here calls them.
G_DEFINE_TYPE(GstBayercamSrc, gst_bayercam_src, GST_TYPE_PUSH_SRC)

GST_DEBUG_CATEGORY_STATIC(bayercam_debug);
// The category that GST_INFO_OBJECT and GST_WARNING_OBJECT log under; plugin_init must set it up
// before an element exists.
#define GST_CAT_DEFAULT bayercam_debug

namespace {

// Ids start at 1 because GObject reserves property id 0. kPropFirstSetting must stay last: the ids
// from it upwards are given to the settings, one by one, in class_init.
enum { kPropDevice = 1, kPropState, kPropScene, kPropCameraOptions, kPropFirstSetting };

// The settings an application stores, as properties: index into
// host::Settings() by property id.
std::vector<size_t>& SettingProperties()
{
    // One list for the whole class, filled once by class_init and only read afterwards. The order
    // of its entries is the order of the property ids, so an entry may not be moved or removed
    // once the properties are installed.
    static std::vector<size_t> indices;
    return indices;
}

}  // namespace

// "R_Gain" -> "r-gain", "LightAVG" -> "light-avg", "BWPreview" -> "bw-preview".
static std::string GstStyleName(const std::string& name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_') {
            out += '-';
            continue;
        }
        const bool upper = std::isupper(static_cast<unsigned char>(c));
        // A capital after a small letter or a digit begins a word: the A of "LightAVG" gets a
        // dash, and a name such as "Gain2X" would become "gain2-x".
        const bool afterLower = i > 0 && (std::islower(static_cast<unsigned char>(name[i - 1])) ||
                                          std::isdigit(static_cast<unsigned char>(name[i - 1])));
        // Within a run of capitals, the last one begins a word if a small letter follows. In
        // "BWPreview" the W is followed by P and stays with the B, while the P is followed by r
        // and gets the dash.
        const bool startsWord = i > 0 && std::isupper(static_cast<unsigned char>(name[i - 1])) && i + 1 < name.size() &&
                                std::islower(static_cast<unsigned char>(name[i + 1]));
        if (upper && (afterLower || startsWord) && !out.empty() && out.back() != '-') out += '-';
        out += char(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

namespace {

// video/x-raw BGR at each of the pin's sizes and its frame rate, in its order of preference.
GstCaps* PinCaps()
{
    GstCaps* caps = gst_caps_new_empty();
    for (const bayercam::FrameFormat& f : bayercam::PinFormats()) {
        // The frame interval is in units of 100 ns, so 10000000 of them make a second: an interval
        // of 400000 gives 25/1. The division drops any remainder. The caps take ownership of the
        // structure, which is why it is not freed here.
        gst_caps_append_structure(
            caps, gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT, int(f.width),
                                    "height", G_TYPE_INT, int(f.height), "framerate", GST_TYPE_FRACTION,
                                    int(10000000 / f.frameInterval), 1, nullptr));
    }
    return caps;
}

// The member behind each text property; null for the settings.
std::string SourceState::*TextProperty(guint id)
{
    // Returns a pointer to a member, not to a string, so that the set and get functions share one
    // table and apply it to their own object's state.
    switch (id) {
    case kPropDevice:
        return &SourceState::device;
    case kPropState:
        return &SourceState::state;
    case kPropScene:
        return &SourceState::scene;
    case kPropCameraOptions:
        return &SourceState::cameraOptions;
    default:
        return nullptr;
    }
}

std::string Text(const GValue* value)
{
    // A string property may legally be set to NULL, and building a std::string from a null pointer
    // is undefined, so NULL is stored as empty text.
    const gchar* text = g_value_get_string(value);
    return text ? text : "";
}

}  // namespace

static void gst_bayercam_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec)
{
    auto* self = GST_BAYERCAM_SRC(object);
    SourceState& s = *self->s;
    std::lock_guard<std::mutex> lock(s.lock);
    if (std::string SourceState::*text = TextProperty(id)) {
        s.*text = Text(value);
        return;
    }
    // The first test keeps the subtraction from wrapping below zero; the second rejects ids past
    // the last installed setting.
    if (id < kPropFirstSetting || id - kPropFirstSetting >= SettingProperties().size()) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    // Two steps from id to setting: with kPropFirstSetting at 5, id 7 is entry 2 of
    // SettingProperties(), and that entry is the index into host::Settings().
    const std::string name = host::Settings()[SettingProperties()[id - kPropFirstSetting]].name;
    const uint32_t number = g_value_get_uint(value);
    // Kept even when the camera is open, because the map outlives it: start writes every entry to
    // the next camera it opens.
    s.settings[name] = number;
    if (!s.camera) return;  // applied when the camera opens
    // An exception must not pass into GObject's C code. A setting that fails on an open camera
    // only costs a warning, and the stream goes on.
    try {
        s.camera->Set(name, number);
    } catch (const std::exception& e) {
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS, ("%s", e.what()), (nullptr));
    }
}

static void gst_bayercam_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    auto* self = GST_BAYERCAM_SRC(object);
    SourceState& s = *self->s;
    std::lock_guard<std::mutex> lock(s.lock);
    if (std::string SourceState::*text = TextProperty(id)) {
        g_value_set_string(value, (s.*text).c_str());
        return;
    }
    if (id < kPropFirstSetting || id - kPropFirstSetting >= SettingProperties().size()) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    const host::SettingInfo& setting = host::Settings()[SettingProperties()[id - kPropFirstSetting]];
    // The camera's value once it is open; before, what was written or the default.
    if (s.camera) {
        // If the camera has no value to give, or throws, control falls through to the value
        // written earlier or the default, so the caller gets a number in every case.
        try {
            if (std::optional<uint32_t> v = s.camera->Get(setting.name)) {
                g_value_set_uint(value, *v);
                return;
            }
        } catch (const std::exception& e) {
            GST_WARNING_OBJECT(self, "%s", e.what());
        }
    }
    auto written = s.settings.find(setting.name);
    g_value_set_uint(value, written != s.settings.end() ? written->second : uint32_t(setting.defaultValue));
}

static void gst_bayercam_src_finalize(GObject* object)
{
    // The state goes first, because the parent's finalize must be the last step of ours; it has to
    // be called, or what the base classes hold would leak.
    delete GST_BAYERCAM_SRC(object)->s;
    G_OBJECT_CLASS(gst_bayercam_src_parent_class)->finalize(object);
}

static gboolean gst_bayercam_src_start(GstBaseSrc* base)
{
    auto* self = GST_BAYERCAM_SRC(base);
    SourceState& s = *self->s;
    std::lock_guard<std::mutex> lock(s.lock);
    // Nothing streams yet after this: start only opens the camera and writes the settings. The pin
    // starts in set_caps, once the size is known.
    bayercam::CameraChoice choice;
    choice.statePath = s.state;
    choice.device = s.device;
    choice.scene = s.scene;
    choice.holder = "bayercamsrc";
    // Splits at commas and skips empty pieces: "A=1,,B=2" gives "A=1" and "B=2". Without a further
    // comma the piece runs to the end of the text, and start then lands one past the size, which
    // ends the loop.
    for (size_t start = 0; start < s.cameraOptions.size();) {
        size_t comma = s.cameraOptions.find(',', start);
        if (comma == std::string::npos) comma = s.cameraOptions.size();
        if (comma > start) choice.cameraOptions.push_back(s.cameraOptions.substr(start, comma - start));
        start = comma + 1;
    }
    try {
        s.camera = bayercam::EmbeddedCamera::Open(choice);
        // Written before the pin starts, so that the first frame is already made with them. Unlike
        // in set_property, a setting that throws here fails the whole start.
        for (const auto& [name, value] : s.settings) s.camera->Set(name, value);
    } catch (const std::exception& e) {
        // Open may have succeeded before a setting threw; without the reset a half-configured
        // camera would stay open after a failed start.
        s.camera.reset();
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE, ("%s", e.what()), (nullptr));
        return FALSE;
    }
    // What an earlier run left behind: a flag still set would end the first create with FLUSHING,
    // and an old offset belongs to another camera's clock.
    s.flushing = false;
    s.haveOffset = false;
    s.lastDropCount = 0;
    return TRUE;
}

static gboolean gst_bayercam_src_stop(GstBaseSrc* base)
{
    auto* self = GST_BAYERCAM_SRC(base);
    SourceState& s = *self->s;
    std::lock_guard<std::mutex> lock(s.lock);
    // GstBaseSrc ends the streaming task before it calls stop, so no create is still using the
    // camera through its plain pointer.
    s.camera.reset();  // stops the pin: the driver stores the settings
    s.running = false;
    // Asked after the camera is closed, so that closing it comes before the verdict. A broken rule
    // is only a warning: stop still succeeds.
    if (!bayercam::DriverChecksPassed())
        GST_ELEMENT_WARNING(self, RESOURCE, CLOSE, ("the driver broke a rule of the platform (see stderr)"), (nullptr));
    return TRUE;
}

static GstCaps* gst_bayercam_src_get_caps(GstBaseSrc*, GstCaps* filter)
{
    // Needs no open camera, so the formats can be queried before start and are the same as those
    // of the pad template.
    GstCaps* caps = PinCaps();
    if (!filter) return caps;
    // The filter goes first because this mode keeps the order of its first argument: the caller's
    // preference outranks the pin's. The result is a new reference that the caller owns, so only
    // our own caps are released.
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    return both;
}

static gboolean gst_bayercam_src_set_caps(GstBaseSrc* base, GstCaps* caps)
{
    auto* self = GST_BAYERCAM_SRC(base);
    SourceState& s = *self->s;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return FALSE;
    std::lock_guard<std::mutex> lock(s.lock);
    // Caps can only be accepted between start and stop, since it is the camera that has to take
    // the size.
    if (!s.camera) return FALSE;
    try {
        bayercam::StreamOptions options;
        // Only the size is passed on. The format is BGR in all the caps offered, and the frame
        // rate follows from the size in PinCaps.
        options.width = uint32_t(GST_VIDEO_INFO_WIDTH(&info));
        options.height = uint32_t(GST_VIDEO_INFO_HEIGHT(&info));
        s.camera->Start(options);
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("%s", e.what()), (nullptr));
        return FALSE;
    }
    // Stored only after Start has succeeded, so that create never sees a format the camera
    // refused.
    s.info = info;
    s.running = true;
    // The first frame in the new format is lined up with the pipeline's clock again.
    s.haveOffset = false;
    // The bytes of one frame; create does not depend on it and takes its size from info.
    gst_base_src_set_blocksize(base, guint(GST_VIDEO_INFO_SIZE(&info)));
    return TRUE;
}

static gboolean gst_bayercam_src_unlock(GstBaseSrc* base)
{
    SourceState& s = *GST_BAYERCAM_SRC(base)->s;
    std::lock_guard<std::mutex> lock(s.lock);
    // Only sets the flag; create looks at it between its waits, which is why it must not hold the
    // lock while it waits.
    s.flushing = true;
    return TRUE;
}

static gboolean gst_bayercam_src_unlock_stop(GstBaseSrc* base)
{
    SourceState& s = *GST_BAYERCAM_SRC(base)->s;
    std::lock_guard<std::mutex> lock(s.lock);
    // Without this every create after a flush or a seek would return FLUSHING at once.
    s.flushing = false;
    return TRUE;
}

// The pipeline's running time now, or nullopt without a clock.
static std::optional<GstClockTime> RunningTime(GstElement* element)
{
    // Returns a reference of our own, released below once the time is read.
    GstClock* clock = gst_element_get_clock(element);
    if (!clock) return std::nullopt;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    // Both are unsigned: a clock still short of the base time would wrap to a huge value, so it
    // counts as 0.
    return now > base ? now - base : 0;
}

static GstFlowReturn gst_bayercam_src_create(GstPushSrc* push, GstBuffer** out)
{
    auto* self = GST_BAYERCAM_SRC(push);
    SourceState& s = *self->s;
    bayercam::EmbeddedCamera* camera = nullptr;
    size_t size = 0, rowBytes = 0;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.camera || !s.running) return GST_FLOW_NOT_NEGOTIATED;
        // The pointer is copied out so that the wait below runs without the lock; otherwise unlock
        // and the property functions would be held up for as long as no frame comes. It stays
        // valid because only start and stop replace the camera, and the base class runs neither
        // during create.
        camera = s.camera.get();
        size = GST_VIDEO_INFO_SIZE(&s.info);
        // The stride GStreamer expects, not simply width times 3, as it rounds BGR rows up to 4
        // bytes. At 640x480 a row is 1920 bytes and the frame 921600.
        rowBytes = size_t(GST_VIDEO_INFO_COMP_STRIDE(&s.info, 0));
    }
    bayercam::Frame frame;
    bayercam::EmbeddedCamera::Wait got = bayercam::EmbeddedCamera::Wait::Timeout;
    // Short waits, so that a flush (unlock) is seen within a tenth of a second.
    while (got == bayercam::EmbeddedCamera::Wait::Timeout) {
        {
            std::lock_guard<std::mutex> lock(s.lock);
            // Checked before every wait, the first included, so a create called during a flush
            // returns without asking the camera.
            if (s.flushing) return GST_FLOW_FLUSHING;
        }
        got = camera->NextFrame(&frame, 100);
    }
    if (got == bayercam::EmbeddedCamera::Wait::Ended) {
        // An end without an error text is a normal end of stream; with one, the text goes to the
        // bus and the stream fails.
        const std::string error = camera->Stop().error;
        if (error.empty()) return GST_FLOW_EOS;
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("%s", error.c_str()), (nullptr));
        return GST_FLOW_ERROR;
    }
    // The buffer is allocated from the negotiated size and filled from the frame, so the two must
    // agree before any row is copied.
    if (frame.pixels.size() != size) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED,
                          ("a frame of %zu bytes where the format has %zu", frame.pixels.size(), size), (nullptr));
        return GST_FLOW_ERROR;
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    host::ReverseRows(frame.pixels, rowBytes, {map.data, map.size});
    gst_buffer_unmap(buffer, &map);
    const bayercam::Frame& facts = frame;

    const int64_t time = facts.presentationTime * 100;  // ns
    // The first frame fixes the offset and later ones reuse it, so their spacing is the driver's
    // and not that of their arrival here. With the driver at 5 s and the pipeline at 2 s the
    // offset is -3 s; a frame at 5.04 s is then stamped 2.04 s. Without a clock the first frame is
    // stamped 0.
    if (!s.haveOffset) {
        const std::optional<GstClockTime> now = RunningTime(GST_ELEMENT(self));
        s.timeOffset = now ? int64_t(*now) - time : -time;
        s.haveOffset = true;
    }
    // GstClockTime is unsigned, so a negative time would turn into one far in the future.
    const int64_t pts = std::max<int64_t>(0, time + s.timeOffset);
    GST_BUFFER_PTS(buffer) = GstClockTime(pts);
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GstClockTime(facts.duration * 100);
    // Pictures count from 1 and buffer offsets from 0: picture 1 has offset 0 and offset end 1.
    // The test keeps a picture number of 0 from becoming a huge unsigned offset.
    GST_BUFFER_OFFSET(buffer) = guint64(facts.pictureNumber > 0 ? facts.pictureNumber - 1 : 0);
    GST_BUFFER_OFFSET_END(buffer) = guint64(facts.pictureNumber);
    // The count is a running total. If it goes from 2 to 5, three frames were lost just before
    // this one: the log names the 3, while the QoS message carries the total of 5.
    if (facts.dropCount > s.lastDropCount) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        GstMessage* qos = gst_message_new_qos(GST_OBJECT(self), TRUE, GstClockTime(pts), GST_CLOCK_TIME_NONE,
                                              GstClockTime(pts), GST_BUFFER_DURATION(buffer));
        // Frames delivered, then frames dropped, both since the count began: picture 10 with 3
        // drops is reported as 7 and 3.
        gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, guint64(facts.pictureNumber - facts.dropCount),
                                  guint64(facts.dropCount));
        gst_element_post_message(GST_ELEMENT(self), qos);
        GST_INFO_OBJECT(self, "dropped %" G_GINT64_FORMAT " frames before picture %" G_GINT64_FORMAT,
                        facts.dropCount - s.lastDropCount, facts.pictureNumber);
        // Moved on only after the reports, which need the old value; left as it was, each later
        // frame would be marked DISCONT again.
        s.lastDropCount = facts.dropCount;
    }
    *out = buffer;
    return GST_FLOW_OK;
}

static void gst_bayercam_src_init(GstBayercamSrc* self)
{
    // Runs before any property can be set, so the other functions may use the state without a null
    // check.
    self->s = new SourceState();
    // A live source produces only in PLAYING, when the element has its clock and base time;
    // RunningTime needs both for the offset of the first frame.
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    // The base class works in bytes by default, and the buffers' timestamps need a segment in
    // time.
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

static void gst_bayercam_src_class_init(GstBayercamSrcClass* klass)
{
    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    object->set_property = gst_bayercam_src_set_property;
    object->get_property = gst_bayercam_src_get_property;
    object->finalize = gst_bayercam_src_finalize;
    base->start = gst_bayercam_src_start;
    base->stop = gst_bayercam_src_stop;
    base->get_caps = gst_bayercam_src_get_caps;
    base->set_caps = gst_bayercam_src_set_caps;
    base->unlock = gst_bayercam_src_unlock;
    base->unlock_stop = gst_bayercam_src_unlock_stop;
    GST_PUSH_SRC_CLASS(klass)->create = gst_bayercam_src_create;

    // Static strings: GObject keeps the pointers and copies nothing, which suits the literals
    // below.
    const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        object, kPropDevice,
        g_param_spec_string("device", "Device",
                            "empty: the simulated camera; usb (the first with the camera's endpoints), usb:VID:PID "
                            "or usb:BUS-ADDR: a real one",
                            "", flags));
    g_object_class_install_property(
        object, kPropState,
        g_param_spec_string("state", "State folder",
                            "registry store, calibration files and lock (empty: $XDG_STATE_HOME/bayercam)", "", flags));
    g_object_class_install_property(
        object, kPropScene,
        g_param_spec_string("scene", "Scene", "the simulated camera's: chart, flat, dark, or a PNG/PPM file", "chart",
                            flags));
    g_object_class_install_property(
        object, kPropCameraOptions,
        g_param_spec_string("camera-options", "Camera options",
                            "the simulated camera's KEY=VALUE[,...] (as bayercam --camera)", "", flags));
    const std::vector<host::SettingInfo>& settings = host::Settings();
    // Offers only the settings that are both stored and writable, with the limits of the driver's
    // own table, so GObject clamps a value to the range before set_property sees it.
    for (size_t i = 0; i < settings.size(); ++i) {
        const host::SettingInfo& s = settings[i];
        if (!s.stored || !host::Writable(s)) continue;
        // Taken before the index is appended, so that id minus kPropFirstSetting is the position
        // the index gets; swapping the two lines would shift every setting by one.
        const guint id = guint(kPropFirstSetting + SettingProperties().size());
        SettingProperties().push_back(i);
        const std::string name = GstStyleName(s.name);
        g_object_class_install_property(
            object, id,
            g_param_spec_uint(g_intern_string(name.c_str()), g_intern_string(s.name), g_intern_string(s.description),
                              guint(s.minimum), guint(s.maximum), guint(s.defaultValue),
                              GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    }

    gst_element_class_set_static_metadata(element, "Bayer camera source", "Source/Video",
                                          "Frames of the USB Bayer camera through its driver (BGR, top row first)",
                                          "bayercam");
    GstCaps* caps = PinCaps();
    // The template takes its own reference to the caps, so ours is released afterwards.
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);
}

// ------------------------------------------------------------ device provider
G_BEGIN_DECLS
#define GST_TYPE_BAYERCAM_DEVICE (gst_bayercam_device_get_type())
G_DECLARE_FINAL_TYPE(GstBayercamDevice, gst_bayercam_device, GST, BAYERCAM_DEVICE, GstDevice)
#define GST_TYPE_BAYERCAM_DEVICE_PROVIDER (gst_bayercam_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstBayercamDeviceProvider, gst_bayercam_device_provider, GST, BAYERCAM_DEVICE_PROVIDER,
                     GstDeviceProvider)
G_END_DECLS

struct _GstBayercamDevice {
    GstDevice parent;
};
struct _GstBayercamDeviceProvider {
    GstDeviceProvider parent;
};

G_DEFINE_TYPE(GstBayercamDevice, gst_bayercam_device, GST_TYPE_DEVICE)
G_DEFINE_TYPE(GstBayercamDeviceProvider, gst_bayercam_device_provider, GST_TYPE_DEVICE_PROVIDER)

static GstElement* gst_bayercam_device_create_element(GstDevice*, const gchar* name)
{
    // No property is set: the device property stays empty, which selects the simulated camera, the
    // one device that probe reports.
    return gst_element_factory_make("bayercamsrc", name);
}

static void gst_bayercam_device_init(GstBayercamDevice*) {}

static void gst_bayercam_device_class_init(GstBayercamDeviceClass* klass)
{
    GST_DEVICE_CLASS(klass)->create_element = gst_bayercam_device_create_element;
}

// The simulated camera, which is always there.
static GList* gst_bayercam_device_provider_probe(GstDeviceProvider*)
{
    GstCaps* caps = PinCaps();
    GstStructure* properties = gst_structure_new("bayercam-properties", "device.api", G_TYPE_STRING, "bayercam",
                                                 "device.path", G_TYPE_STRING, "simulated", nullptr);
    // The new device holds its own caps and properties, so both are released right after.
    GstDevice* device =
        GST_DEVICE(g_object_new(GST_TYPE_BAYERCAM_DEVICE, "display-name", "Bayer camera (simulated)", "caps", caps,
                                "device-class", "Video/Source", "properties", properties, nullptr));
    gst_caps_unref(caps);
    gst_structure_free(properties);
    // A new device has a floating reference; sinking it gives the list a real one, which passes to
    // the caller with the list.
    return g_list_append(nullptr, gst_object_ref_sink(device));
}

static void gst_bayercam_device_provider_init(GstBayercamDeviceProvider*) {}

static void gst_bayercam_device_provider_class_init(GstBayercamDeviceProviderClass* klass)
{
    GST_DEVICE_PROVIDER_CLASS(klass)->probe = gst_bayercam_device_provider_probe;
    gst_device_provider_class_set_static_metadata(GST_DEVICE_PROVIDER_CLASS(klass), "Bayer camera device provider",
                                                  "Source/Video", "Lists the USB Bayer camera", "bayercam");
}

static gboolean plugin_init(GstPlugin* plugin)
{
    // Has to come before the registrations, so that the category exists when the first element
    // logs.
    GST_DEBUG_CATEGORY_INIT(bayercam_debug, "bayercamsrc", 0, "the USB Bayer camera");
    // Rank NONE keeps automatic selection from picking the element, so it is used only when named
    // or through its device. If it cannot be registered, the provider is not tried and the plugin
    // fails to load.
    return gst_element_register(plugin, "bayercamsrc", GST_RANK_NONE, GST_TYPE_BAYERCAM_SRC) &&
           gst_device_provider_register(plugin, "bayercamdeviceprovider", GST_RANK_SECONDARY,
                                        GST_TYPE_BAYERCAM_DEVICE_PROVIDER);
}

// GST_PLUGIN_DEFINE expects this macro and does not compile without it.
#define PACKAGE "bayercam"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, bayercam, "the USB Bayer camera through its driver",
                  plugin_init, BAYERCAM_VERSION, "unknown", "bayercam", "bayercam")
