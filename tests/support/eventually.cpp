/*
 * Polls a condition about once a millisecond against a deadline on the steady clock, which
 * wall-clock changes do not affect.
 */
#include "tests/support/eventually.h"

#include <thread>

namespace support {

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Checked only after done() has failed, so even a zero limit tests the condition once.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace support
