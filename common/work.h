// The worker pool: a few threads sharing the items of one run.
//
// Contract
// - run_workers(threads, worker) calls worker(slot) once for each slot 0 .. threads - 1: slot 0 on
//   the calling thread, the others on threads of their own (none is started when threads <= 1),
//   and returns when every worker has returned. Workers share their items through a counter of
//   the caller's (WorkCounter), so a thread that cannot be created (a process limit, a pids
//   cgroup) only leaves its share to the workers that run: results that do not depend on which
//   worker computes an item come out the same on any number of threads.
// - An exception leaving a worker is rethrown by run_workers once every worker has returned (that
//   of the lowest slot when several throw); the worker that threw takes no further items, the
//   others go on unless the caller stops the counter.
// - parallel_for(n, threads, body) runs body(k) for k = 0 .. n - 1, items handed out one at a time
//   in increasing k; after an exception no further item is started and the exception is rethrown.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace common {

// The items 0 .. n - 1 of one run, handed out one at a time in increasing order to whichever
// worker asks first.
class WorkCounter {
 public:
  explicit WorkCounter(std::int64_t n) : n_(n) {}
  // The next item in k; false when none is left.
  bool next(std::int64_t& k) {
    k = next_.fetch_add(1, std::memory_order_relaxed);
    return k < n_;
  }
  // Hands out no further item.
  void stop() { next_.store(n_, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> next_{0};
  std::int64_t n_;
};

template <class Worker>
void run_workers(int threads, Worker&& worker) {
  if (threads <= 1) {  // no thread, no allocation: the engine's one-thread calls come here
    worker(0);
    return;
  }
  const int slots = threads;
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(slots));
  auto run = [&](int slot) {
    try {
      worker(slot);
    } catch (...) {
      failures[static_cast<std::size_t>(slot)] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(slots - 1));
  for (int slot = 1; slot < slots; ++slot) {
    try {
      pool.emplace_back(run, slot);
    } catch (const std::system_error&) {
      break;
    }
  }
  run(0);
  for (auto& th : pool) th.join();
  for (const auto& f : failures)
    if (f) std::rethrow_exception(f);
}

void parallel_for(std::int64_t n, int threads, const std::function<void(std::int64_t)>& body);

}  // namespace common
