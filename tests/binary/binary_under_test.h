// The one bayercam.sys of a binary_tests run, loaded before the first test;
// every suite of the program that brings the driver up through the host
// (host::StartPlatform) brings up this one.
#pragma once

#include "loader/binary_driver.h"

const loader::BinaryDriver& BinaryUnderTest();
// Points the host at the binary (as before the first test).
void UseBinaryInHost();
// The binary's frame work item routine, found by its name.
PIO_WORKITEM_ROUTINE FrameWorkItemOf(const loader::BinaryDriver& binary);
