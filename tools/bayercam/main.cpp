// bayercam: the command line tool. Every subcommand that uses a camera brings
// the real driver up through its entry point on the stand-in platform, against
// the simulated camera or, with --device usb, a real one through libusb,
// exactly as a capture application would.
//
// Exit codes: 0 success, 1 failure at run time, 2 bad usage, 3 the driver
// broke a rule of the platform (whatever else happened).

#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/bayercam/commands.h"
#include "tools/bayercam/embedded_camera.h"

namespace {

// Printed as typed at the head of the --help footer, so the line breaks and columns here are what
// the user sees. Commands and option names in it have to follow those registered in main.
const char* const kExamples = R"(Examples:
  bayercam capture --count 20 -o pics                 20 frames as pics/frame-NNNNNN.png
  bayercam capture --format 640x480 -o 'f-###.bmp'    BMP files f-001.bmp, f-002.bmp, ...
  bayercam capture --set Gamma=24,VideoModel=2        settings applied once the pin runs
  bayercam capture --count 0 -o - --top-down | ffplay -f rawvideo -pixel_format bgr24 -video_size 1280x1024 -
                                                      frames on standard output until stopped
  bayercam set Contrast=20 && bayercam get Contrast   store a setting, read it back
  bayercam calibrate flat-field && bayercam set LightAVG=1
  bayercam simulate-raw -o in.raw && bayercam process in.raw --size 1280x1024 -o out.png
  bayercam serve                                      the live picture and every setting at http://127.0.0.1:8080/
  bayercam devices && bayercam capture --device usb   a real camera (see docs/linux-camera.md)
)";

}  // namespace

