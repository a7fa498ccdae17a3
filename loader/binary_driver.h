// The Windows build's bayercam.sys, loaded into the test build of its
// architecture (the x86 image into the 32-bit build, the x64 image into the
// 64-bit one): its imports bound to the stand-in's services with the
// conventions the binary calls them by (x86: stdcall, fastcall, cdecl; x64:
// its one convention), so that the stand-in's stream class, bus and
// verifier drive the very bytes that ship. One image is loaded at a time.
#pragma once

#include <memory>
#include <string>

#include "loader/pe_image.h"
#include "platform/stream_class_host.h"

namespace loader {

class BinaryDriver {
public:
    // Null with *error set when the image cannot be loaded (an import the
    // stand-in does not provide is named), or when another is loaded.
    static std::unique_ptr<BinaryDriver> Load(const std::string& path, std::string* error);
    ~BinaryDriver();

    // For standin::LoadDriver.
    standin::DriverEntryRoutine Entry() const;
    const PeImage& Image() const { return *image_; }

private:
    explicit BinaryDriver(std::unique_ptr<PeImage> image) : image_(std::move(image)) {}
    std::unique_ptr<PeImage> image_;
};

// The address the binary's import of `name` from `dll` is bound to, or null.
void* ImportAddress(const std::string& dll, const std::string& name);

// What the verifier shows as the site of a call the binary made from this
// return address: "bayercam.sys:RVA Function".
std::source_location BinarySite(const void* returnAddress);

}  // namespace loader
