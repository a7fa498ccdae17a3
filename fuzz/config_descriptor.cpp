// The descriptors the camera returns: a device whose answers to the device
// and configuration descriptor requests are the input's bytes, brought up
// through SRB_INITIALIZE_DEVICE (AdapterInitialize), optionally with an
// allocation failure injected; when it comes up, the pipes it took are used
// (a camera exchange, a command, a streaming start and stop) and it is torn
// down again.
//
// Input: U8 flags, U8 failing allocation, the device descriptor answer, then
// up to four configuration descriptor answers; an answer is a U16 length and
// that many bytes, and length 0 stalls the request.
//   flags bit 0: the first configuration answer serves every request (a
//                consistent device); otherwise the n-th request gets the
//                n-th answer, and the last one any after it
//   flags bit 1: use the camera after it came up
//   failing allocation: 0 none; n the n-th pool allocation from the start
// The bus asks the device for its configuration again when the driver
// selects it, so an inconsistent device can change its story then too.
#include <mutex>

#include "driver/adapter/stream_descriptors.h"
#include "fuzz/fuzz_rig.h"

namespace {

using fuzzrig::Fail;

constexpr size_t kMaxConfigAnswers = 4;

// Every IN transfer is answered at once with a 64-byte status block, except
// while a streaming run is under way (its reads then stay pending until the
// stop aborts them).
class DescriptorDevice : public standin::UsbDeviceModel {
public:
    std::vector<uint8_t> Descriptor(uint8_t type, uint8_t index) override
    {
        std::lock_guard lock(mutex_);
        if (index != 0) {
            return {};
        }
        if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
            return device;
        }
        if (type != USB_CONFIGURATION_DESCRIPTOR_TYPE || configs.empty()) {
            return {};
        }
        const size_t n = consistent ? 0 : std::min(configRequests_, configs.size() - 1);
        ++configRequests_;
        return configs[n];
    }
    USBD_STATUS BulkOut(uint8_t, const uint8_t*, uint32_t) override { return USBD_STATUS_SUCCESS; }
    void InTransferQueued(uint8_t endpointAddress) override
    {
        if (answerIn && bus != nullptr) {
            const uint8_t status[64] = {};
            bus->CompleteIn(endpointAddress, status, sizeof status);
        }
    }

    std::vector<uint8_t> device;
    std::vector<std::vector<uint8_t>> configs;
    bool consistent = false;
    bool answerIn = true;
    standin::UsbBus* bus = nullptr;

private:
    std::mutex mutex_;
    size_t configRequests_ = 0;
};

std::vector<uint8_t> Answer(fuzzrig::Reader& in)
{
    return in.Bytes(in.U16());
}

void UseCamera(standin::Device& device, DescriptorDevice& model)
{
    // Camera data (a command, then a status read), a plain setting.
    uint8_t cameraData[16] = {};
    device.GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 18, cameraData, sizeof cameraData);
    ULONG exposal = 500;
    device.SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 7, &exposal, sizeof exposal);
    ULONG word = 0;
    device.GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 34, &word, sizeof word);

    const KS_DATAFORMAT_VIDEOINFOHEADER format = fuzzrig::VideoFormat(640, 480);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::unique_ptr<standin::Stream> stream = device.OpenStream(0, &format.DataFormat, &status);
    if (stream == nullptr) {
        Fail("a camera that came up refused an offered format (status " + std::to_string(status) + ")");
    }
    model.answerIn = false;
    stream->SetState(KSSTATE_PAUSE);
    stream->SetState(KSSTATE_STOP);
    model.answerIn = true;
    stream->Close();
}

fuzzrig::Seeds MakeSeeds()
{
    using fuzzrig::Writer;
    fuzzrig::Seeds seeds;
    auto answer = [](Writer& w, const std::vector<uint8_t>& bytes) {
        w.U16(uint16_t(bytes.size())).Bytes(bytes.data(), bytes.size());
    };
    const std::vector<uint8_t> device = fuzzrig::DeviceDescriptorBytes();
    for (int endpoints : {3, 2}) {
        Writer w;
        w.U8(1 | 2).U8(0);
        answer(w, device);
        answer(w, fuzzrig::ConfigurationDescriptorBytes(endpoints));
        seeds.emplace_back("camera_" + std::to_string(endpoints) + "_endpoints", w.Take());
    }
    {
        // Extra descriptors before the interface, a second interface and an
        // alternate setting after it.
        std::vector<uint8_t> config = fuzzrig::ConfigurationDescriptorBytes(3);
        config.insert(config.begin() + 9, {5, 0x24, 1, 2, 3});
        config.insert(config.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 1, 1, 0xFF, 0, 0, 0});
        config.insert(config.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x84, USB_ENDPOINT_TYPE_BULK, 0, 2, 0});
        config.insert(config.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 1, 0, 0, 0xFF, 0, 0, 0});
        config[2] = uint8_t(config.size());
        config[3] = uint8_t(config.size() >> 8);
        Writer w;
        w.U8(1 | 2).U8(0);
        answer(w, device);
        answer(w, config);
        seeds.emplace_back("extra_descriptors", w.Take());
    }
    {
        // A device that changes its story: short first answer, then a
        // total length beyond what it sends, then one endpoint too many.
        const std::vector<uint8_t> honest = fuzzrig::ConfigurationDescriptorBytes(3);
        std::vector<uint8_t> liar = honest;
        liar[2] = 0xFF;
        std::vector<uint8_t> more = fuzzrig::ConfigurationDescriptorBytes(3);
        more[9 + 4] = 4;
        Writer w;
        w.U8(2).U8(0);
        answer(w, device);
        answer(w, std::vector<uint8_t>(honest.begin(), honest.begin() + 4));
        answer(w, liar);
        answer(w, more);
        seeds.emplace_back("inconsistent_device", w.Take());
    }
    {
        Writer w;
        w.U8(1).U8(14);
        answer(w, device);
        answer(w, fuzzrig::ConfigurationDescriptorBytes(3));
        seeds.emplace_back("allocation_failure", w.Take());
    }
    {
        Writer w;
        w.U8(1).U8(0);
        answer(w, {});
        answer(w, {9, 2, 9, 0, 0, 1, 0, 0x80, 50});
        seeds.emplace_back("no_interface", w.Take());
    }
    return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzrig::WriteSeedsIfAsked(MakeSeeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzrig::Reader in(data, size);
    const uint8_t flags = in.U8();
    const uint8_t failAt = in.U8();

    // One driver load for every input; each input's camera comes and goes.
    static const bool loaded = (fuzzrig::FreshStandIn(), true);
    (void)loaded;
    DescriptorDevice model;
    model.consistent = (flags & 1) != 0;
    model.device = Answer(in);
    for (size_t n = 0; n < kMaxConfigAnswers && in.Left() > 0; ++n) {
        model.configs.push_back(Answer(in));
    }
    {
        standin::UsbBusOptions options;
        options.inlineCompletion = true;
        standin::UsbBus bus(model, options);
        model.bus = &bus;
        if (failAt != 0) {
            standin::FailAllocationNumber(failAt);
        }
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::unique_ptr<standin::Device> device = standin::Device::Create(bus.PhysicalDeviceObject(), &status);
        standin::StopFailingAllocations();
        if (device != nullptr && (flags & 2) != 0) {
            UseCamera(*device, model);
        }
        device.reset();
        model.bus = nullptr;
    }
    fuzzrig::CheckClean();
    fuzzrig::StartNextRun();
    return 0;
}
