// The re-entrant upper-limit engine: one problem per call, tables as a loaded object, errors as
// values.
//
// Contract
// - compute_limit(tables, problem, workspace, result) with Settings::root_choice =
//   RootChoice::Specified gives exactly the limit, flag word and optimum interval that the
//   specified UpperLim (upperlim.h) gives for the same arguments on the same tables; with the
//   default, RootChoice::LastCrossing, the limit is the last crossing into exclusion (the same
//   limit wherever fup crosses zero once; see RootChoice). It never prints and never stops. Bad arguments (the conditions UpperLim checks: more than
//   149999 events, cl outside [0.8, 0.995] or NaN, fmin index outside 1 .. 7, see check_problem; also missing background
//   fractions, and a critical-value lookup out of its table's range, where CMaxinf would stop)
//   give a Status other than ok with a one-line message; the caller goes on.
// - Threads: a TableSet is shared read-only by any number of threads; each thread (or each
//   concurrent call) needs its own Workspace. A call runs on at most Settings::threads threads
//   (default 1: it starts none). A Workspace grows to the largest event list it has
//   seen and is then reused: a loop that reuses one Workspace and one Result allocates nothing per
//   call (the Result's lists keep their capacity), except when a message is recorded.
// - Messages the computation writes (root finder failures, y_vs_CLf status, special-function
//   diagnostics) are recorded in Result::messages, one record each, instead of being printed.
// - The flag word is the one UpperLim writes; read it through Flag and has_flag, nowhere else.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tables/table_set.h"

namespace tables {
class MeanLevels;
}

