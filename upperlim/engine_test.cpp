// The re-entrant engine: the value interface against the specified UpperLim, threads against a
// serial run, bad arguments and loading failures as values, and the reuse of a workspace without
// allocation.
//
// Tables: the shipped tables (data/tables), so that every road of the engine (finite-mean root
// search, multiple-root scan, large-mean estimate, background) runs on real values; the tests
// compare the engine with itself or with the specified interface, never with recorded numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tables/testing.h"
#include "upperlim/engine.h"
#include "upperlim/fupcom.h"
#include "upperlim/test_lists.h"
#include "upperlim/upperlim.h"

// Allocation counter: every operator new of the process passes here.
namespace {
// Constant initialisation makes the counter ready before other globals are constructed, so
// allocations during start-up find it usable. Relaxed order is enough, because only the total
// matters and no other data is published through it.
std::atomic<long> g_allocations{0};
}
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global operator, so allocations inside the library and the standard containers are
// counted too. malloc(0) may return null, which would look like exhausted memory here, hence the
// request for one byte.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc and must go back through free. The sized form
// is replaced as well, since a compiler may call either one.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using upperlim::Problem;
using upperlim::Result;
using upperlim::Status;

const std::string kShipped = std::string(UPPERLIM_SOURCE_ROOT) + "/data/tables";

// A fixed mix of event lists: sizes 0 .. 120 (so that lists from 55 events on take the large-mean
// estimate), every fourth with a background of 0.5 .. 4 expected events, every seventh at another
// confidence level or minimum fraction. SplitMix64 keeps the lists the same on every platform.
struct Case {
  // Only the n events, without the ends 0 and 1. fb stays empty unless mub is set, and then has
  // the size of fc.
  std::vector<double> fc, fb;
  double cl = 0.9;
  std::int64_t ifmin = 1;
  double mub = 0.0;
};

