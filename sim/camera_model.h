// The simulated camera: a USB device behind the stand-in bus. One interface
// with bulk endpoints command OUT (0x01), frame IN (0x82) and, optionally,
// status IN (0x83).
//
// Command endpoint: 48-byte blocks, little-endian, read by byte offset:
//   0 HeaderWord (must be 44), 2 Opcode, 16 Height, 20 Width, 24 OffsetX,
//   28 OffsetY, 32 Exposal, 36..38 Gain (red, green, blue sites), 39 Control,
//   40 RunState, 41 CameraParam1, 42 CameraParam2, 44 CameraParam3.
//   Opcode 14 applies the fields: RunState 14 starts the frame stream, 254
//   stops it, other values leave it as it is. Opcode 4 stores bytes 16..31 as
//   the camera data. Opcode 3 sets the status block to the camera data in
//   bytes 4..19; opcode 5 sets it to the CameraParam3 last applied, in bytes
//   4..7 (all other status bytes 0). Other opcodes are taken and ignored.
//   A block of another length, or with another HeaderWord, is refused with
//   USBD_STATUS_STALL_PID and changes nothing. A Width outside 1..1280 or a
//   Height outside 1..1024 leaves the frame size as it was (the rest of the
//   block applies).
// Status endpoint: every IN transfer is answered at once with the 64-byte
//   status block.
// Frame endpoint: while streaming, frame n is due at start + n x period on
//   the stand-in clock. A frame is Width x Height raw bytes (RawRenderer),
//   sent as floor(W x H / 524288) transfers of 524288 bytes and one final
//   transfer of the remainder, possibly 0 bytes, each tagged on the bus with
//   the frame number n. A transfer that finds no IN transfer pending on the
//   bus is lost (counted as starved). A camera that
//   falls behind sends the latest due frame and skips the older ones.
//
// Pacing: attached under the real clock, a streaming thread sends each frame
// at its deadline. Under the manual clock nothing is sent by itself: a test
// calls EmitFrame or EmitDueFrame from its own thread.
//
// At power-up the camera is stopped with the block defaults: 1280 x 1024 at
// offset (0, 0), Exposal 100, Gain 25, Control 1.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/usb_bus.h"
#include "sim/faults.h"
#include "sim/raw_renderer.h"
#include "sim/scene.h"

namespace sim {

constexpr uint8_t kCommandEndpoint = 0x01;
constexpr uint8_t kFrameEndpoint = 0x82;
constexpr uint8_t kStatusEndpoint = 0x83;
constexpr uint32_t kFrameTransferBytes = 524288;
constexpr uint8_t kRunStateStreaming = 14;
constexpr uint8_t kRunStateStopped = 254;

struct CameraOptions {
    int endpoints = 3;  // 2 leaves out the status endpoint
    double framesPerSecond = 40;
    uint64_t seed = 1;                   // noise and fault draws
    std::shared_ptr<const Scene> scene;  // null: the built-in chart
    SensorOptions sensor;
    std::vector<Fault> faults;  // at most one of each kind; a later one replaces an earlier
    // Every byte of frame n is FrameStamp(n) instead of the rendered scene,
    // so a test tells each frame from its neighbours after any per-site
    // processing, and sees a frame made of two by its two levels.
    bool stampFrames = false;
};

// The level of every byte of frame n of a camera with stampFrames: 16 to 248
// in steps of 8, repeating every 30 frames.
uint8_t FrameStamp(uint64_t frameNumber);

// The fields of the last applied settings block (opcode 14).
struct CameraSettings {
    FrameSettings frame;
    uint8_t runState = kRunStateStopped;  // 14 or 254: whether the camera streams
    uint8_t cameraParam1 = 1, cameraParam2 = 1;
    uint32_t cameraParam3 = 0;
};

struct CameraCounters {
    uint64_t commandsReceived = 0;  // blocks taken on the command endpoint, refused ones included
    uint64_t commandsApplied = 0;   // opcode 14
    uint64_t commandsRefused = 0;   // wrong length or HeaderWord
    uint64_t geometryRefused = 0;   // applied blocks whose frame size was out of range
    uint64_t statusReads = 0;
    uint64_t framesStarted = 0;     // frames whose sending began
    uint64_t framesSent = 0;        // frames whose every transfer reached a pending IN transfer intact
    uint64_t framesSkipped = 0;     // deadlines passed over because the camera fell behind
    uint64_t framesAbandoned = 0;   // frames cut off by a stop, a port reset or a detach
    uint64_t transfersSent = 0;     // transfers taken by a pending IN transfer (faulty ones included)
    uint64_t transfersStarved = 0;  // transfers lost: no IN transfer pending
    uint64_t portResets = 0;
    // CPU time the emitting thread spent rendering (or stamping) frames, so
    // that a measurement of the streaming engine can leave the camera out.
    uint64_t renderCpuNanoseconds = 0;
    std::array<uint64_t, kFaultKinds> faultsInjected{};  // by FaultKind
    bool unplugged = false;
    std::array<uint8_t, 48> lastCommand{};  // the last block not refused, as received (zeros before any)
};

class CameraModel : public standin::UsbDeviceModel {
public:
    // Throws std::invalid_argument for bad options (endpoints, frame rate,
    // fault values).
    explicit CameraModel(CameraOptions options = {});
    ~CameraModel() override;
    CameraModel(const CameraModel&) = delete;
    CameraModel& operator=(const CameraModel&) = delete;