namespace upperlim {

using tables::check_table_folder;
using tables::FolderCheck;
using tables::FolderContent;
using tables::kDeficitTableFileNames;
using tables::kTableFileNames;
using tables::LoadError;
using tables::TableFile;
using tables::TableOptions;
using tables::TableSet;
using tables::TableSetLoad;

// The settings the engine serves (the one home of these constants): at most kMaxEvents events,
// confidence levels kClLow .. kClHigh, minimum-fraction indexes kFminIndexLow .. kFminIndexHigh.
inline constexpr std::int64_t kMaxEvents = 149999;
inline constexpr double kClLow = 0.8;
inline constexpr double kClHigh = 0.995;
inline constexpr std::int64_t kFminIndexLow = 1;
inline constexpr std::int64_t kFminIndexHigh = 7;
// The minimum interval fractions selected by ifmin = 1 .. 7 (entry 0 unused): kFminNominal as
// written in messages and reports, kFmin as the engine uses them (the single-precision values of
// 0, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5 widened to double).
inline constexpr double kFminNominal[8] = {0.0, 0.0, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5};
inline constexpr double kFmin[8] = {0.0,
                                    0.0,
                                    static_cast<double>(0.01F),
                                    static_cast<double>(0.02F),
                                    static_cast<double>(0.05F),
                                    static_cast<double>(0.1F),
                                    static_cast<double>(0.2F),
                                    0.5};
// Mean boundary between the finite-mean and the large-mean lookups.
inline constexpr double kMeanMax = 54.5;

// Values added to the flag word. BackgroundExcludesAll (192) contains the bit of RootSearchFailed
// (64); has_flag tells them apart.
enum class Flag : std::int64_t {
  LargeMeanNotConverged = 1,    // five passes without convergence; the root search was used
  LargeMeanStatus1 = 4,         // y_vs_CLf status 1 seen during the large-mean estimate
  LargeMeanStatus2 = 8,         // y_vs_CLf status 2 seen during the large-mean estimate
  ChosenSizeStatus1 = 16,       // the size giving the converged estimate had y_vs_CLf status 1
  ChosenSizeStatus2 = 32,       // ... status 2
  RootSearchFailed = 64,        // main root search failed, or the last lookup status is above 4
  BackgroundExcludesAll = 192,  // fup > 0 at the lower bound already: limit 0
  MultipleRoots = 256,          // the multiple-root scan found at least two roots
  LaterCrossing = 512,          // last crossing: excluded ranges lie below the limit
};
inline constexpr Flag kAllFlags[] = {Flag::LargeMeanNotConverged, Flag::LargeMeanStatus1,
                                     Flag::LargeMeanStatus2,      Flag::ChosenSizeStatus1,
                                     Flag::ChosenSizeStatus2,     Flag::RootSearchFailed,
                                     Flag::BackgroundExcludesAll, Flag::MultipleRoots,
                                     Flag::LaterCrossing};
bool has_flag(std::int64_t word, Flag flag);
// Adds flag to the flag word (its bits, once: adding a flag twice, or 192 after 64, leaves one
// value): the one writer of flag words.
inline void add_flag(std::int64_t& word, Flag flag) { word |= static_cast<std::int64_t>(flag); }
std::string_view flag_name(Flag flag);         // e.g. "multiple-roots" (the tools' JSON word)
std::string_view flag_description(Flag flag);  // one line of plain text

// One flag held in a flag word: its value, its word (flag_name, or "unknown-<value>" for a bit
// that carries no documented value) and one line of plain text.
struct FlagEntry {
  std::int64_t value = 0;
  std::string word;
  std::string text;
};
// The flags held in word, in increasing value: the one decoder of the flag word. 192 contains
// the bit of 64 and is decoded as one flag; 64 on its own is RootSearchFailed. Bits that carry no
// documented value are listed one per bit ("unknown-<value>", "undocumented flag value <value>").
std::vector<FlagEntry> decode_flags(std::int64_t word);
// The words of decode_flags(word), in the same order.
std::vector<std::string> flag_words(std::int64_t word);

// How the limit is chosen among the crossings of fup (a total mean x is excluded when fup(x) > 0).
enum class RootChoice {
  // The rule of UpperLim: the main root, moved by the multiple-root scan near small limits
  // (flag 256). The batch program and the UpperLim wrapper use it.
  Specified,
  // The largest mean up to the bracket's top that is not excluded: every crossing of the bracket
  // is found and the last one into exclusion is the limit; the excluded ranges below it are
  // listed (flag 512). fup is never evaluated below the background, and the limit is never
  // below 0. The scan's steps and its checks: tools/README.md, "Which mean is the limit".
  LastCrossing,
};

struct Settings {
  RootChoice root_choice = RootChoice::LastCrossing;
  // Threads one call may run on, the caller's included: 1 (the default) starts none, for callers
  // that already run one workspace per thread; 0 takes every core of the process's affinity mask.
  // Only the interval tables of 8192 events or more are shared out. The result is the same, bit
  // for bit, for every value.
  int threads = 1;
};

// One problem: the events' cumulative signal fractions fc(1..n) (increasing), and with a
// background mub != 0 their cumulative background fractions fb(1..n).
struct Problem {
  std::span<const double> fc;
  std::span<const double> fb;
  double cl = 0.9;
  std::int64_t fmin_index = 1;  // 1 .. 7: minimum fraction 0, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5
  double mub = 0.0;             // known expected background
  Settings settings;
};

enum class Status {
  ok,
  too_many_events,                // more than 149999
  background_fractions_missing,   // mub != 0 and fb does not hold n entries
  cl_out_of_range,                // outside [0.8, 0.995]
  fmin_index_out_of_range,        // outside 1 .. 7
  critical_value_out_of_range,    // CMaxinf cannot serve this cl / fmin index from its tables
  unsupported_setting,            // a setting that is not implemented
};
std::string_view status_name(Status status);

// Which road gave the limit.
enum class Road { none, closed_form, large_mean_estimate, root_search, lower_bound_excluded };
std::string_view road_name(Road road);

// The optimum interval: the first interval of the maximising size with the largest signal share.
// Indices into fc(0 .. n+1) (fc(0) = 0, fc(n+1) = 1). Without events it is the whole range
// (indices 0 and 1). valid is false (and every other field 0) when no size gave a positive
// level, and on the road lower_bound_excluded.
struct OptimumInterval {
  bool valid = false;
  std::int64_t low_index = 0;
  std::int64_t high_index = 0;
  double low_fraction = 0.0;
  double high_fraction = 0.0;
  std::int64_t events_inside = 0;  // high_index - low_index - 1
};

// A range of total means, less the background, found excluded below the limit: with the
// specified root choice the multiple-root scan's first range, with the last crossing every one.
struct ExcludedRange {
  double low = 0.0;
  double high = 0.0;
};

struct Result {
  Status status = Status::ok;
  std::string message;  // empty when status is ok
  double limit = 0.0;   // on the expected signal count (background not included)
  std::int64_t flags = 0;
  Road road = Road::none;
  OptimumInterval optimum;
  std::vector<ExcludedRange> excluded;
  std::vector<std::string> messages;  // records the computation would have printed
};

namespace detail {
struct EngineState;
}

// Scratch and per-call state of the engine (the interval table, the event list with its ends,
// the root finder's record). One per thread.
class Workspace {
 public:
  Workspace();
  explicit Workspace(std::int64_t events);  // ready for up to `events` events
  ~Workspace();
  Workspace(Workspace&&) noexcept;
  Workspace& operator=(Workspace&&) noexcept;
  void reserve(std::int64_t events);
  detail::EngineState& state() { return *state_; }

