// Progress on standard error for long generator runs: items done, rate, time left.
// Silent when standard error is not a terminal (unless forced). Thread-safe add().
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace tablegen {

// Counts finished items in an atomic and keeps rewriting one status line on standard error.
// Workers report through add(), which throttles its printing; finish(), also run by the
// destructor, ends the line with the final count.
class Progress {
 public:
  Progress(std::string label, std::int64_t total, bool force = false)
      : label_(std::move(label)), total_(total), enabled_(force || isatty(STDERR_FILENO)),
        start_(std::chrono::steady_clock::now()), last_(start_) {}
  ~Progress() { finish(); }

  void add(std::int64_t k = 1) {
    const std::int64_t done = done_.fetch_add(k) + k;
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // A thread that finds another one printing skips its update instead of waiting; its items are
    // already counted.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // The 500 ms limit is waived once done reaches total_.
    if (now - last_ < std::chrono::milliseconds(500) && done < total_) return;
    last_ = now;
    print(done, now, false);
  }
  void finish() {
    // finished_ is tested and set outside the lock, so calls to finish() must not overlap.
    if (!enabled_ || finished_) return;
    finished_ = true;
    std::lock_guard lock(mu_);
    print(done_.load(), std::chrono::steady_clock::now(), true);
  }

 private:
  void print(std::int64_t done, std::chrono::steady_clock::time_point now, bool final) {
    const double secs = std::chrono::duration<double>(now - start_).count();
    const double rate = secs > 0 ? done / secs : 0.0;
    // 200 of 1000 items in 10 s give 20/s and 40 s left; a zero rate shows 0.
    const double left = rate > 0 ? (total_ - done) / rate : 0.0;
    std::fprintf(stderr, "\r%s: %lld/%lld done, %.3g/s, %.0f s elapsed, %.0f s left   %s",
                 label_.c_str(), static_cast<long long>(done), static_cast<long long>(total_),
                 rate, secs, left, final ? "\n" : "");
    std::fflush(stderr);
  }
  std::string label_;
  std::int64_t total_;
  bool enabled_;
  bool finished_ = false;
  std::atomic<std::int64_t> done_{0};
  std::mutex mu_;
  // start_ must stay declared before last_, which is initialised from it.
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace tablegen
