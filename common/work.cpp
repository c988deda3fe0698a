/*
 * Runs a body over numbered items by letting each worker draw from one shared counter until none
 * is left.
 */
#include "common/work.h"

namespace common {

void parallel_for(std::int64_t n, int threads, const std::function<void(std::int64_t)>& body) {
  if (n <= 0) return;
  WorkCounter items(n);
  // At most one worker per item: 16 threads for 7 items give 7.
  const int workers = static_cast<int>(std::clamp<std::int64_t>(threads, 1, n));
  run_workers(workers, [&](int) {
    try {
      for (std::int64_t k; items.next(k);) body(k);
    } catch (...) {
      // Stops the other workers' supply before run_workers records the exception.
      items.stop();
      throw;
    }
  });
}

}  // namespace common