struct SplitMix64 {
  std::uint64_t s;
  // The state moves on by a fixed odd step, wrapping modulo 2^64, and the mixing works on a copy.
  // The sequence therefore depends on the seed and the number of calls alone.
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53: the
  // result is exact and lies in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

std::vector<Case> make_cases(int count) {
  SplitMix64 g{12345};
  std::vector<Case> cases;
  // All cases draw from one generator, and how many numbers a case takes depends on its branches.
  // Changing one draw or one condition shifts every later list, though a longer run still begins
  // with the same cases as a shorter one.
  for (int k = 0; k < count; ++k) {
    Case c;
    // Cases 9, 19, 29 and so on get 55 + (0 .. 65) events, that is 55 to 120; the others get 0 to
    // 15, so empty lists can occur.
    const int n = k % 10 == 9 ? 55 + static_cast<int>(g.next() % 66) : static_cast<int>(g.next() % 16);
    c.fc.resize(static_cast<std::size_t>(n));
    for (auto& x : c.fc) x = g.uniform();
    std::sort(c.fc.begin(), c.fc.end());
    if (k % 4 == 3) {
      c.mub = 0.5 + 3.5 * g.uniform();
      c.fb.resize(c.fc.size());
      // Squaring keeps the order of sorted values in [0, 1) and gives a background whose
      // distribution differs from the signal's.
      for (std::size_t i = 0; i < c.fb.size(); ++i) c.fb[i] = c.fc[i] * c.fc[i];  // increasing
    }
    // The conditions can meet: case 27 has both a background (27 % 4 = 3) and the level 0.95 (27 %
    // 7 = 6).
    if (k % 7 == 6) {
      c.cl = 0.95;
      c.ifmin = 1 + static_cast<std::int64_t>(g.next() % 4);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// The spans point into the vectors of c, so the Case must outlive the Problem and must not be
// resized meanwhile. The root choice stays at its default, LastCrossing; tests that need the other
// rule set it afterwards.
Problem problem_of(const Case& c) {
  Problem p;
  p.fc = c.fc;
  p.fb = c.fb;
  p.cl = c.cl;
  p.fmin_index = c.ifmin;
  p.mub = c.mub;
  return p;
}

// Bitwise equality of two results (limits compared as bits, so -0 and NaN count too).
void expect_same(const Result& a, const Result& b, int k) {
  SCOPED_TRACE("case " + std::to_string(k));
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.limit), std::bit_cast<std::uint64_t>(b.limit)) << a.limit << " " << b.limit;
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.road, b.road);
  EXPECT_EQ(a.optimum.valid, b.optimum.valid);
  EXPECT_EQ(a.optimum.low_index, b.optimum.low_index);
  EXPECT_EQ(a.optimum.high_index, b.optimum.high_index);
  // The loop below indexes both lists by the size of the first, so a difference in size has to end
  // the comparison here. The assertion leaves this helper only; the calling test goes on with its
  // next case.
  ASSERT_EQ(a.excluded.size(), b.excluded.size());
  for (std::size_t i = 0; i < a.excluded.size(); ++i) {
    EXPECT_EQ(a.excluded[i].low, b.excluded[i].low);
    EXPECT_EQ(a.excluded[i].high, b.excluded[i].high);
  }
  EXPECT_EQ(a.messages, b.messages);
}

std::shared_ptr<const upperlim::TableSet> shipped() {
  // The tables are loaded on the first call and shared by later ones. The check stands outside the
  // static initialiser, so a failed load is reported in each test that asks for the set.
  static const auto load = upperlim::TableSet::load(kShipped);
  if (!load) ADD_FAILURE() << load.error->message();
  return load.tables;
}

// The shipped tables with the level rule of the specified interface (and its seven files).
std::shared_ptr<const upperlim::TableSet> shipped_specified() {
  static const auto load = upperlim::TableSet::load(kShipped, upperlim::TableOptions{.deficit_levels = false});
  if (!load) ADD_FAILURE() << load.error->message();
  return load.tables;
}

// ---- the value interface is the specified UpperLim ----

TEST(Engine, GivesWhatTheSpecifiedUpperLimGivesOnTheSameTables) {
  // The default set of this process reads the shipped tables (no other test here uses it).
  ASSERT_TRUE(upperlim::set_default_table_folder(kShipped));
  const auto tables = shipped_specified();
  ASSERT_TRUE(tables);
  upperlim::Workspace ws;
  Result r;
  std::vector<double> fc(kEventCapacity), fb(kEventCapacity);
  const auto cases = make_cases(300);
  int multiple = 0, large = 0, background = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE("case " + std::to_string(k));
    const auto n = static_cast<std::int64_t>(c.fc.size());
    std::copy(c.fc.begin(), c.fc.end(), fc.begin() + 1);
    if (c.mub != 0.0) std::copy(c.fb.begin(), c.fb.end(), fb.begin() + 1);
    std::int64_t iflag = -1;
    ::testing::internal::CaptureStdout();
    const double want = UpperLim(c.cl, c.ifmin, n, fc, c.mub, fb, iflag);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    Problem p = problem_of(c);
    p.settings.root_choice = upperlim::RootChoice::Specified;
    ASSERT_EQ(upperlim::compute_limit(*tables, p, ws, r), Status::ok) << r.message;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.limit), std::bit_cast<std::uint64_t>(want)) << r.limit << " " << want;
    EXPECT_EQ(r.flags, iflag);
    std::string captured;
    for (const auto& m : r.messages) captured += m + "\n";
    EXPECT_EQ(captured, printed);
    if (r.road != upperlim::Road::lower_bound_excluded && n > 0) {
      EXPECT_EQ(r.optimum.low_index, upperlimcom().endpoints[1]);
      EXPECT_EQ(r.optimum.high_index, upperlimcom().endpoints[2]);
      if (r.optimum.valid) {
        EXPECT_EQ(r.optimum.low_fraction, fc[static_cast<std::size_t>(r.optimum.low_index)]);
        EXPECT_EQ(r.optimum.high_fraction, fc[static_cast<std::size_t>(r.optimum.high_index)]);
        EXPECT_EQ(r.optimum.events_inside, r.optimum.high_index - r.optimum.low_index - 1);
      }
    }
    EXPECT_EQ(upperlim::has_flag(r.flags, upperlim::Flag::MultipleRoots), !r.excluded.empty());
    if (!r.excluded.empty()) {
      ++multiple;
      EXPECT_EQ(r.excluded[0].low, upperlimcom().exclude_low[1]);
      EXPECT_EQ(r.excluded[0].high, upperlimcom().exclude_low[2]);
    }
    large += r.road == upperlim::Road::large_mean_estimate;
    background += c.mub != 0.0;
  }
  // The mix reaches the roads it is meant to reach.
  EXPECT_GT(multiple, 0);
  EXPECT_GT(large, 0);
  EXPECT_GT(background, 0);
  // Once used, the default set stays where it is.
  EXPECT_FALSE(upperlim::set_default_table_folder("/nowhere"));
  EXPECT_EQ(upperlim::default_table_folder(), kShipped);
}

// ---- threads ----

TEST(Engine, ThreadsSharingOneTableSetGiveExactlyTheSerialResults) {
  const auto tables = shipped();
  ASSERT_TRUE(tables);
  const auto cases = make_cases(1000);
  // One Result per case, because these are kept as the reference for all threads.
  std::vector<Result> serial(cases.size());
  {
    upperlim::Workspace ws;
    for (std::size_t k = 0; k < cases.size(); ++k) {
      Problem p = problem_of(cases[k]);
      if (k % 2 == 1) p.settings.root_choice = upperlim::RootChoice::Specified;
      upperlim::compute_limit(*tables, p, ws, serial[k]);
    }
  }
  constexpr int kThreads = 4;
  // Both levels get their full size before a thread starts. Each thread then writes only to its
  // own row, so nothing is reallocated under another thread and no lock is needed.
  std::vector<std::vector<Result>> got(kThreads, std::vector<Result>(cases.size()));
  std::vector<std::thread> threads;
  // Every other list with the specified root choice, so that both roads of the choice run at once.
  auto problem = [&](std::size_t k) {
    // This choice must match the one in the serial loop above, or odd cases would be compared
    // across two different rules.
    Problem p = problem_of(cases[k]);
    if (k % 2 == 1) p.settings.root_choice = upperlim::RootChoice::Specified;
    return p;
  };
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      upperlim::Workspace ws;
      // Each thread walks the lists from its own starting point, so that different lists are
      // computed at the same moment.
      for (std::size_t j = 0; j < cases.size(); ++j) {
        // The starting points are a quarter of the 1000 cases apart: thread 3 begins at 750 and
        // wraps to case 0 at j = 250. Results are stored under k, not j, so they line up with the
        // serial ones.
        const std::size_t k = (j + static_cast<std::size_t>(t) * 250) % cases.size();
        upperlim::compute_limit(*tables, problem(k), ws, got[static_cast<std::size_t>(t)][k]);
      }
    });
  }
  // Joining makes the threads' writes visible here and keeps the assertions on the main thread.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t k = 0; k < cases.size(); ++k) expect_same(got[static_cast<std::size_t>(t)][k], serial[k], static_cast<int>(k));
  }
}

