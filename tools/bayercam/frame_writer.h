// Writes delivered frames on worker threads, so the capture loop hands its
// buffers back to the driver at once and encoding never costs a frame. The
// first failed write ends the writing: frames still queued are dropped and
// no new ones are taken, since the next write would most likely fail the
// same way (a full disk).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/bayercam/image_files.h"

namespace tools {

class FrameWriter {
public:
    // workers threads; at most maxQueued frames wait (then Write blocks).
    FrameWriter(Encoding encoding, uint32_t width, uint32_t height, unsigned workers, size_t maxQueued);
    // Finishes every queued frame.
    ~FrameWriter();
    // Queues the frame; false (and nothing queued) once a write has failed.
    bool Write(std::string path, std::vector<uint8_t> frame);
    // Waits for the queue to empty; returns the first error, or "".
    std::string Finish();
    // The files written so far, in the order they were given to Write.
    std::vector<std::string> Written();
    // Whether the writing ended because the reader of standard output closed it.
    bool OutputClosedByReader();

private:
    void Work();
    struct Job {
        uint64_t sequence;
        std::string path;
        std::vector<uint8_t> frame;
    };
    const Encoding encoding_;
    const uint32_t width_, height_;
    const size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    size_t busy_ = 0;
    bool quit_ = false;
    std::string error_;
    bool standardOutputClosed_ = false;
    uint64_t nextSequence_ = 0;
    std::map<uint64_t, std::string> written_;  // by sequence
    std::vector<std::thread> threads_;
};

}  // namespace tools
