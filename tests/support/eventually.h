// Waiting on another thread (the driver's reader, the camera's) without a
// fixed sleep.
#pragma once

#include <chrono>
#include <functional>

namespace support {

// Polls, in real time and for at most `limit`, until done() holds; false when
// it never did. For what a test must wait for on another thread, never a
// statement about how long anything takes.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace support