// Threads of this process, from /proc/self/task.
std::size_t process_threads() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    static_cast<void>(e);
    ++n;
  }
  return n;
}

// An event list large enough that its interval tables would be shared out over threads
// (kIntervalThreadsFrom is 8192), with a background for the tables rebuilt at every trial mean.
Case large_case(std::int64_t n, double mub) {
  SplitMix64 rng{static_cast<std::uint64_t>(n) * 7919u};
  Case c;
  c.mub = mub;
  for (std::int64_t i = 0; i < n; ++i) c.fc.push_back(static_cast<double>(rng.next() >> 11) * 0x1p-53);
  std::sort(c.fc.begin(), c.fc.end());
  if (mub != 0.0) {
    for (double x : c.fc) c.fb.push_back(x * x);
  }
  return c;
}

TEST(Engine, AThreadBudgetOfOneStartsNoThreadAndEveryBudgetGivesTheSameBits) {
  const auto tables = shipped();
  ASSERT_TRUE(tables);
  for (const Case& c : {large_case(20000, 0.0), large_case(9000, 3.0)}) {
    Problem p = problem_of(c);
    p.settings.threads = 1;
    // A sampler thread counts the process's threads while the call runs on this one: with a
    // budget of 1 the count never exceeds this thread and the sampler (a count that can only
    // pass if no helper ever existed, whatever the timing).
    const std::size_t before = process_threads();
    std::atomic<bool> done{false};
    std::size_t most = 0;
    std::thread sampler([&] {
      while (!done.load()) most = std::max(most, process_threads());
    });
    upperlim::Workspace ws;
    Result one;
    upperlim::compute_limit(*tables, p, ws, one);
    done = true;
    sampler.join();
    ASSERT_EQ(one.status, Status::ok);
    EXPECT_LE(most, before + 1) << c.fc.size() << " events";
    for (int threads : {4, 0}) {
      p.settings.threads = threads;
      Result r;
      upperlim::compute_limit(*tables, p, ws, r);
      expect_same(r, one, threads);
    }
  }
}

TEST(Engine, TheSpecifiedInterfacesDefaultSetLoadsOnceWhenThreadsUseItFirstTogether) {
  // The lookups' default set loads each family on first use under a lock; threads that meet it
  // together must all see the one loaded family. (When an earlier test already used the default
  // set, it is loaded from the shipped tables too.)
  upperlim::set_default_table_folder(kShipped);
  const auto tables = shipped_specified();
  ASSERT_TRUE(tables);
  const auto cases = make_cases(200);
  constexpr int kThreads = 4;
  std::vector<std::vector<double>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      upperlim::Workspace ws;
      Result r;
      for (const auto& c : cases) {
        upperlim::compute_limit(upperlim::default_tables(), problem_of(c), ws, r);
        got[static_cast<std::size_t>(t)].push_back(r.limit);
      }
    });
  }
  for (auto& th : threads) th.join();
  upperlim::Workspace ws;
  Result r;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    upperlim::compute_limit(*tables, problem_of(cases[k]), ws, r);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[static_cast<std::size_t>(t)][k], r.limit) << k;
  }
}

// ---- workspace reuse ----

TEST(Engine, AReusedWorkspaceAndResultAllocateNothingPerCall) {
  const auto tables = shipped();
  ASSERT_TRUE(tables);
  auto cases = make_cases(200);
  upperlim::Workspace ws;
  Result r;
  std::vector<Problem> problems;
  // The problems are built before counting starts, and their spans point into cases, which must
  // therefore stay unchanged until the end.
  for (const auto& c : cases) problems.push_back(problem_of(c));
  // This pass grows the workspace to the longest list of the mix and gives the result's lists
  // their capacity. Without it the growth would be counted below.
  for (const auto& p : problems) upperlim::compute_limit(*tables, p, ws, r);  // warm-up
  const long before = g_allocations.load();
  int with_messages = 0;
  for (const auto& p : problems) {
    upperlim::compute_limit(*tables, p, ws, r);
    // Messages are only tallied here, with no test macro inside the counted stretch: a recorded
    // message allocates, and the macros may do so too.
    with_messages += !r.messages.empty();
  }
  // The counter covers the whole process, so no other thread may be running between the two
  // readings.
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(with_messages, 0) << "the mix is meant to run without messages";
}

// ---- bad arguments ----

