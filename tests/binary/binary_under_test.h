// The one bayercam.sys of a program that runs the binary (binary_tests, the
// corpus replays through it), loaded and made the driver under test
// (tests/support/driver_under_test.h) by SelectBinaryUnderTest before the
// first test or input.
#pragma once

#include "loader/binary_driver.h"

// Loads the image (the first time) and selects it: its entry, its frame work
// item, its writable sections as the driver's statics. Ends the program when
// the image does not load: nothing the program runs would test the binary.
void SelectBinaryUnderTest();
const loader::BinaryDriver& BinaryUnderTest();
