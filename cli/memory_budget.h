// The memory the jobs of a run hold at once, shared by the worker threads: a job waits until
// what it needs fits beside what the others hold (at once when none holds anything), so large
// pages are coded fewer at a time, and the run's peak stays near the budget whatever -j says.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace jb2cli {

class MemoryBudget {
  public:
    explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
    uint64_t limit() const { return limit_; }

    // Held bytes, given back when it ends.
    class Hold {
      public:
        Hold(MemoryBudget& budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { budget_.Give(bytes_); }

      private:
        MemoryBudget& budget_;
        uint64_t bytes_;
    };

    // Waits for `bytes` to fit (a limit of 0: no limit); the caller refuses first what is more
    // than the limit alone.
    [[nodiscard]] Hold Take(uint64_t bytes) {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return limit_ == 0 || held_ == 0 || held_ + bytes <= limit_; });
        held_ += bytes;
        return Hold(*this, bytes);
    }

  private:
    void Give(uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            held_ -= bytes;
        }
        freed_.notify_all();
    }

    uint64_t limit_;
    uint64_t held_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

}  // namespace jb2cli