TEST(Engine, BadArgumentsGiveAStatusAndAMessageAndTheCallerGoesOn) {
  const auto tables = shipped();
  ASSERT_TRUE(tables);
  const std::vector<double> three = {0.2, 0.5, 0.9};
  // One event more than kMaxEvents. The vector has to outlive the table of cases, since the
  // problem holds only a span over it.
  const std::vector<double> many(150000, 0.5);
  struct Bad {
    const char* what;
    Problem p;
    Status status;
    const char* message;
  };
  // Starts from a valid problem (three events, cl 0.9, fmin index 1, no background) and applies
  // one change, so each rejected case breaks exactly one condition.
  auto with = [&](auto change) {
    Problem p;
    p.fc = three;
    change(p);
    return p;
  };
  const Bad cases[] = {
      {"150000 events", with([&](Problem& p) { p.fc = many; }), Status::too_many_events,
       "150000, the number of events, is above 149999"},
      {"cl below 0.8", with([](Problem& p) { p.cl = 0.79; }), Status::cl_out_of_range,
       "is out of the permissible confidence level range."},
      {"cl above 0.995", with([](Problem& p) { p.cl = 0.996; }), Status::cl_out_of_range,
       "is out of the permissible confidence level range."},
      {"cl NaN", with([](Problem& p) { p.cl = std::nan(""); }), Status::ok, ""},
      {"fmin index 0", with([](Problem& p) { p.fmin_index = 0; }), Status::fmin_index_out_of_range,
       "0 is out of the permissible value selecting fmin."},
      {"fmin index 8", with([](Problem& p) { p.fmin_index = 8; }), Status::fmin_index_out_of_range,
       "8 is out of the permissible value selecting fmin."},
      {"background without fractions", with([](Problem& p) { p.mub = 1.0; }),
       Status::background_fractions_missing, "background fraction"},
  };
  upperlim::Workspace ws;
  Result r;
  Problem good;
  good.fc = three;
  ASSERT_EQ(upperlim::compute_limit(*tables, good, ws, r), Status::ok);
  // The reference for the check after each rejected call: an equal limit shows that the rejection
  // left nothing behind in the workspace or the result.
  const double good_limit = r.limit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Status s = upperlim::compute_limit(*tables, c.p, ws, r);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Comparisons with NaN are false, so neither bound catches it. Here the test asks only that
    // the call returns and prints nothing.
    if (c.status == Status::ok) continue;  // NaN passes the range checks, as in UpperLim
    EXPECT_EQ(s, c.status);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    // The same workspace then serves a good problem as before.
    ASSERT_EQ(upperlim::compute_limit(*tables, good, ws, r), Status::ok);
    EXPECT_EQ(r.limit, good_limit);
  }
}

TEST(Engine, ACriticalValueOutsideItsTableIsAStatusWhereCMaxinfWouldStop) {
  // Critical-value tables of 30 levels (0.800 .. 0.945): cl = 0.96 is served by the low-mean
  // table up to mean 12, but not above, where the root search's upper bound for 20 events lies.
  namespace tt = tables::testing;
  // mkdtemp writes the final name into its argument, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/engine_cl_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Writes a full set first; the two calls below then replace the main and the medium-mean file
  // with 30-level versions. In the other order the short tables would be overwritten.
  tt::write_all_simple_tables(dir);
  tt::CMaxfContent main;
  main.ncls = 30;
  main.value = [](int, int, int) { return 0.95; };
  tt::write_CMaxf(dir, main);
  tt::write_CMaxfLow(dir, 30, 7, 730, [](int, int, int) { return 0.95; });
  const auto load = upperlim::TableSet::load(dir);
  ASSERT_TRUE(load) << load.error->message();
  std::vector<double> fc(20);
  // Places the events at 0.025, 0.075 .. 0.975: increasing, evenly spread and strictly between the
  // ends.
  for (std::size_t i = 0; i < fc.size(); ++i) fc[i] = (static_cast<double>(i) + 0.5) / 20.0;
  Problem p;
  p.fc = fc;
  p.cl = 0.96;
  const Result r = upperlim::compute_limit(*load.tables, p);
  EXPECT_EQ(r.status, Status::critical_value_out_of_range);
  EXPECT_EQ(r.message, "0.9600 is outside the allowed range of CL values");
  // The same tables serve a level inside their 30 rows, so the failure above comes from the level
  // and not from the written files.
  p.cl = 0.9;
  EXPECT_EQ(upperlim::compute_limit(*load.tables, p).status, Status::ok);
  fs::remove_all(dir);
}

// ---- loading ----

using tables::testing::sha256sum;

TEST(TableSet, RecordsThePathSizeAndSha256OfEveryFileRead) {
  const auto tables = shipped();
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->files().size(), 7u);
  for (const auto& f : tables->files()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.path, kShipped + "/" + f.name);
    EXPECT_EQ(f.bytes, fs::file_size(f.path));
    EXPECT_EQ(f.sha256, sha256sum(f.path));
  }
  // The critical values below 54.5 come from deficit/, the ones computed through the deficit
  // levels; with the specified rule, from the seven files.
  std::vector<std::string> names;
  for (const auto& f : tables->files()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"CMaxf.txt", "deficit/CMaxfLow.txt", "deficit/CMaxflowNew.txt",
                                             "y_vs_CLf.txt", "CLtable.txt", "CLtableNew.txt", "ymintable.txt"}));
  names.clear();
  for (const auto& f : shipped_specified()->files()) names.push_back(f.name);
  EXPECT_EQ(names, std::vector<std::string>(std::begin(upperlim::kTableFileNames), std::end(upperlim::kTableFileNames)));
  // Without the low-mean table and the finer levels, those two files are not read at all.
  const auto partial = upperlim::TableSet::load(kShipped, {false, false, false});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial.tables->files().size(), 5u);
  for (const auto& f : partial.tables->files()) {
    EXPECT_NE(f.name, "CMaxflowNew.txt");
    EXPECT_NE(f.name, "CLtableNew.txt");
  }
}

class TableSetFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tableset_pristine_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    pristine_ = tmpl;
    tables::testing::write_all_simple_tables(pristine_);
  }
  static void TearDownTestSuite() { fs::remove_all(pristine_); }
  void SetUp() override {
    char tmpl[] = "/tmp/tableset_case_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* f : upperlim::kTableFileNames) fs::copy_file(pristine_ + "/" + f, dir_ + "/" + f);
    fs::create_directory(dir_ + "/deficit");
    for (const char* f : upperlim::kDeficitTableFileNames) fs::copy_file(pristine_ + "/" + f, dir_ + "/" + f);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static inline std::string pristine_;
  std::string dir_;
};

std::string read_file(const std::string& p) {
  // Binary mode keeps the bytes as they are, so cuts by length and the later restoring are exact.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// The temporary stream closes at the end of the statement, so the content has been handed to the
// file before a following load opens it.
void write_file(const std::string& p, const std::string& t) { std::ofstream(p, std::ios::binary | std::ios::trunc) << t; }
// line and col count from 0. The text replaces as many characters as it has, so the rest of the
// line keeps its columns: "  41" at (0, 0) overwrites the first four characters of the file. The
// line has to exist and be long enough.
void replace_at(const std::string& p, std::size_t line, std::size_t col, const std::string& text) {
  std::string t = read_file(p);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < line; ++i) pos = t.find('\n', pos) + 1;
  t.replace(pos + col, text.size(), text);
  write_file(p, t);
}