 private:
  std::unique_ptr<detail::EngineState> state_;
};

// The settings of a problem that the engine refuses, checked as compute_limit checks them before
// it computes: more than kMaxEvents events, mub != 0 without one background fraction per event,
// cl outside [kClLow, kClHigh] (a NaN included), fmin index outside kFminIndexLow ..
// kFminIndexHigh, in this order. Gives the first one's Status and the engine's one-line message;
// Status::ok and an empty message when none. The tables are not needed. A caller that words its
// messages its own way (the command line's options, the scan's settings) words the Status.
struct ProblemCheck {
  Status status = Status::ok;
  std::string message;
};
ProblemCheck check_problem(const Problem& problem);

// The limit of one problem on one table set. Returns result.status.
Status compute_limit(const TableSet& tables, const Problem& problem, Workspace& workspace,
                     Result& result);
// The same with a workspace of its own.
Result compute_limit(const TableSet& tables, const Problem& problem);

// CMax of one event list at total mean x, for one or several minimum fractions at once: for each
// fmins[j], the largest interval confidence level C over the sizes m = 0 .. n with f[m] > fmins[j],
// taken in increasing m and stopping after the first f[m] >= 1 (the whole range); C is
// ConfLevNew(m, x f[m], x) for x <= meanmax (54.5), else Cinf((m - x f[m]) / sqrt(x f[m]), f[m]).
// Each C is looked up once and shared by every fmin that it takes part for. f holds entries
// 0 .. n. Writes cmax[j], mmax[j] (the smallest maximising m; left unchanged when no size gives a
// positive C) and istat (status of the last lookup). Returns false, with istat = 5, when ConfLevNew
// reports status 2 (fup then returns 0); cmax holds the values reached so far. Thread-safe once the
// lookups have loaded their tables. fup, the combined limit and the table generator all compute
// CMax through this one pass (CMaxOfEvents.cpp). cmax and mmax must hold at least fmins.size()
// entries.
bool cmax_of_events(const TableSet& tables, double x, std::int64_t n, const double* f,
                    std::span<const double> fmins, double meanmax, std::span<double> cmax,
                    std::span<std::int64_t> mmax, std::int64_t& istat);
// The same at the fixed mean x = levels.mean() on levels' table set, the level lookups of that
// mean prepared once and reused over many event lists (tables/lookup_memo.h): the same results,
// bit for bit. For the table generator's columns and the combined limit's calibration; levels
// belongs to one thread.
bool cmax_of_events(tables::MeanLevels& levels, std::int64_t n, const double* f,
                    std::span<const double> fmins, double meanmax, std::span<double> cmax,
                    std::span<std::int64_t> mmax, std::int64_t& istat);

// The specified interface's default table set: see tables/table_set.h.
using tables::default_table_folder;
using tables::default_tables;
using tables::set_default_table_folder;

}  // namespace upperlim