// Registers the options, each bound to a field or a local variable, parses, checks what the parser
// cannot, and runs the chosen command. The bound variables must stay alive and in place until the
// parse is over, because the parser writes through references to them.
int main(int argc, char** argv)
{
    using namespace tools;
    // A file size limit then fails the write (EFBIG) with its reason instead
    // of killing the tool half way through.
    std::signal(SIGXFSZ, SIG_IGN);
    CLI::App app{
        "bayercam: capture from the USB Bayer camera through its driver (the simulated camera, or a real "
        "one with --device usb)"};
    // Exactly one subcommand, which is why one of the tests on the parsed subcommands below holds.
    app.require_subcommand(1);
    app.fallthrough();  // global options after the subcommand too
    app.set_version_flag("--version", "bayercam " BAYERCAM_VERSION);
    GlobalOptions global;
    // Set before the option is added: capture_default_str takes the value for the help at that
    // moment, and it stays when --state is not given.
    global.statePath = host::DefaultStatePath();
    app.add_option("--state", global.statePath, "state folder: registry store, calibration files, lock")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("-v,--verbose", global.verbose, "more output");
    app.add_flag("--wait", global.wait, "when another process uses the camera, wait for it instead of failing");
    // Stays empty without --device, and empty means the simulated camera. TakeLast lets a repeated
    // option override the earlier one instead of ending in a usage error.
    std::string device;
    app.add_option("--device", device,
                   "a real camera: usb (the first with the camera's endpoints), usb:VID:PID or usb:BUS-ADDR; "
                   "default: the simulated camera")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    bayercam::CameraChoice choice;
    // The commands that take camera options share one choice. That cannot mix them up, since a run
    // has one subcommand; the result is copied to each command after parsing.
    auto addCameraOptions = [&choice](CLI::App* sub) {
        sub->add_option("--scene", choice.scene, "chart, flat, dark, or a PNG/PPM file")->capture_default_str();
        sub->add_option("--camera", choice.cameraOptions, "simulated camera: KEY=VALUE (listed below)");
    };

    CaptureCommand capture;
    CLI::App* cap = app.add_subcommand("capture", "stream frames and write each delivered frame");
    cap->add_option("--format", capture.format, "frame size WxH")->capture_default_str();
    // Kept as text, like --frame and --port, and turned into a number by ParseWholeOption after
    // the parse.
    std::string count = "10";
    cap->add_option("-c,--count", count, "frames to capture, 1 to 100000000; 0: until stopped")->capture_default_str();
    cap->add_option("-o,--output", capture.output,
                    "folder, a file pattern whose # run is replaced by the camera's frame number, or - for standard "
                    "output (whole rgb or bayer frames one after another)")
        ->capture_default_str();
    // IsMember refuses any other word while parsing, which ends in exit code 2 before a command
    // runs. It also takes raw, the extension the help gives for bayer files.
    cap->add_option("--encoding", capture.encoding,
                    "png, bmp, rgb (the capture buffer itself, .rgb) or bayer (the raw sensor frame the driver "
                    "processed, .raw, for process); default: the pattern's extension, else png")
        ->check(CLI::IsMember({"png", "bmp", "rgb", "bayer", "raw"}));
    // The delimiter splits one argument and repeated options append: --set Gamma=24,VideoModel=2
    // gives two entries in the order typed.
    cap->add_option("--set", capture.settings, "NAME=VALUE[,...], applied once the pin runs (repeatable)")
        ->delimiter(',');
    cap->add_option("--stats-json", capture.statsJson, "write delivery statistics as JSON");
    cap->add_flag("--top-down", capture.topDown, "rgb: rows top first (players need no flip)");
    addCameraOptions(cap);

    CLI::App* formats = app.add_subcommand("formats", "list the pin's formats");
    CLI::App* controls = app.add_subcommand("controls", "list the 38 settings: kind, range, default, value");

    std::vector<std::string> getNames;
    CLI::App* get = app.add_subcommand("get", "read settings: NAME[,NAME...]");
    // A list with a delimiter takes both forms: get A,B and get A B give the same two names.
    // required() refuses an empty list.
    get->add_option("names", getNames, "setting names")->required()->delimiter(',');

    std::vector<std::string> setAssignments;
    CLI::App* set = app.add_subcommand("set", "write settings and store them: NAME=VALUE[,...]");
    set->add_option("assignments", setAssignments, "NAME=VALUE")->required()->delimiter(',');

    std::vector<std::string> resetNames;
    CLI::App* reset = app.add_subcommand("reset", "store the defaults of the named settings, or of every stored one");
    // Not required, unlike the lists of get and set: an empty one is the request to reset every
    // stored setting.
    reset->add_option("names", resetNames, "setting names")->delimiter(',');

    CalibrateCommand calibrate;
    CLI::App* cal = app.add_subcommand("calibrate", "run a calibration against the camera");
    cal->add_option("kind", calibrate.kind, "flat-field, bad-pixels, white-balance or shading")
        ->required()
        ->check(CLI::IsMember({"flat-field", "bad-pixels", "white-balance", "shading"}));
    cal->add_option("--format", calibrate.format, "frame size WxH")->capture_default_str();
    addCameraOptions(cal);

    ProcessCommand process;
    // Works on files, so it gets no camera options and is refused below together with --device.
    CLI::App* proc = app.add_subcommand("process", "run the driver's frame pipeline on raw Bayer files");
    proc->add_option("inputs", process.inputs, "raw 8-bit RGGB files of W x H bytes")->required();
    proc->add_option("--size", process.size, "frame size WxH")->required();
    proc->add_option("--set", process.settings, "NAME=VALUE[,...], applied in order (repeatable)")->delimiter(',');
    proc->add_option("--gain-map", process.gainMap, "flat-field gain map (.dat) to use");
    proc->add_option("--bad-pixels", process.badPixels, "bad-pixel list (.bpt) to use");
    proc->add_option("--calibrations", process.calibrations,
                     "folder that keeps the calibration files a request (FlatFieldRequest, BadPixelRequest) makes");
    proc->add_option("-o,--output", process.output,
                     "OUT.bmp or OUT.png for one input; otherwise a folder that receives NAME.png per input")
        ->required();

    SimulateRawCommand simulate;
    CLI::App* simraw = app.add_subcommand("simulate-raw", "write a raw frame as the simulated camera renders it");
    simraw->add_option("--format", simulate.format, "frame size WxH, one the pin offers")->capture_default_str();
    std::string frame = "0";
    simraw->add_option("--frame", frame, "frame number (noise differs per frame)")->capture_default_str();
    simraw->add_option("-o,--output", simulate.output, "output file")->required();
    addCameraOptions(simraw);

    ServeCommand serve;
    CLI::App* srv =
        app.add_subcommand("serve", "keep the pin running behind a page: live picture, settings, calibrations");
    std::string port = "8080";
    srv->add_option("--port", port, "TCP port (0: any free one)")->capture_default_str();
    srv->add_option("--bind", serve.bind, "address to listen on")->capture_default_str();
    srv->add_option("--format", serve.format, "frame size WxH to start with")->capture_default_str();
    addCameraOptions(srv);

    CLI::App* devices = app.add_subcommand("devices", "list the attached USB devices: bus, address, IDs, endpoints");

    // Put together at run time because CameraOptionsHelp supplies the list of keys.
    // std::string(kExamples) makes the first + a string concatenation; two character pointers
    // cannot be added.
    app.footer(
        std::string(kExamples) + "\nCamera options (--camera KEY=VALUE, capture, calibrate, serve, simulate-raw):\n  " +
        bayercam::CameraOptionsHelp() +
        "\n\nA real camera: --device usb[:VID:PID|:BUS-ADDR] with capture, calibrate, serve, formats, controls, "
        "get, set and reset; bayercam devices lists what is attached.\n\nExit codes: 0 success, 1 failure, 2 bad "
        "usage, 3 the driver broke a rule of the platform (its findings on stderr; whatever else happened), 130 or "
        "143 after SIGINT or SIGTERM.");

    try {
        // Also throws for --help and --version, which are no errors: app.exit prints their text
        // and returns 0.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A first word that is no subcommand gets a message of its own that names it. So bayercam
        // foo ends here, while the argument of bayercam --foo begins with a dash and goes on to
        // app.exit.
        if (app.get_subcommands().empty() && app.remaining_size() > 0 && app.remaining()[0][0] != '-') {
            std::cerr << "bayercam: unknown subcommand '" << app.remaining()[0] << "' (bayercam --help lists them)\n";
            return 2;
        }
        int code = app.exit(e);
        // The parser's own codes, such as 106 for a missing required option, all become 2, the one
        // code for bad usage.
        return code == 0 ? 0 : 2;
    }

    int status = 2;
    try {
        if (!device.empty()) {
            // A subcommand converts to true once it was parsed. For these three a device name has
            // no meaning, so it is refused rather than ignored.
            if (*proc || *simraw || *devices)
                throw UsageError("--device applies to the commands that use a camera, not to " +
                                 app.get_subcommands().front()->get_name());
            // The scene is compared by value, so --scene chart beside --device passes and any
            // other scene is refused.
            if (choice.scene != "chart" || !choice.cameraOptions.empty())
                throw UsageError("--scene and --camera set up the simulated camera: leave them out with --device");
            bayercam::CheckDeviceName(device);
            // Has to come before the copies below, or the commands would get a choice without the
            // device.
            choice.device = device;
        }
        // Numbers are ours to judge: the parser's messages name its conversions.
        capture.count = ParseWholeOption("--count", count, 0, 100000000);
        // The numbers are parsed whichever command runs; those not given hold 10, 0 and 8080,
        // which lie within their ranges.
        simulate.frame = uint32_t(ParseWholeOption("--frame", frame, 0, UINT32_MAX));
        // The bounds match the target types, so the casts lose nothing; an unchecked port 70000
        // would wrap to 4464.
        serve.port = uint16_t(ParseWholeOption("--port", port, 0, 65535));
        capture.camera = choice;
        calibrate.camera = choice;
        simulate.camera = choice;
        serve.camera = choice;
        // The command's result becomes the exit code unless the driver checks at the end fail,
        // which overrides success and failure alike.
        if (*cap) status = RunCapture(global, capture);
        if (*formats) status = RunFormats(global, choice);
        if (*controls) status = RunControls(global, choice);
        if (*get) status = RunGet(global, choice, getNames);
        if (*set) status = RunSet(global, choice, setAssignments);
        if (*reset) status = RunReset(global, choice, resetNames);
        if (*cal) status = RunCalibrate(global, calibrate);
        if (*proc) status = RunProcess(global, process);
        if (*simraw) status = RunSimulateRaw(global, simulate);
        if (*srv) status = RunServe(global, serve);
        if (*devices) status = RunDevices();
    } catch (const UsageError& e) {
        std::cerr << "bayercam: " << e.what() << "\n";
        status = 2;
    } catch (const std::exception& e) {
        std::cerr << "bayercam: " << e.what() << "\n";
        status = 1;
    }
    // Like a test's teardown: nothing of the driver may outlive its cameras.
    return bayercam::DriverChecksPassed() ? status : kDriverFaultExit;
}