TEST_F(TableSetFailure, ComesBackAsAValueNamingTheFileAndTheProcessGoesOn) {
  struct Case {
    const char* what;
    const char* file;
    std::function<void(const std::string&)> damage;  // on the file's path
    const char* where;
    const char* cause;
    upperlim::TableOptions options = {};  // the general interface's set, unless the case says
  };
  const upperlim::TableOptions specified{.deficit_levels = false};
  const std::vector<Case> cases = {
      {"missing main table", "CMaxf.txt", [](const std::string& f) { fs::remove(f); }, "open existing file",
       "No such file or directory"},
      {"levels beyond the table", "CMaxf.txt", [](const std::string& f) { replace_at(f, 0, 0, "  41"); },
       "reading table file CMaxf.txt", "ncls = 41"},
      {"bad character in a mean", "CMaxf.txt", [](const std::string& f) { replace_at(f, 2, 2, "?"); },
       "formatted read of", "bad value during floating-point read"},
      {"low-mean table truncated in its levels", "CMaxflowNew.txt",
       [](const std::string& f) { write_file(f, read_file(f).substr(0, 30)); }, "formatted read of", "end of file",
       specified},
      {"deficit low-mean table missing", "deficit/CMaxflowNew.txt", [](const std::string& f) { fs::remove(f); },
       "table file", "missing or unreadable: the critical values computed through the levels near the whole range"},
      {"deficit low-mean table truncated", "deficit/CMaxflowNew.txt",
       [](const std::string& f) { write_file(f, read_file(f).substr(0, 30)); }, "formatted read of", "end of file"},
      {"coarse levels: bad count", "CLtable.txt", [](const std::string& f) { replace_at(f, 3, 10, "x"); },
       "formatted read of", "bad value during integer read"},
      {"fine levels: list too long", "CLtableNew.txt", [](const std::string& f) { replace_at(f, 5, 9, "  45"); },
       "reading table file CLtableNew.txt", "nxcl = 45"},
      {"large-mean levels missing", "ymintable.txt", [](const std::string& f) { fs::remove(f); },
       "open existing file", "No such file or directory"},
      {"medium-mean critical values cut to 500 columns", "CMaxfLow.txt",
       [](const std::string& f) {
         std::string t = read_file(f);
         std::size_t end = 0;
         for (int i = 0; i < 500 * 29; ++i) end = t.find('\n', end) + 1;
         write_file(f, t.substr(0, end));
       },
       "reading table file CMaxfLow.txt", "column blocks = 500 does not fit the table (allowed 723 .. 730)",
       specified},
      {"deficit medium-mean table missing", "deficit/CMaxfLow.txt", [](const std::string& f) { fs::remove(f); },
       "table file", "the specified level rule"},
      {"y_vs_CLf garbage", "y_vs_CLf.txt", [](const std::string& f) { write_file(f, "garbage\n"); },
       "formatted read of", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ + "/" + c.file;
    const std::string keep = read_file(path);
    c.damage(path);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto load = upperlim::TableSet::load(dir_, c.options);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(load);
    ASSERT_TRUE(load.error.has_value());
    EXPECT_EQ(load.error->file, c.file);
    EXPECT_EQ(load.error->path, path);
    EXPECT_NE(load.error->where.find(c.where), std::string::npos) << load.error->where;
    EXPECT_NE(load.error->where.find(c.file), std::string::npos) << load.error->where;
    EXPECT_NE(load.error->cause.find(c.cause), std::string::npos) << load.error->cause;
    write_file(path, keep);
  }
  // Mended, the folder loads.
  EXPECT_TRUE(upperlim::TableSet::load(dir_));
}

TEST_F(TableSetFailure, AFolderHoldsAllSomeOrNoneOfTheSevenFiles) {
  EXPECT_EQ(upperlim::check_table_folder(dir_).content, upperlim::FolderContent::all);
  EXPECT_TRUE(upperlim::check_table_folder(dir_).missing.empty());
  fs::remove(dir_ + "/CLtable.txt");
  fs::remove(dir_ + "/ymintable.txt");
  fs::create_directory(dir_ + "/ymintable.txt");  // a folder is not a table file
  const auto some = upperlim::check_table_folder(dir_);
  EXPECT_EQ(some.content, upperlim::FolderContent::some);
  // The comparison includes the order of the names as well as the names themselves.
  EXPECT_EQ(some.missing, (std::vector<std::string>{"CLtable.txt", "ymintable.txt"}));
  // A folder that does not exist is reported like an empty one, with all seven names missing.
  EXPECT_EQ(upperlim::check_table_folder(dir_ + "/nothing-here").content, upperlim::FolderContent::none);
  EXPECT_EQ(upperlim::check_table_folder(dir_ + "/nothing-here").missing.size(), 7u);
}

// ---- problem preparation ----

// Every field prepare_problem may write, set to a value no stage writes, so that a stage's
// untouched fields show.
void Poison(upperlim::detail::FupCom& com) {
  com.n1 = -7;
  com.cl1 = com.meanmax = com.mub1 = -1.0;
  com.if1 = -1;
  com.threads = -1;
  for (double& v : com.fmin1) v = -1.0;
  for (auto* v : {&com.fc1, &com.fb1, &com.f}) std::fill(v->begin(), v->end(), -1.0);
}

TEST(PrepareProblem, EachStageWritesItsOwnFieldsAndNoOther) {
  namespace d = upperlim::detail;
  const std::vector<double> fc = {0.0, 0.1, 0.45, 0.5, 1.0}, fb = {0.0, 0.3, 0.6, 0.9, 1.0};
  for (const double mub : {0.0, 0.75}) {
    SCOPED_TRACE(::testing::Message() << "mub " << mub);
    const d::SearchProblem p{3, fc.data(), fb.data(), mub, 0.95, 4, upperlim::Settings{upperlim::RootChoice::Specified, 3}};
    d::EngineState st;
    st.reserve(3);
    d::FupCom& com = st.com;
    for (const d::Preparation what :
         {d::Preparation::problem, d::Preparation::root_search, d::Preparation::fup}) {
      Poison(com);
      d::prepare_problem(st, p, what);
      const bool problem = what != d::Preparation::root_search;
      const bool search = what != d::Preparation::problem;
      EXPECT_EQ(com.meanmax, problem ? upperlim::kMeanMax : -1.0);
      EXPECT_EQ(com.mub1, problem ? mub : -1.0);
      EXPECT_EQ(com.threads, problem ? 3 : -1);
      for (int k = 1; k <= 7; ++k) EXPECT_EQ(com.fmin1[k], problem ? upperlim::kFmin[k] : -1.0);
      for (std::size_t i = 0; i < fc.size(); ++i) {
        EXPECT_EQ(com.fc1[i], problem && mub != 0.0 ? fc[i] : -1.0);
        EXPECT_EQ(com.fb1[i], problem && mub != 0.0 ? fb[i] : -1.0);
      }
      EXPECT_EQ(com.n1, search ? 3 : -7);
      EXPECT_EQ(com.cl1, search ? 0.95 : -1.0);
      EXPECT_EQ(com.if1, search ? 4 : -1);
      // The interval table only for fup without a background: f(m) = largest fc(i+m+1) - fc(i).
      const double want[4] = {fc[4] - fc[3], fc[4] - fc[2], fc[4] - fc[1], fc[4] - fc[0]};
      for (std::size_t m = 0; m < 4; ++m) {
        EXPECT_EQ(com.f[m], what == d::Preparation::fup && mub == 0.0 ? want[m] : -1.0) << m;
      }
    }
  }
}

// ---- flags ----

TEST(Flags, EachNamedFlagIsReadFromItsOwnValueAnd192IsNotARootSearchFailure) {
  using upperlim::Flag;
  using upperlim::has_flag;
  for (Flag f : upperlim::kAllFlags) {
    const auto v = static_cast<std::int64_t>(f);
    EXPECT_TRUE(has_flag(v, f)) << upperlim::flag_name(f);
    for (Flag g : upperlim::kAllFlags) {
      // Pairs that share a bit are left out, since a flag's own value cannot show the difference
      // by bits alone. That concerns 64 and 192 (128 + 64), in both directions, which the explicit
      // checks after the loop cover.
      if (g != f && !(v & static_cast<std::int64_t>(g))) {
        EXPECT_FALSE(has_flag(v, g)) << upperlim::flag_name(f) << " / " << upperlim::flag_name(g);
      }
    }
  }
  EXPECT_FALSE(has_flag(192, Flag::RootSearchFailed));
  // 336 holds bit 64 without bit 128, so it reads as a failed root search; for the same reason 320
  // in the next check does not read as BackgroundExcludesAll, although it shares bit 64 with 192.
  EXPECT_TRUE(has_flag(64 + 256 + 16, Flag::RootSearchFailed));
  EXPECT_FALSE(has_flag(64 + 256, Flag::BackgroundExcludesAll));
  EXPECT_TRUE(has_flag(4 + 8 + 1, Flag::LargeMeanStatus2));
}

TEST(Flags, AddFlagGivesEachValueOnceAndEveryFlagReadsBackWithHasFlag) {
  using upperlim::Flag;
  std::int64_t word = 0;
  for (Flag f : upperlim::kAllFlags) {
    if (f == Flag::RootSearchFailed) continue;  // its bit is held by BackgroundExcludesAll
    upperlim::add_flag(word, f);
    upperlim::add_flag(word, f);  // a second time changes nothing
  }
  EXPECT_EQ(word, 1 + 4 + 8 + 16 + 32 + 192 + 256 + 512);
  for (Flag f : upperlim::kAllFlags)
    EXPECT_EQ(upperlim::has_flag(word, f), f != Flag::RootSearchFailed) << upperlim::flag_name(f);
  std::int64_t failed = 0;
  upperlim::add_flag(failed, Flag::RootSearchFailed);
  upperlim::add_flag(failed, Flag::BackgroundExcludesAll);  // 192 after 64: 192, not 256
  EXPECT_EQ(failed, 192);
}

std::vector<std::int64_t> FlagValues(std::int64_t iflag) {
  std::vector<std::int64_t> v;
  for (const upperlim::FlagEntry& f : upperlim::decode_flags(iflag)) v.push_back(f.value);
  return v;
}

TEST(DecodeFlags, SplitsTheWordIntoItsDocumentedValues) {
  // The values the engine adds: 1, 4, 8, 16, 32, 64, 192, 256, each at most once.
  struct Case {
    std::int64_t iflag;
    std::vector<std::int64_t> values;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {12, {4, 8}},
      {1 + 4 + 16, {1, 4, 16}},
      {32, {32}},
      {64, {64}},
      {192, {192}},             // the background flag carries the bit of 64 but is one flag
      {192 + 256, {192, 256}},
      {64 + 256, {64, 256}},
      {2, {2}},                 // undocumented bits are listed, not dropped
      {128, {128}},
  };
  for (const Case& c : cases) EXPECT_EQ(FlagValues(c.iflag), c.values) << "iflag " << c.iflag;
}

TEST(DecodeFlags, NamesUndocumentedBitsAsUnknown) {
  const std::vector<upperlim::FlagEntry> f = upperlim::decode_flags(2 + 1024);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].word, "unknown-2");
  EXPECT_EQ(f[1].word, "unknown-1024");
  EXPECT_EQ(f[1].text, "undocumented flag value 1024");
}

