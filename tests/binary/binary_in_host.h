// The host's capture graph (host::StartPlatform) brings up the binary under
// test from before the first test of binary_tests; a test that points the
// host at the linked driver points it back with this.
#pragma once

void UseBinaryInHost();
