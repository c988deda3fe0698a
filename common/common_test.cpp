// Tests of the ground floor: SHA-256 against published digests, the random streams' derivation
// and the Poisson inverse against sums of the distribution.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/poisson.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/work.h"

namespace {

// Digests published with FIPS 180-2 (appendix B) and its one-million-'a' example.
TEST(Sha256, MatchesThePublishedTestVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::sha256_hex(c.message), c.digest) << "message length " << c.message.size();
}

// Feeding the bytes in pieces of every size across the 64-byte block boundary must not change
// the digest.
TEST(Sha256, GivesTheSameDigestWhateverTheChunking) {
  std::string msg;
  for (int i = 0; i < 300; ++i) msg += static_cast<char>((i * 37 + 11) & 0xff);
  const std::string whole = common::sha256_hex(msg);
  for (std::size_t chunk = 1; chunk <= 130; ++chunk) {
    common::Sha256 h;
    for (std::size_t p = 0; p < msg.size(); p += chunk)
      h.update(msg.data() + p, std::min(chunk, msg.size() - p));
    std::string hex;
    ASSERT_TRUE(h.finish(hex));
    EXPECT_EQ(hex, whole) << "chunk " << chunk;
    EXPECT_EQ(h.bytes(), msg.size());
  }
}

// A stream is its seed state mix64(seed ^ mix64(family * K ^ mix64(unit))) (the shipped tables'
// recipe): first words written out here from that formula, and streams of neighbouring units or
// families differ.
TEST(Stream, DerivesItsStateFromSeedFamilyAndUnit) {
  const std::uint64_t z =
      common::mix64(5 ^ common::mix64(7 * 0x632be59bd9b4e019ULL ^ common::mix64(11)));
  common::Xoshiro256 direct(z);
  common::Stream s(5, 7, 11);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.next(), direct.next());
  common::Stream other_unit(5, 7, 12), other_family(5, 8, 11);
  common::Stream again(5, 7, 11);
  const std::uint64_t first = again.next();
  EXPECT_NE(other_unit.next(), first);
  EXPECT_NE(other_family.next(), first);
}

// The inverse at u is the smallest n with u < P(N <= n): checked against the distribution's
// partial sums at the jumps (u just below and at each cumulative value).
TEST(PoissonInverse, GivesTheSmallestCountAboveTheUniform) {
  for (double mu : {0.5, 3.0, 40.0}) {
    const common::PoissonInverse inv(mu);
    double term = std::exp(-mu), cdf = term;
    // Counts whose probability is above 1e-9, so that the margin of 1e-12 below the cumulative
    // value (for the few ulps by which two ways of summing differ) stays above the previous one.
    for (std::int64_t n = 0; n < 200 && (term > 1e-9 || cdf < 0.5); ++n) {
      if (term > 1e-9) {
        EXPECT_EQ(inv(cdf * (1 - 1e-12)), n) << "mu " << mu;
      }
      term *= mu / static_cast<double>(n + 1);
      cdf += term;
    }
  }
  EXPECT_EQ(common::PoissonInverse(0.0)(0.7), 0);
}

TEST(ParallelFor, RunsEveryItemExactlyOnceOnAnyNumberOfThreads) {
  for (const std::int64_t n : {0, 1, 7, 1000})
    for (const int threads : {0, 1, 3, 16}) {
      std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
      common::parallel_for(n, threads, [&](std::int64_t k) { hits[static_cast<std::size_t>(k)] += 1; });
      for (std::int64_t k = 0; k < n; ++k)
        ASSERT_EQ(hits[static_cast<std::size_t>(k)].load(), 1) << "n " << n << " threads " << threads;
    }
}

TEST(ParallelFor, RethrowsAnItemsExceptionAndStartsNoFurtherItem) {
  // One thread takes the items in increasing order: exactly items 0 .. 10 start.
  std::int64_t started = 0;
  EXPECT_THROW(common::parallel_for(100, 1, [&](std::int64_t k) {
                 ++started;
                 if (k == 10) throw std::runtime_error("item 10");
               }),
               std::runtime_error);
  EXPECT_EQ(started, 11);
  // Four threads: the counter is stopped, so far fewer than the 10^6 items start.
  std::atomic<std::int64_t> many{0};
  EXPECT_THROW(common::parallel_for(1000000, 4, [&](std::int64_t k) {
                 ++many;
                 if (k == 0) throw std::runtime_error("item 0");
                 std::this_thread::sleep_for(std::chrono::microseconds(10));
               }),
               std::runtime_error);
  EXPECT_LT(many.load(), 1000000);
}

TEST(RunWorkers, CallsEverySlotOnceTheFirstOnTheCallingThread) {
  for (const int threads : {-1, 0, 1, 4}) {
    std::mutex m;
    std::vector<int> slots;
    std::set<std::thread::id> ids;
    std::thread::id first;
    common::run_workers(threads, [&](int slot) {
      std::lock_guard<std::mutex> lock(m);
      slots.push_back(slot);
      ids.insert(std::this_thread::get_id());
      if (slot == 0) first = std::this_thread::get_id();
    });
    std::sort(slots.begin(), slots.end());
    const int expected = std::max(threads, 1);
    ASSERT_EQ(slots.size(), static_cast<std::size_t>(expected)) << threads;
    for (int s = 0; s < expected; ++s) EXPECT_EQ(slots[static_cast<std::size_t>(s)], s);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(expected)) << "one thread per slot";
    EXPECT_EQ(first, std::this_thread::get_id()) << "slot 0 runs on the caller's thread";
  }
}

TEST(RunWorkers, RethrowsTheLowestThrowingSlotsExceptionAfterAllReturn) {
  std::atomic<int> returned{0};
  try {
    common::run_workers(4, [&](int slot) {
      if (slot == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++returned;
      if (slot >= 2) throw std::runtime_error("slot " + std::to_string(slot));
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "slot 2");
  }
  EXPECT_EQ(returned.load(), 4);
}

}  // namespace