    // The bus this camera sends on; the pacing follows the clock mode of
    // this moment. Call Detach (or destroy the camera) before the bus goes:
    // afterwards the camera calls nothing on it.
    void Attach(standin::UsbDeviceLink& bus);
    void Detach();

    // UsbDeviceModel. Contract with the bus: it calls these without holding
    // a lock that its CompleteIn takes (BulkOut with RunState 254,
    // PortReset and Detach wait for a frame being sent to stop, which takes
    // at most one more CompleteIn).
    std::vector<uint8_t> Descriptor(uint8_t type, uint8_t index) override;
    USBD_STATUS BulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length) override;
    void InTransferQueued(uint8_t endpointAddress) override;
    // Abandons the frame being sent: the next frame starts with its first transfer.
    void PortReset() override;

    // Manual pacing (refused, returning false, while the streaming thread
    // paces the camera; one caller at a time). Both first unplug the camera
    // if an unplug-after fault is due.
    // EmitFrame sends the next frame now, whatever the clock says; false when
    // not streaming or not attached.
    bool EmitFrame();
    // EmitDueFrame sends the latest frame whose deadline has passed, if it
    // has not been sent (the step the streaming thread takes at each deadline).
    bool EmitDueFrame();

    // Renders (or stamps) frame frameNumber with the current settings and
    // scene, without sending it.
    std::vector<uint8_t> RenderFrame(uint64_t frameNumber) const;
    // Shows this scene from the next frame begun on; a frame being sent keeps
    // the scene it began with. Safe while the camera streams; the scene is
    // folded into a new renderer before the camera's lock is taken.
    void SetScene(const Scene& scene);
    // Number of the frame EmitFrame sends next (frames count from 0 at each start).
    uint64_t NextFrameNumber() const;
    int64_t FramePeriod() const { return period_; }  // 100 ns units

    // Adds the fault, replacing one of the same kind; a rate of 0 turns it off.
    void SetFault(const Fault& fault);
    void ClearFaults();

    CameraSettings Settings() const;
    CameraCounters Counters() const;
    std::array<uint8_t, 16> CameraData() const;
    std::array<uint8_t, 64> StatusBlock() const;
    std::shared_ptr<const RawRenderer> Renderer() const;  // of the current scene

    // Lengths of the transfers that carry one width x height frame.
    static std::vector<uint32_t> TransferPattern(uint32_t width, uint32_t height);

private:
    struct TransferPlan {
        uint32_t length;     // bytes to send
        USBD_STATUS status;  // USBD status to complete with
        bool send;           // false: the transfer is lost
        int fault;           // FaultKind applied, or -1
    };
    // What one frame is sent with, fixed when its sending begins.
    struct FrameJob {
        FrameSettings frame;
        std::shared_ptr<const RawRenderer> renderer;  // the scene it began with
        uint64_t frameNumber = 0;
        uint64_t generation = 0;
        standin::UsbDeviceLink* bus = nullptr;
    };

    // The private members marked "locked" expect mutex_ held.
    void ApplySettingsBlock(const uint8_t* block, std::unique_lock<std::mutex>& lock);  // locked
    void StopSending(std::unique_lock<std::mutex>& lock);                               // locked
    bool UnplugPending() const;                                                         // locked
    bool MayEmit() const;                                                               // locked
    FrameJob BeginFrame(uint64_t frameNumber);                                          // locked
    TransferPlan PlanTransfer(uint32_t length, bool final);                             // locked
    double NextUniform();                                                               // locked
    bool UnplugIfDue();
    void Produce(const RawRenderer& renderer, const FrameSettings& frame, uint64_t frameNumber, uint8_t* out) const;
    void SendFrame(const FrameJob& job);
    void StreamingThread();

    const CameraOptions options_;
    const int64_t period_;

    mutable std::mutex mutex_;
    // Everything below is guarded by mutex_, except frame_ (owned by the one
    // emitter: the streaming thread, or the manual caller).
    std::condition_variable wake_;  // streaming thread: start, stop, new fault, detach
    std::condition_variable idle_;  // a frame's sending ended
    standin::UsbDeviceLink* bus_ = nullptr;
    bool threadPaced_ = false;
    bool quit_ = false;
    std::thread thread_;
    std::shared_ptr<const RawRenderer> renderer_;
    CameraSettings settings_;
    std::array<uint8_t, 16> cameraData_{};
    std::array<uint8_t, 64> status_{};
    CameraCounters counters_;
    std::array<double, kFaultKinds> faultRates_{};  // by FaultKind, 0: off (UnplugAfter unused)
    bool unplugArmed_ = false;
    double unplugSeconds_ = 0;
    int64_t unplugAt_ = 0;  // valid once everStarted_
    bool everStarted_ = false;
    int64_t start_ = 0;  // time of frame 0 of this run
    uint64_t nextFrame_ = 0;
    uint64_t generation_ = 0;  // bumped by stop, port reset, detach: abandons the frame in progress
    bool emitting_ = false;
    uint64_t emittingGeneration_ = 0;  // the generation of the frame being sent
    std::thread::id emitter_;
    uint64_t faultRng_;
    std::vector<uint8_t> frame_;
};

// A camera on its own bus, attached; the destructor detaches the camera
// before the bus goes.
struct CameraOnBus {
    explicit CameraOnBus(CameraOptions cameraOptions = {}, standin::UsbBusOptions busOptions = {})
        : camera(std::move(cameraOptions)), bus(camera, busOptions)
    {
        camera.Attach(bus);
    }
    ~CameraOnBus() { camera.Detach(); }
    CameraModel camera;
    standin::UsbBus bus;
};

}  // namespace sim
