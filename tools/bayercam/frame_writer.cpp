/*
 * Passes frames from a producer to worker threads through a bounded queue. One mutex guards all
 * the shared state, and one condition variable announces its changes to blocked producers, idle
 * workers and Finish, each of which waits for its own condition. Encoding and output run with the
 * mutex released, so several frames can be written at once.
 */
#include "tools/bayercam/frame_writer.h"

#include <stdexcept>

#include "tools/bayercam/output_files.h"

namespace tools {

FrameWriter::FrameWriter(Encoding encoding, uint32_t width, uint32_t height, unsigned workers, size_t maxQueued)
    : encoding_(encoding), width_(width), height_(height), maxQueued_(maxQueued)
{
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

FrameWriter::~FrameWriter()
{
    Finish();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool FrameWriter::Write(std::string path, std::vector<uint8_t> frame)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.size() < maxQueued_ || !error_.empty(); });
    if (!error_.empty()) return false;
    jobs_.push_back({nextSequence_++, std::move(path), std::move(frame)});
    changed_.notify_all();
    return true;
}

std::string FrameWriter::Finish()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && busy_ == 0; });
    return error_;
}

std::vector<std::string> FrameWriter::Written()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& [sequence, path] : written_) paths.push_back(path);
    return paths;
}

bool FrameWriter::OutputClosedByReader()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return standardOutputClosed_;
}

void FrameWriter::Work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        // Tests the queue and not quit_, so frames still queued at shutdown are written before the
        // thread ends.
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
        changed_.notify_all();
        lock.unlock();
        std::string failure;
        bool closed = false;
        try {
            WriteFrame(job.path, encoding_, job.frame, width_, height_);
        } catch (const StandardOutputClosed& e) {
            failure = e.what();
            closed = true;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        lock.lock();
        --busy_;
        if (failure.empty()) {
            // Workers can finish out of order; the sequence key puts frame 0 before frame 1 even
            // if 1 is done first.
            written_[job.sequence] = std::move(job.path);
        } else if (error_.empty()) {
            // Later failures are not recorded. Writes already under way on other workers still
            // finish and may be added to written_.
            error_ = failure;
            standardOutputClosed_ = closed;
            jobs_.clear();
        }
        changed_.notify_all();
    }
}

}  // namespace tools
