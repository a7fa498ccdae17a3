/*
 * Checks the text form of simulated USB faults, KIND@VALUE. ParseFault must yield the kind and the
 * number, and from the kind FaultStatus and FaultName give a status and the name back. Two tables
 * drive the tests: accepted texts with their expected results, and refused texts with a fragment
 * of the exception message.
 */
#include "sim/faults.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sim {
namespace {

TEST(ParseFault, AcceptsEachKindWithItsValue)
{
    struct Case {
        const char* text;
        FaultKind kind;
        double value;
        USBD_STATUS status;
    };
    // A fraction may be exactly 0 or 1, while unplug-after counts seconds and may exceed 1, as 2.5
    // and 30 do.
    const Case cases[] = {
        {"invalid-parameter@0.5", FaultKind::InvalidParameter, 0.5, USBD_STATUS_INVALID_PARAMETER},
        {"babble@0.01", FaultKind::Babble, 0.01, USBD_STATUS_BABBLE_DETECTED},
        {"xact@1", FaultKind::Xact, 1.0, USBD_STATUS_XACT_ERROR},
        {"other@0", FaultKind::Other, 0.0, USBD_STATUS_CRC},
        {"short@0.25", FaultKind::Short, 0.25, USBD_STATUS_SUCCESS},
        {"wrong-length@1e-3", FaultKind::WrongLength, 0.001, USBD_STATUS_SUCCESS},
        {"lost@0.1", FaultKind::Lost, 0.1, USBD_STATUS_SUCCESS},
        {"unplug-after@2.5", FaultKind::UnplugAfter, 2.5, USBD_STATUS_SUCCESS},
        {"unplug-after@30", FaultKind::UnplugAfter, 30.0, USBD_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        const Fault fault = ParseFault(c.text);
        EXPECT_EQ(fault.kind, c.kind) << c.text;
        EXPECT_DOUBLE_EQ(fault.value, c.value) << c.text;
        EXPECT_EQ(FaultStatus(fault.kind), c.status) << c.text;
        // The name is the text before '@': for "xact@1" find returns 4, which leaves "xact".
        EXPECT_EQ(std::string(FaultName(fault.kind)), std::string(c.text).substr(0, std::string(c.text).find('@')));
    }
}

TEST(ParseFault, RefusesMalformedTextWithAMessageThatSaysWhy)
{
    struct Case {
        const char* text;
        const char* says;
    };
    // NaN parses as a number but fails ordered comparisons, so a range check that only asks
    // whether value < 0 or value > 1 would let it through.
    const Case cases[] = {
        {"babble", "expected KIND@VALUE"},
        {"bubble@0.1", "unknown kind 'bubble'"},
        {"babble@", "is not a number"},
        {"babble@0.1x", "is not a number"},
        {"babble@1.5", "fraction from 0 to 1"},
        {"lost@-0.1", "fraction from 0 to 1"},
        {"short@nan", "fraction from 0 to 1"},
        {"unplug-after@-1", "seconds must be"},
        {"unplug-after@inf", "seconds must be"},
        {"unplug-after@2e6", "seconds must be"},
        {"@0.1", "unknown kind ''"},
    };
    for (const Case& c : cases) {
        try {
            ParseFault(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace sim