TEST(DecodeFlags, GivesTheEngineNamesAndTextsAndFlagWordsTheSameWords) {
  const std::vector<upperlim::FlagEntry> f = upperlim::decode_flags(192 + 256 + 4);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].word, "estimate-y-status-1");
  EXPECT_EQ(f[1].word, "background-excludes-all");
  EXPECT_EQ(f[1].text, upperlim::flag_description(upperlim::Flag::BackgroundExcludesAll));
  EXPECT_EQ(f[2].word, "multiple-roots");
  const std::vector<std::string> w = {"estimate-y-status-1", "background-excludes-all", "multiple-roots"};
  EXPECT_EQ(upperlim::flag_words(192 + 256 + 4), w);
  EXPECT_TRUE(upperlim::flag_words(0).empty());
}

TEST(Flags, RootSearchFailedIsTrueForSixtyFourAloneNotForTheBackgroundFlag) {
  using upperlim::Flag;
  using upperlim::has_flag;
  EXPECT_TRUE(has_flag(64, Flag::RootSearchFailed));
  EXPECT_TRUE(has_flag(64 + 256, Flag::RootSearchFailed));
  EXPECT_FALSE(has_flag(192, Flag::RootSearchFailed));
  EXPECT_FALSE(has_flag(0, Flag::RootSearchFailed));
  EXPECT_FALSE(has_flag(256 + 16, Flag::RootSearchFailed));
}


// ---- settings check ----

TEST(CheckProblem, GivesTheFirstRefusedSettingWithTheEngineMessage) {
  using upperlim::Status;
  const std::vector<double> one = {0.5};
  const std::vector<double> many(static_cast<std::size_t>(upperlim::kMaxEvents) + 1, 0.5);
  const std::vector<double> full(static_cast<std::size_t>(upperlim::kMaxEvents), 0.5);
  struct Case {
    std::span<const double> fc, fb;
    double cl;
    std::int64_t fmin_index;
    double mub;
    Status status;
    std::string message;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {one, {}, 0.9, 1, 0.0, Status::ok, ""},
      {full, {}, 0.8, 7, 0.0, Status::ok, ""},    // every bound is served
      {{}, {}, 0.995, 1, 0.0, Status::ok, ""},
      {many, {}, 2.0, 9, 0.0, Status::too_many_events, "150000, the number of events, is above 149999"},
      {one, {}, 2.0, 9, 1.5, Status::background_fractions_missing,
       "a background needs one background fraction per event (0 for 1 events)"},
      {one, one, 0.79, 9, 1.5, Status::cl_out_of_range,
       "0.79 is out of the permissible confidence level range."},
      {one, {}, 0.996, 1, 0.0, Status::cl_out_of_range,
       "0.996 is out of the permissible confidence level range."},
      {one, {}, nan, 1, 0.0, Status::cl_out_of_range,
       "nan is out of the permissible confidence level range."},
      {one, {}, 0.9, 0, 0.0, Status::fmin_index_out_of_range,
       "0 is out of the permissible value selecting fmin."},
      {one, {}, 0.9, 8, 0.0, Status::fmin_index_out_of_range,
       "8 is out of the permissible value selecting fmin."},
  };
  for (const Case& c : cases) {
    upperlim::Problem p;
    p.fc = c.fc;
    p.fb = c.fb;
    p.cl = c.cl;
    p.fmin_index = c.fmin_index;
    p.mub = c.mub;
    const upperlim::ProblemCheck got = upperlim::check_problem(p);
    EXPECT_EQ(got.status, c.status) << c.message;
    EXPECT_EQ(got.message, c.message);
  }
}

