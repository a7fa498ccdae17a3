/*
 * Translates fault kinds between their text names, enum values and USBD statuses, and checks their
 * values. ParseFault splits the text, finds the kind by its position in the name table and passes
 * the result through CheckFault, which the camera also applies to faults handed to it directly.
 */
#include "sim/faults.h"

#include <cstdlib>
#include <stdexcept>

namespace sim {

namespace {
// The order must match FaultKind, because FaultName indexes this table by enum value and
// ParseFault turns an index back into a kind.
constexpr const char* kNames[kFaultKinds] = {"invalid-parameter", "babble", "xact",        "other", "short",
                                             "wrong-length",      "lost",   "unplug-after"};

std::string KnownKinds()
{
    std::string list;
    for (const char* name : kNames) list += std::string(list.empty() ? "" : ", ") + name;
    return list;
}
}  // namespace

const char* FaultName(FaultKind kind)
{
    return kNames[static_cast<int>(kind)];
}

USBD_STATUS FaultStatus(FaultKind kind)
{
    switch (kind) {
    case FaultKind::InvalidParameter:
        return USBD_STATUS_INVALID_PARAMETER;
    case FaultKind::Babble:
        return USBD_STATUS_BABBLE_DETECTED;
    case FaultKind::Xact:
        return USBD_STATUS_XACT_ERROR;
    case FaultKind::Other:
        return USBD_STATUS_CRC;
    // Lost and unplug-after also end up here, though they complete no transfer with a status.
    default:
        return USBD_STATUS_SUCCESS;
    }
}

void CheckFault(const Fault& fault)
{
    const std::string name = FaultName(fault.kind);
    // Both ranges are negated so that NaN is refused as well.
    if (fault.kind == FaultKind::UnplugAfter) {
        // The bound keeps the deadline well inside the clock's 64-bit range.
        if (!(fault.value >= 0 && fault.value <= 1e6))
            throw std::invalid_argument("fault " + name + ": seconds must be a number from 0 to 1000000");
    } else if (!(fault.value >= 0 && fault.value <= 1)) {
        throw std::invalid_argument("fault " + name + ": rate must be a fraction from 0 to 1");
    }
}

Fault ParseFault(const std::string& text)
{
    const size_t at = text.find('@');
    if (at == std::string::npos)
        throw std::invalid_argument("fault '" + text + "': expected KIND@VALUE, KIND one of " + KnownKinds());
    const std::string kind = text.substr(0, at), value = text.substr(at + 1);
    Fault fault;
    int index = 0;
    while (index < kFaultKinds && kind != kNames[index]) ++index;
    if (index == kFaultKinds)
        throw std::invalid_argument("fault '" + text + "': unknown kind '" + kind + "', expected one of " +
                                    KnownKinds());
    fault.kind = static_cast<FaultKind>(index);
    char* end = nullptr;
    fault.value = std::strtod(value.c_str(), &end);
    // The whole value must be consumed: "0.5x" stops at the x and is refused. Text such as "nan"
    // does parse and is left for CheckFault to reject.
    if (value.empty() || end != value.c_str() + value.size())
        throw std::invalid_argument("fault '" + text + "': '" + value + "' is not a number");
    CheckFault(fault);
    return fault;
}

}  // namespace sim
