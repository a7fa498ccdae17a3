// Faults the simulated camera can inject into its frame stream, as the
// command line names them: "KIND@VALUE", e.g. "babble@0.01" (one frame
// transfer in a hundred fails with USBD_STATUS_BABBLE_DETECTED) or
// "unplug-after@2.5" (the camera leaves the bus 2.5 s after streaming first
// starts).
#pragma once

#include <cstdint>
#include <string>

#include "platform/usb.h"

namespace sim {

enum class FaultKind : uint8_t {
    InvalidParameter,  // the transfer completes with USBD_STATUS_INVALID_PARAMETER and no data
    Babble,            // ... USBD_STATUS_BABBLE_DETECTED
    Xact,              // ... USBD_STATUS_XACT_ERROR
    Other,             // ... USBD_STATUS_CRC
    Short,             // a full 512 KiB transfer ends early, at a random multiple of 512 bytes
    WrongLength,       // the final transfer of a frame is 512 bytes too short (too long when shorter than 1024)
    Lost,              // a transfer's data is never sent
    UnplugAfter,       // value: seconds (0 to 1000000) after streaming first starts
};
constexpr int kFaultKinds = 8;

// value: for the transfer faults the fraction (0..1) of the transfers they
// can apply to (Short: full ones; WrongLength: final ones; others: all); for
// UnplugAfter a number of seconds.
struct Fault {
    FaultKind kind = FaultKind::Lost;
    double value = 0;
};

const char* FaultName(FaultKind kind);  // "invalid-parameter", "babble", ..., "unplug-after"
// The USBD status a failing transfer completes with; USBD_STATUS_SUCCESS
// for the kinds that deliver data.
USBD_STATUS FaultStatus(FaultKind kind);
// Parses "KIND@VALUE". Throws std::invalid_argument with a message naming
// what is wrong and what is accepted.
Fault ParseFault(const std::string& text);
// Throws std::invalid_argument when the value is out of range for its kind.
void CheckFault(const Fault& fault);

}  // namespace sim
