#include "tools/bayercam/frame_writer.h"

#include <stdexcept>

namespace tools {

FrameWriter::FrameWriter(Encoding encoding, uint32_t width, uint32_t height, unsigned workers, size_t maxQueued)
    : encoding_(encoding), width_(width), height_(height), maxQueued_(maxQueued) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

FrameWriter::~FrameWriter() {
    Finish();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void FrameWriter::Write(std::string path, std::vector<uint8_t> frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.size() < maxQueued_; });
    jobs_.push_back({std::move(path), std::move(frame)});
    changed_.notify_all();
}

std::string FrameWriter::Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && busy_ == 0; });
    return error_;
}

void FrameWriter::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
        changed_.notify_all();
        lock.unlock();
        std::string failure;
        try {
            WriteFrame(job.path, encoding_, job.frame, width_, height_);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        lock.lock();
        --busy_;
        if (!failure.empty() && error_.empty()) error_ = failure;
        changed_.notify_all();
    }
}

}  // namespace tools