// A workspace outlives the table set it computed with, and another set (the other level form)
// is loaded, most often at the freed set's address: the workspace's memos (lookups at recurring
// means with their prepared levels, the bounds' columns, the shown tops) must not take the new
// set for the old one. Every limit the same bits as a fresh workspace's; the first failure here
// was a read of the freed set's level lists.
TEST(Workspace, GivesAFreshWorkspacesLimitsOnATableSetLoadedAfterItsOwnWasDestroyed) {
  std::vector<std::vector<double>> lists;
  for (int t = 0; t < 24; ++t) {
    std::vector<double> fs;
    for (int k = 0; k <= t % 12; ++k) fs.push_back(std::fmod(0.37 + 0.618034 * (k + 3 * t), 1.0));
    std::sort(fs.begin(), fs.end());
    lists.push_back(fs);
  }
  upperlim::Workspace ws;
  int same_address = 0;
  for (int round = 0; round < 4; ++round) {
    auto a = upperlim::TableSet::load(kShipped, upperlim::TableOptions{.deficit_levels = round % 2 == 0});
    ASSERT_TRUE(a);
    const void* address = a.tables.get();
    for (const auto& fs : lists) {
      upperlim::Problem p;
      p.fc = fs;
      upperlim::Result r;
      ASSERT_EQ(upperlim::compute_limit(*a.tables, p, ws, r), upperlim::Status::ok);
    }
    a.tables.reset();
    auto b = upperlim::TableSet::load(kShipped, upperlim::TableOptions{.deficit_levels = round % 2 != 0});
    ASSERT_TRUE(b);
    same_address += b.tables.get() == address;
    for (const auto& fs : lists) {
      upperlim::Problem p;
      p.fc = fs;
      upperlim::Result r, fresh_r;
      upperlim::Workspace fresh;
      ASSERT_EQ(upperlim::compute_limit(*b.tables, p, ws, r), upperlim::Status::ok);
      ASSERT_EQ(upperlim::compute_limit(*b.tables, p, fresh, fresh_r), upperlim::Status::ok);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.limit), std::bit_cast<std::uint64_t>(fresh_r.limit))
          << "round " << round << " n " << fs.size();
      ASSERT_EQ(r.excluded.size(), fresh_r.excluded.size()) << "round " << round;
    }
  }
  // (The allocator gives the freed block back for the next set of the same size: the case this
  // is about. Counted, not asserted: it is the allocator's choice.)
  RecordProperty("same_address", same_address);
}

// The workspace's caches over problems (the lookups' memo, the level hints and node ratios, the
// bounds' columns, the shown tops, the evaluations from one size) change no result: a sequence
// of random problems (1 to 60 events of every kind of upperlim/test_lists.h, cl on and off the
// grids, every fmin index, both level forms) in one workspace gives each problem's limit and
// excluded ranges to the bit as a fresh workspace does. Longer with UPPERLIM_SWEEP_SCALE.
TEST(Workspace, GivesEachLimitAsAFreshWorkspaceWhateverItComputedBefore) {
  const int problems = 200 * upperlim::testing::sweep_scale();
  for (const bool deficit : {true, false}) {
    const auto load = upperlim::TableSet::load(kShipped, upperlim::TableOptions{.deficit_levels = deficit});
    ASSERT_TRUE(load);
    std::mt19937_64 rng(deficit ? 20270141 : 20270142);
    upperlim::Workspace used;
    for (int t = 0; t < problems; ++t) {
      const auto n = static_cast<std::int64_t>(1 + rng() % 60);
      const std::vector<double> fs =
          upperlim::testing::sweep_list(rng, n, t % upperlim::testing::kListKinds);
      upperlim::Problem p;
      p.fc = fs;
      p.cl = upperlim::testing::kSweepCls[rng() % std::size(upperlim::testing::kSweepCls)];
      p.fmin_index = static_cast<std::int64_t>(1 + rng() % 7);
      upperlim::Result a, b;
      upperlim::Workspace fresh;
      ASSERT_EQ(upperlim::compute_limit(*load.tables, p, used, a), upperlim::Status::ok);
      ASSERT_EQ(upperlim::compute_limit(*load.tables, p, fresh, b), upperlim::Status::ok);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a.limit), std::bit_cast<std::uint64_t>(b.limit))
          << (deficit ? "deficit" : "specified") << " problem " << t << " n " << n << " cl " << p.cl
          << " fmin index " << p.fmin_index;
      ASSERT_EQ(a.excluded.size(), b.excluded.size()) << t;
      for (std::size_t k = 0; k < a.excluded.size(); ++k) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.excluded[k].low), std::bit_cast<std::uint64_t>(b.excluded[k].low)) << t;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.excluded[k].high), std::bit_cast<std::uint64_t>(b.excluded[k].high)) << t;
      }
      EXPECT_EQ(a.flags, b.flags) << t;
    }
  }
}

}  // namespace
