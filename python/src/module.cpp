// upperlim._core: the re-entrant engine and the mass scan for Python.
//
// The Python layer (upperlim/__init__.py) turns user input into contiguous float64 arrays and
// plain values; everything here checks those values with the command line's own checks and
// messages, runs the engine on a loaded table set, and hands back plain dicts. Every failure is a
// C++ exception that pybind11 turns into ValueError (or TypeError); nothing here ends the process.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "python/src/convert.h"
#include "python/src/scan_record.h"
#include "records/records.h"
#include "tables/lookups.h"
#include "scan/core.h"
#include "scan/tables.h"
#include "scan/io.h"
#include "scan/output.h"
#include "tables/table_folder.h"
#include "upperlim/comparison.h"
#include "upperlim/engine.h"
#include "upperlim/upperlim.h"
#include "common/events.h"
#include "common/text.h"
#include "common/work.h"

namespace py = pybind11;

namespace upperlim_python {
// upperlim._core.combine (combine.cpp).
void AddCombine(py::module_& m, std::shared_ptr<const upperlim::TableSet> (*set_of)(const py::capsule&));
}  // namespace upperlim_python

namespace {

using upperlim_python::Array;
using upperlim_python::ArrayOf;
using upperlim_python::ComparisonDict;
using upperlim_python::CurveOf;
using upperlim_python::View;

// A refusal of the caller's input: raised as ValueError with the message alone.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// An argument of the wrong kind: raised as TypeError.
struct KindError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The engine tried to stop the run (it must not, from here): raised as RuntimeError.
struct StopReached : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Last line of defence: a stop of the record layer becomes an exception instead of the end of the
// interpreter. The module never calls the interfaces that stop; this only turns a fault into an
// error the caller can see.
[[noreturn]] void stop_to_exception(int status, std::string_view where, std::string_view cause) {
  std::string what = "internal error: the engine tried to end the run (status " +
                     std::to_string(status) + ")";
  // The cause is reported only together with a place; with an empty where the message ends after
  // the status.
  if (!where.empty()) what += ": " + std::string(where) + ": " + std::string(cause);
  throw StopReached(what);
}

// A Python real in a message: the shortest text that reads back to the same double ("nan",
// "inf" and "-inf" as such).
std::string RealText(double v) { return common::MessageReal(v); }

// What a Tables object holds: the table set of the limits and the scans.
struct Handle {
  std::shared_ptr<const upperlim::TableSet> set;
};

// The reference stays good only while the capsule lives; the entry points hold the capsule as an
// argument for the whole call.
Handle& HandleOf(const py::capsule& c) {
  auto* h = static_cast<Handle*>(c.get_pointer());
  if (h == nullptr || !h->set) throw KindError("tables: not a loaded table set");
  return *h;
}

// Returns a share of the ownership, so the caller's tables stay alive while it computes without
// the GIL.
std::shared_ptr<const upperlim::TableSet> Set(const py::capsule& c) { return HandleOf(c).set; }

// ---- settings ----

// A call's settings are held as an engine problem without its events (cl, fmin_index, mub and
// the root choice); Compute puts in each list's fractions.
// root_choice "last" (the largest mean not excluded, the default of `upperlim --roots`) or
// "specified" (the batch program's rule).
upperlim::RootChoice RootChoiceOf(const std::string& name) {
  if (name == "last") return upperlim::RootChoice::LastCrossing;
  if (name == "specified") return upperlim::RootChoice::Specified;
  throw InputError("root_choice: \"" + name + "\" is not \"last\" or \"specified\"");
}

// The problem of the settings cl, fmin index and background (no events), refused in the command
// line's order and words for --cl, --fmin-index and --background: a real that is not finite "is
// not a number" (the command line reads no "nan" or "inf"), the ranges are the engine's
// (upperlim::check_problem).
upperlim::Problem CheckSettings(double cl, std::int64_t ifmin, double mub) {
  const auto not_a_number = [](const char* option, double v) {
    return InputError(std::string(option) + ": " + common::QuotedEscaped(RealText(v)) +
                      " is not a number");
  };
  if (!std::isfinite(cl)) throw not_a_number("--cl", cl);
  upperlim::Problem check;
  check.cl = cl;
  check.fmin_index = ifmin;
  switch (upperlim::check_problem(check).status) {
    case upperlim::Status::cl_out_of_range:
      throw InputError("--cl: " + RealText(cl) + " is outside [0.8, 0.995]");
    case upperlim::Status::fmin_index_out_of_range:
      throw InputError("--fmin-index: " + std::to_string(ifmin) + " is outside 1 to 7");
    default:
      break;
  }
  if (!std::isfinite(mub)) throw not_a_number("--background", mub);
  if (!(mub >= 0.0)) throw InputError("--background: " + RealText(mub) + " is negative");
  check.mub = mub;
  return check;
}

// A refusal of the engine, with the command line's message: a confidence level or fraction index
// that the tables do not cover names the folder and the two settings.
[[noreturn]] void EngineRefusal(const upperlim::TableSet& t, const upperlim::Problem& s, const upperlim::Result& r) {
  if (r.status == upperlim::Status::critical_value_out_of_range)
    throw InputError("the tables in \"" + t.folder() + "\" do not cover --cl " +
                     common::ShortestReal(s.cl) + " with --fmin-index " +
                     std::to_string(s.fmin_index) + ": " + r.message);
  throw InputError(r.message);
}

// ---- events ----

// One event list, checked as the command line checks an events file (an event named by its index
// instead of its file and line), then sorted by signal fraction keeping each event's pair.
struct EventList {
  // Both vectors share one order: fb[i] belongs to the event of fc[i]. With a zero background fb
  // stays empty, even if the caller supplied fractions.
  std::vector<double> fc, fb;  // sorted; fb only when the background needs it
};

EventList CheckEvents(std::span<const double> fc, const std::span<const double>* fb, double mub,
                      const std::string& where) {
  const bool need = mub != 0.0;
  const std::size_t n = fc.size();
  upperlim::Problem count;
  count.fc = fc;
  if (upperlim::check_problem(count).status == upperlim::Status::too_many_events)
    throw InputError(where + "fractions: more than " + std::to_string(upperlim::kMaxEvents) +
                     " events");
  if (fb != nullptr && fb->size() != n && !(need && fb->size() < n))
    throw InputError(where + "background_fractions holds " + std::to_string(fb->size()) +
                     " values for " + std::to_string(n) + " events");
  std::vector<common::Event> events(n);
  auto real_problem = [&](const std::string& name, std::size_t i, double v,
                          const char* what) -> void {
    const std::string at = where + name + "[" + std::to_string(i) + "]: ";
    if (!std::isfinite(v)) throw InputError(at + common::QuotedEscaped(RealText(v)) + " is not a number");
    if (!(v >= 0.0 && v <= 1.0))
      throw InputError(at + what + " fraction " + RealText(v) + " is outside [0, 1]");
  };
  for (std::size_t i = 0; i < n; ++i) {
    real_problem("fractions", i, fc[i], "signal");
    events[i].fc = fc[i];
    if (fb != nullptr && i < fb->size()) {
      real_problem("background_fractions", i, (*fb)[i], "background");
      events[i].fb = (*fb)[i];
      events[i].has_fb = true;
    } else if (need) {
      throw InputError(where + "fractions[" + std::to_string(i) +
                       "]: the background fraction is missing (every event needs one when "
                       "--background is not 0)");
    }
  }
  std::string message;
  if (!common::SortEvents(events, need, message)) throw InputError(where + message);
  EventList out;
  out.fc.reserve(n);
  for (const auto& e : events) out.fc.push_back(e.fc);
  if (need) {
    out.fb.reserve(n);
    for (const auto& e : events) out.fb.push_back(e.fb);
  }
  return out;
}

// ---- one limit ----

// The limit and, when c is given, the other methods' limits from the same problem
// (upperlim/comparison.h), for the events ev with the settings s. `threads`: the call's thread
// budget (upperlim::Settings::threads): 1 on the workers of the many-list calls, 0 (every core)
// for one list.
void Compute(const upperlim::TableSet& t, const EventList& ev, const upperlim::Problem& s,
             upperlim::Workspace& ws, upperlim::Result& r, int threads,
             upperlim::Comparison* c = nullptr) {
  upperlim::Problem p = s;
  p.fc = ev.fc;
  p.fb = ev.fb;
  p.settings.threads = threads;
  upperlim::compute_limit(t, p, ws, r);
  if (c != nullptr) *c = upperlim::compare_limits(p);
}

py::dict ResultDict(const upperlim::TableSet& t, const upperlim::Result& r,
                    const upperlim::Comparison& c, std::int64_t n, const upperlim::Problem& s) {
  if (r.status != upperlim::Status::ok) EngineRefusal(t, s, r);
  py::dict d;
  d["limit"] = r.limit;
  d["n"] = n;
  d["cl"] = s.cl;
  d["fmin"] = upperlim::kFminNominal[s.fmin_index];
  d["fmin_index"] = s.fmin_index;
  d["background"] = s.mub;
  d["iflag"] = r.flags;
  py::list flags;
  for (const std::string& w : upperlim::flag_words(r.flags)) flags.append(w);
  d["flags"] = flags;
  const upperlim::OptimumInterval& o = r.optimum;  // all 0 where the engine gives none
  py::dict interval;
  interval["low"] = o.low_index;
  interval["high"] = o.high_index;
  interval["low_fraction"] = o.low_fraction;
  interval["high_fraction"] = o.high_fraction;
  interval["events_inside"] = o.events_inside;
  d["interval"] = interval;
  py::list ranges;
  for (const auto& e : r.excluded) ranges.append(py::make_tuple(e.low, e.high));
  d["excluded_ranges"] = ranges;
  d["road"] = std::string(upperlim::road_name(r.road));
  d["root_choice"] = s.settings.root_choice == upperlim::RootChoice::Specified ? "specified" : "last";
  d["messages"] = r.messages;
  d["comparison"] = ComparisonDict(c);
  return d;
}

py::dict Limit(const py::capsule& tables, const Array& fc, const std::optional<Array>& fb, double cl,
               std::int64_t ifmin, double mub, const std::string& root_choice) {
  const auto set = Set(tables);
  upperlim::Problem s = CheckSettings(cl, ifmin, mub);
  s.settings.root_choice = RootChoiceOf(root_choice);
  std::span<const double> fbv;
  if (fb) fbv = View(*fb);
  const EventList ev = CheckEvents(View(fc), fb ? &fbv : nullptr, s.mub, "");
  upperlim::Workspace ws;
  upperlim::Result r;
  upperlim::Comparison c;
  {
    py::gil_scoped_release release;
    Compute(*set, ev, s, ws, r, 0, &c);
  }
  return ResultDict(*set, r, c, static_cast<std::int64_t>(ev.fc.size()), s);
}

// The count-only limits of a batch (Poisson, Feldman-Cousins) depend on the event count alone,
// the level and background being those of every list: each count's are computed once, by the
// first worker that needs them (Feldman-Cousins costs milliseconds, far more than a limit).
class CountLimits {
 public:
  CountLimits(double background, double cl) : b_(background), cl_(cl) {}
  void fill(std::int64_t n, upperlim::Comparison& c) {
    {
      std::lock_guard guard(lock_);
      if (const auto it = done_.find(n); it != done_.end()) {
        c.poisson = it->second.first;
        c.feldman_cousins = it->second.second;
        return;
      }
    }
    c.poisson = upperlim::poisson_limit(n, b_, cl_);
    c.feldman_cousins = upperlim::feldman_cousins_limit(n, b_, cl_);
    std::lock_guard guard(lock_);
    done_.emplace(n, std::make_pair(c.poisson, c.feldman_cousins));
  }

 private:
  double b_, cl_;
  std::mutex lock_;
  std::map<std::int64_t, std::pair<upperlim::ComparisonLimit, upperlim::ComparisonLimit>> done_;
};

// The settings of a many-list call, and its background fraction lists (none, or one per list).
upperlim::Problem ManySettings(std::size_t lists, std::size_t fbs, double cl, std::int64_t ifmin,
                               double mub, const std::string& root_choice) {
  upperlim::Problem s = CheckSettings(cl, ifmin, mub);
  s.settings.root_choice = RootChoiceOf(root_choice);
  if (fbs != 0 && fbs != lists)
    throw InputError("background_fractions holds " + std::to_string(fbs) + " lists for " +
                     std::to_string(lists) + " event lists");
  return s;
}

// The workers of a many-list call: `threads` (0: one per core), never more than `tasks`, at
// least one.
std::size_t WorkerCount(std::int64_t threads, std::size_t tasks) {
  const std::size_t n = threads > 0 ? static_cast<std::size_t>(threads)
                                    : std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min(n, tasks));
}

// Many lists on `threads` threads (0: one per core), each with its own workspace; list k always
// gives the same result as Limit on it alone.
py::list Limits(const py::capsule& tables, const std::vector<Array>& lists,
                const std::vector<std::optional<Array>>& fbs, double cl, std::int64_t ifmin,
                double mub, std::int64_t threads, const std::string& root_choice) {
  const auto set = Set(tables);
  const upperlim::Problem s = ManySettings(lists.size(), fbs.size(), cl, ifmin, mub, root_choice);
  std::vector<EventList> events;
  events.reserve(lists.size());
  for (std::size_t k = 0; k < lists.size(); ++k) {
    std::span<const double> fbv;
    const bool has_fb = !fbs.empty() && fbs[k].has_value();
    if (has_fb) fbv = View(*fbs[k]);
    events.push_back(CheckEvents(View(lists[k]), has_fb ? &fbv : nullptr, s.mub,
                                 "list " + std::to_string(k) + ": "));
  }

  std::vector<upperlim::Result> results(lists.size());
  std::vector<upperlim::Comparison> compared(lists.size());
  CountLimits counts(s.mub, s.cl);
  std::vector<std::string> failures;  // exceptions inside the workers, by thread
  {
    py::gil_scoped_release release;
    const std::size_t nthreads = WorkerCount(threads, lists.size());
    failures.resize(nthreads);
    common::WorkCounter next(static_cast<std::int64_t>(events.size()));
    auto worker = [&](int id) {
      try {
        upperlim::Workspace ws;
        for (std::int64_t i; next.next(i);) {
          const auto k = static_cast<std::size_t>(i);
          Compute(*set, events[k], s, ws, results[k], 1);
          const EventList& ev = events[k];
          compared[k].maximum_gap = upperlim::maximum_gap_limit(ev.fc, ev.fb, s.mub, s.cl);
          counts.fill(static_cast<std::int64_t>(ev.fc.size()), compared[k]);
        }
      } catch (const std::exception& e) {
        failures[static_cast<std::size_t>(id)] = e.what();
        next.stop();
      } catch (...) {
        failures[static_cast<std::size_t>(id)] = "internal error in a worker thread";
        next.stop();
      }
    };
    // This thread works too; one that cannot be created (a process limit, a pids cgroup) leaves
    // its share to the others (the interpreter goes on).
    common::run_workers(static_cast<int>(nthreads), worker);
  }
  for (const auto& f : failures)
    if (!f.empty()) throw StopReached(f);
  py::list out;
  for (std::size_t k = 0; k < results.size(); ++k) {
    try {
      out.append(ResultDict(*set, results[k], compared[k],
                            static_cast<std::int64_t>(events[k].fc.size()), s));
    } catch (const InputError& e) {
      throw InputError("list " + std::to_string(k) + ": " + e.what());
    }
  }
  return out;
}

// Many lists into arrays: limit, iflag, status (0 ok, else the engine's refusal code: limit NaN),
// n and the optimum interval's end points of list k at index k. No Python object per list: the
// events are checked, sorted and computed on the worker threads with the interpreter's lock
// released; a bad list raises, as in Limits, the message of the lowest such index.
py::dict LimitsArrays(const py::capsule& tables, const std::vector<Array>& lists,
                      const std::vector<std::optional<Array>>& fbs, double cl, std::int64_t ifmin,
                      double mub, std::int64_t threads, const std::string& root_choice) {
  const auto set = Set(tables);
  const upperlim::Problem s = ManySettings(lists.size(), fbs.size(), cl, ifmin, mub, root_choice);
  const std::size_t count = lists.size();
  std::vector<std::span<const double>> fc(count), fb(count);
  std::vector<char> has_fb(count, 0);
  for (std::size_t k = 0; k < count; ++k) {
    fc[k] = View(lists[k]);
    if (!fbs.empty() && fbs[k].has_value()) {
      fb[k] = View(*fbs[k]);
      has_fb[k] = 1;
    }
  }
  py::array_t<double> limit(static_cast<py::ssize_t>(count));
  py::array_t<std::int64_t> iflag(static_cast<py::ssize_t>(count)), n(static_cast<py::ssize_t>(count)),
      low(static_cast<py::ssize_t>(count)), high(static_cast<py::ssize_t>(count));
  py::array_t<std::int8_t> status(static_cast<py::ssize_t>(count));
  double* limit_out = limit.mutable_data();
  std::int64_t *iflag_out = iflag.mutable_data(), *n_out = n.mutable_data(),
               *low_out = low.mutable_data(), *high_out = high.mutable_data();
  std::int8_t* status_out = status.mutable_data();
  std::size_t bad = count;  // the lowest index of a list that was refused, and its message
  std::string bad_message, failure;
  {
    py::gil_scoped_release release;
    common::WorkCounter next(static_cast<std::int64_t>(count));
    std::mutex lock;
    auto worker = [&](int) {
      upperlim::Workspace ws;
      upperlim::Result r;
      for (std::int64_t i; next.next(i);) {
        const auto k = static_cast<std::size_t>(i);
        try {
          const EventList ev = CheckEvents(fc[k], has_fb[k] ? &fb[k] : nullptr, s.mub,
                                           "list " + std::to_string(k) + ": ");
          Compute(*set, ev, s, ws, r, 1);
          const bool ok = r.status == upperlim::Status::ok;
          limit_out[k] = ok ? r.limit : std::numeric_limits<double>::quiet_NaN();
          iflag_out[k] = ok ? r.flags : 0;
          status_out[k] = static_cast<std::int8_t>(r.status);
          n_out[k] = static_cast<std::int64_t>(ev.fc.size());
          low_out[k] = ok && r.optimum.valid ? r.optimum.low_index : 0;
          high_out[k] = ok && r.optimum.valid ? r.optimum.high_index : 0;
        } catch (const InputError& e) {
          std::lock_guard guard(lock);
          if (k < bad) {
            bad = k;
            bad_message = e.what();
          }
        } catch (const std::exception& e) {
          std::lock_guard guard(lock);
          failure = e.what();
          next.stop();
        }
      }
    };
    common::run_workers(static_cast<int>(WorkerCount(threads, count)), worker);  // as above
  }
  if (!failure.empty()) throw StopReached(failure);
  if (bad < count) throw InputError(bad_message);
  py::dict d;
  d["limit"] = limit;
  d["iflag"] = iflag;
  d["status"] = status;
  d["n"] = n;
  d["interval_low"] = low;
  d["interval_high"] = high;
  return d;
}

// ---- the statistic ----

// CMax of an event list at total mean x: the largest interval confidence level over the sizes
// with f(m) above the minimum fraction, as fup computes it (with a background, on the interval
// table weighted for the trial total x).
py::dict CMax(const py::capsule& tables, const Array& fc, const std::optional<Array>& fb, double x,
              std::int64_t ifmin, double mub) {
  const auto set = Set(tables);
  const upperlim::Problem s = CheckSettings(0.9, ifmin, mub);
  if (!(std::isfinite(x) && x > 0.0)) throw InputError("mean: " + RealText(x) + " is not positive");
  if (s.mub != 0.0 && !(x > s.mub))
    throw InputError("mean: " + RealText(x) + " is not above the background " + RealText(s.mub));
  std::span<const double> fbv;
  if (fb) fbv = View(*fb);
  const EventList ev = CheckEvents(View(fc), fb ? &fbv : nullptr, s.mub, "");
  const auto n = static_cast<std::int64_t>(ev.fc.size());
  std::vector<double> c(static_cast<std::size_t>(n) + 2), b, f(static_cast<std::size_t>(n) + 1);
  c[0] = 0.0;
  std::copy(ev.fc.begin(), ev.fc.end(), c.begin() + 1);
  c[static_cast<std::size_t>(n) + 1] = 1.0;
  const double fmin[1] = {upperlim::kFmin[s.fmin_index]};
  double value[1] = {0.0};
  std::int64_t size[1] = {-1};
  std::int64_t istat = 0;
  bool valid = false;
  {
    py::gil_scoped_release release;
    if (s.mub != 0.0) {
      b.assign(static_cast<std::size_t>(n) + 2, 0.0);
      std::copy(ev.fb.begin(), ev.fb.end(), b.begin() + 1);
      b[static_cast<std::size_t>(n) + 1] = 1.0;
      const double wb = s.mub / x;
      BuildWeightedIntervalTable(n, c.data(), b.data(), 1.0 - wb, wb, f.data());
    } else {
      BuildIntervalTable(n, c.data(), f.data());
    }
    valid = upperlim::cmax_of_events(*set, x, n, f.data(), fmin, upperlim::kMeanMax, value, size, istat);
  }
  if (!valid)
    throw InputError("the interval confidence level lookup failed at mean " + RealText(x) +
                     " (status " + std::to_string(istat) + ")");
  py::dict d;
  d["value"] = value[0];
  d["size"] = size[0];
  d["status"] = istat;
  return d;
}

double CriticalValue(const py::capsule& tables, double cl, double mu, std::int64_t ifmin) {
  const auto set = Set(tables);
  const upperlim::Problem s = CheckSettings(cl, ifmin, 0.0);
  if (!(std::isfinite(mu) && mu > 0.0)) throw InputError("mean: " + RealText(mu) + " is not positive");
  tables::CMaxinfError error = tables::CMaxinfError::none;
  const double v = tables::cmaxinf(*set, s.cl, s.fmin_index, mu, error);
  if (error != tables::CMaxinfError::none) {
    upperlim::Result r;
    r.status = upperlim::Status::critical_value_out_of_range;
    r.message = tables::cmaxinf_message(error, s.cl, s.fmin_index);
    r.message.erase(0, r.message.find_first_not_of(' '));
    EngineRefusal(*set, s, r);
  }
  return v;
}

// ---- tables ----

py::capsule LoadTables(const std::string& folder, bool deficit_levels) {
  std::string message;
  if (!tables::CheckTableFolder(folder, message, deficit_levels)) throw InputError(message);
  upperlim::TableSetLoad load;
  {
    py::gil_scoped_release release;
    upperlim::TableOptions options;
    options.deficit_levels = deficit_levels;
    load = upperlim::TableSet::load(folder, options);
  }
  if (!load)
    throw InputError("cannot load the tables: " +
                     (load.error ? load.error->message() : "folder \"" + folder + "\""));
  auto* holder = new Handle;
  holder->set = load.tables;
  return py::capsule(holder, "upperlim.TableSet", [](PyObject* o) {
    delete static_cast<Handle*>(PyCapsule_GetPointer(o, "upperlim.TableSet"));
  });
}

py::list TableFiles(const py::capsule& tables) {
  py::list out;
  // The loop relies on the capsule's handle to keep the set alive, not on the pointer that Set
  // returns.
  for (const auto& f : Set(tables)->files()) {
    py::dict d;
    d["name"] = f.name;
    d["path"] = f.path;
    d["bytes"] = f.bytes;
    d["sha256"] = f.sha256;
    out.append(d);
  }
  return out;
}

// ---- the scan ----

// Checks of the command line's scan options that have no counterpart in the core, in its words.
void CheckPositive(const std::string& option, double v) {
  const std::string text = RealText(v);
  if (!std::isfinite(v)) throw InputError(option + ": \"" + text + "\" is not a number");
  if (!(v > 0.0)) throw InputError(option + ": " + text + " is not positive");
}

struct ScanOptions {
  double cl = 0.9;
  std::int64_t ifmin = 1;
  double mub = 0.0;
  bool model_only = false;
  std::int64_t expected = 0;
  std::int64_t seed = 1;
  std::int64_t threads = 0;
  double grid_accuracy = 1e-3;
  std::string compare = "poisson,maximum-gap";  // --compare
};

upperlim_scan::ScanSettings ScanSettingsOf(const ScanOptions& o) {
  const upperlim::Problem s = CheckSettings(o.cl, o.ifmin, o.mub);
  upperlim_scan::ScanSettings st;
  st.cl = s.cl;
  st.ifmin = s.fmin_index;
  st.mub = s.mub;
  st.subtract_background = !o.model_only;
  if (o.expected < 0) throw InputError("--expected: " + std::to_string(o.expected) + " is below 0");
  if (o.expected > upperlim_scan::kMaxExpected)
    throw InputError("--expected: " + std::to_string(o.expected) + " is above " +
                     std::to_string(upperlim_scan::kMaxExpected) + " pseudo-experiments per mass");
  st.expected = o.expected;
  if (o.seed < 0) throw InputError("--seed: " + std::to_string(o.seed) + " is below 0");
  st.seed = static_cast<std::uint64_t>(o.seed);
  if (o.threads < 0) throw InputError("--threads: " + std::to_string(o.threads) + " is below 1");
  const unsigned cores = std::thread::hardware_concurrency();
  st.threads = o.threads > 0 ? static_cast<int>(std::min<std::int64_t>(o.threads, 1024))
                             : static_cast<int>(cores > 0 ? cores : 1);
  CheckPositive("--grid-accuracy", o.grid_accuracy);
  st.grid_accuracy = o.grid_accuracy;
  std::string message;
  if (!upperlim_scan::ParseComparedMethods(o.compare, st.compare, message)) throw InputError(message);
  return st;
}

// The columns of PREFIX.csv (upperlim_scan::ScanColumns, same order; the names without the
// CSV's unit suffixes, so mass and sigma_limit, not mass_GeV and sigma_limit_cm^2), NaN where the
// CSV cell is empty; the integer columns come with a mask of the rows that lack them.
py::dict ScanColumnsDict(const upperlim_scan::PreparedScan& prepared,
                         const upperlim_scan::ScanSettings& settings,
                         const upperlim_scan::ScanResult& result) {
  using Kind = upperlim_scan::ScanColumn::Kind;
  py::dict d;
  std::vector<bool> missing(result.masses.size(), false);
  for (const upperlim_scan::ScanColumn& c : upperlim_scan::ScanColumns(prepared, settings, result)) {
    const py::str name(c.name);
    switch (c.kind) {
      case Kind::real: d[name] = ArrayOf(c.reals); break;
      case Kind::integer:
        d[name] = ArrayOf(c.integers);
        for (std::size_t i = 0; i < missing.size(); ++i)
          if (!c.present[i]) missing[i] = true;
        break;
      case Kind::text: d[name] = c.texts; break;
    }
  }
  py::array_t<bool> mask(static_cast<py::ssize_t>(missing.size()));
  for (std::size_t i = 0; i < missing.size(); ++i) mask.mutable_data()[i] = missing[i];
  d["_missing"] = mask;  // rows whose integer limit columns (iflag, events_inside) are empty
  return d;
}

py::dict RunPrepared(const upperlim::TableSet& tables,
                     const std::string& folder, upperlim_scan::PreparedScan& prepared,
                     const upperlim_scan::ScanSettings& settings, double exposure = 1.0,
                     bool has_efficiency = false) {
  // The warnings the command line writes, in its order.
  std::vector<std::string> warnings = prepared.warnings;
  for (const auto& m : prepared.masses) warnings.insert(warnings.end(), m.warnings.begin(), m.warnings.end());
  if (prepared.events_outside > 0)
    warnings.push_back(std::to_string(prepared.events_outside) + " of " +
                       std::to_string(prepared.events_read) +
                       " events lie outside the window and are left out");
  upperlim_scan::ScanResult result;
  {
    py::gil_scoped_release release;
    result = upperlim_scan::RunScan(prepared, settings, tables);
  }
  for (const auto& r : result.masses)
    if (r.status == "ok" && upperlim::has_flag(r.limit.flags, upperlim::Flag::RootSearchFailed))
      warnings.push_back("mass " + common::ShortestReal(r.mass) +
                         ": the root search failed (flag 64); the limit reported is not reliable");
  py::dict meta;
  meta["from_spectra"] = prepared.from_spectra;
  meta["window"] = py::make_tuple(prepared.window_low, prepared.window_high);
  meta["events_read"] = prepared.events_read;
  meta["events_outside"] = prepared.events_outside;
  meta["background_count"] = prepared.mub;
  meta["background_subtracted"] = prepared.subtract;
  meta["cl"] = settings.cl;
  meta["fmin_index"] = settings.ifmin;
  meta["fmin"] = upperlim::kFminNominal[settings.ifmin];
  meta["expected"] = settings.expected;
  meta["seed"] = settings.seed;
  meta["tables"] = folder;
  meta["warnings"] = warnings;
  py::dict out;
  out["columns"] = ScanColumnsDict(prepared, settings, result);
  out["meta"] = meta;
  out["record"] = upperlim_python::MakeScanRecord(tables, folder, std::move(prepared), settings,
                                                  std::move(result), exposure, has_efficiency);
  return out;
}

// The table set of a scan, checked as the command line checks it: serving the confidence level
// and fraction index.
const upperlim::TableSet& ScanTables(const Handle& h, const upperlim_scan::ScanSettings& st) {
  std::string message;
  if (!upperlim_scan::CheckCoverage(*h.set, st.cl, st.ifmin, message)) throw InputError(message);
  return *h.set;
}

py::dict ScanSpectra(const py::capsule& tables, const Array& energies, const std::vector<double>& masses,
                     const std::vector<std::pair<Array, Array>>& spectra,
                     const std::optional<std::pair<Array, Array>>& efficiency,
                     const std::optional<std::pair<Array, Array>>& background, double sigma0,
                     std::optional<double> exposure, std::optional<std::pair<double, double>> window,
                     const ScanOptions& options) {
  Handle& h = HandleOf(tables);
  upperlim_scan::ScanSettings st = ScanSettingsOf(options);
  upperlim_scan::SpectraProblem p;
  CheckPositive("--sigma0", sigma0);
  p.sigma0 = sigma0;
  if (exposure) {
    CheckPositive("--exposure", *exposure);
    p.exposure = *exposure;
  }
  if (window) {
    const auto [lo, hi] = *window;
    const std::string text = RealText(lo) + ":" + RealText(hi);
    if (!std::isfinite(lo) || !std::isfinite(hi)) throw InputError("--window: \"" + text + "\" is not EMIN:EMAX");
    if (!(lo >= 0.0 && hi > lo)) throw InputError("--window: " + text + " is not a range (0 <= EMIN < EMAX)");
    p.window_given = true;
    p.window_low = lo;
    p.window_high = hi;
  }
  const upperlim::TableSet& scan_tables = ScanTables(h, st);
  const auto e = View(energies);
  p.energies.assign(e.begin(), e.end());
  p.masses = masses;
  for (const auto& xy : spectra) p.spectra.push_back(CurveOf(xy));
  if (efficiency) p.efficiency = CurveOf(*efficiency);
  if (background) p.background = CurveOf(*background);
  upperlim_scan::PreparedScan prepared;
  std::string message;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = upperlim_scan::PrepareSpectraScan(p, st, prepared, message);
  }
  if (!ok) throw InputError(message);
  return RunPrepared(scan_tables, h.set->folder(), prepared, st, p.exposure, !p.efficiency.x.empty());
}

// ---- tables: a file's text, or a frame's columns ----

// A real as Python's repr writes it: the shortest digits that read back to the same double,
// positional for decimal exponents -4 to 15 (an integral value with ".0"), else d.ddde+XX. The
// text a frame's number is named by in messages, as it reads in the frame.
std::string PythonRepr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // [-]d[.ddd]e(+|-)XX
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  const auto count = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    if (count <= exponent + 1) return sign + digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0') + ".0";
    return sign + digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
           digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  const int magnitude = exponent < 0 ? -exponent : exponent;
  return sign + digits.substr(0, 1) + (count > 1 ? "." + digits.substr(1) : "") + "e" +
         (exponent < 0 ? "-" : "+") + (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
}

// A tabular input as the scan's readers take it: the text of a file (str or bytes), or a table
// from memory, (header, columns), each column a float64 array (a column of numbers, NaN for an
// empty cell, read as they are) or a list of the cells' texts. A table from memory reads as the
// file it would be written as: the header on line 1, row k on line k + 2; header cells and texts
// trimmed of blanks, as in a comma-separated file.
upperlim_scan::TextTable TableOf(const std::string& source, const py::object& given) {
  upperlim_scan::TextTable t;
  std::string message;
  if (py::isinstance<py::str>(given) || py::isinstance<py::bytes>(given)) {
    if (!upperlim_scan::ReadTextTable(source, given.cast<std::string>(), t, message))
      throw InputError(message);
    return t;
  }
  const auto [header, columns] = given.cast<std::pair<std::vector<std::string>, std::vector<py::object>>>();
  t.source = source;
  if (header.empty()) throw InputError(source + " is empty (a header row is needed)");
  t.header_line = 1;
  bool all_numbers = true;
  for (const std::string& name : header) {
    t.header.emplace_back(common::Trim(name));
    double v;
    if (!common::ParseReal(t.header.back(), v)) all_numbers = false;
  }
  if (all_numbers)
    throw InputError(source + ": line 1: the first row holds numbers, not column names (a header "
                     "row is needed)");
  if (columns.size() != header.size()) throw InputError("internal: one column per header cell was expected");
  std::size_t rows = 0;
  std::vector<std::vector<std::string>> texts(columns.size());
  t.numbers.resize(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (py::isinstance<py::array>(columns[c])) {
      const auto values = View(columns[c].cast<Array>());
      t.numbers[c].assign(values.begin(), values.end());
      for (const double v : values) texts[c].push_back(std::isnan(v) ? std::string() : PythonRepr(v));
    } else {
      for (const std::string& cell : columns[c].cast<std::vector<std::string>>())
        texts[c].emplace_back(common::Trim(cell));
    }
    if (c > 0 && texts[c].size() != rows) throw InputError("internal: columns of one length were expected");
    rows = texts[c].size();
  }
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<std::string> row;
    for (auto& column : texts) row.push_back(std::move(column[r]));
    t.rows.push_back(std::move(row));
    t.lines.push_back(static_cast<std::int64_t>(r) + 2);
  }
  return t;
}

// A fractions table (read by the command line's own reader).
py::dict ScanFractions(const py::capsule& tables, const std::string& source, const py::object& table,
                       const ScanOptions& options) {
  Handle& h = HandleOf(tables);
  upperlim_scan::ScanSettings st = ScanSettingsOf(options);
  const upperlim::TableSet& scan_tables = ScanTables(h, st);
  std::vector<upperlim_scan::FractionsMass> masses;
  upperlim_scan::PreparedScan prepared;
  std::string message;
  if (!upperlim_scan::ParseFractionsTable(TableOf(source, table), masses, message) ||
      !upperlim_scan::PrepareFractionsScan(masses, st, prepared, message))
    throw InputError(message);
  return RunPrepared(scan_tables, h.set->folder(), prepared, st);
}

// A file's bytes as the command line reads them (lines bounded at 1 MiB, so that an endless
// input is refused instead of filling memory).
py::bytes ReadFileBytes(const std::string& path) {
  std::string text, message;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = upperlim_scan::ReadWholeFile(path, text, message);
  }
  if (!ok) throw InputError(message);
  return py::bytes(text);
}

// The readers of the scan's files, on a file's text or a frame's columns (TableOf).
py::array_t<double> ParseEvents(const std::string& source, const py::object& table,
                                const std::string& column) {
  std::vector<double> energies;
  std::string message;
  if (!upperlim_scan::ParseEventsTable(TableOf(source, table), column, energies, message))
    throw InputError(message);
  return ArrayOf(energies);
}

py::tuple ParseSpectra(const std::string& source, const py::object& table) {
  std::vector<double> masses;
  std::vector<upperlim_scan::Curve> spectra;
  std::string message;
  if (!upperlim_scan::ParseSpectraTable(TableOf(source, table), masses, spectra, message))
    throw InputError(message);
  py::list curves;
  for (const auto& c : spectra) curves.append(py::make_tuple(ArrayOf(c.x), ArrayOf(c.y)));
  return py::make_tuple(ArrayOf(masses), curves);
}

py::tuple ParseCurve(const std::string& source, const py::object& table) {
  upperlim_scan::Curve c;
  std::string message;
  if (!upperlim_scan::ParseCurveTable(TableOf(source, table), c, message)) throw InputError(message);
  return py::make_tuple(ArrayOf(c.x), ArrayOf(c.y));
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The optimum interval engine and the mass scan (see the upperlim package).";
  records::set_stop_hook(&stop_to_exception);

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const InputError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const KindError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const StopReached& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });

  py::class_<ScanOptions>(m, "ScanOptions")
      .def(py::init<>())
      .def_readwrite("cl", &ScanOptions::cl)
      .def_readwrite("fmin_index", &ScanOptions::ifmin)
      .def_readwrite("background", &ScanOptions::mub)
      .def_readwrite("background_model_only", &ScanOptions::model_only)
      .def_readwrite("expected", &ScanOptions::expected)
      .def_readwrite("seed", &ScanOptions::seed)
      .def_readwrite("threads", &ScanOptions::threads)
      .def_readwrite("grid_accuracy", &ScanOptions::grid_accuracy)
      .def_readwrite("compare", &ScanOptions::compare);

  m.def("load_tables", &LoadTables, py::arg("folder"), py::arg("deficit_levels") = true);
  m.def("installed_table_folder", [](const std::string& path, const std::string& relative) {
    return tables::InstalledTableFolder(path, relative);
  }, py::arg("path"), py::arg("relative"));
  m.def("table_files", &TableFiles, py::arg("tables"));
  m.def("limit", &Limit, py::arg("tables"), py::arg("fc"), py::arg("fb"), py::arg("cl"),
        py::arg("fmin_index"), py::arg("background"), py::arg("root_choice"));
  m.def("limits", &Limits, py::arg("tables"), py::arg("lists"), py::arg("fbs"), py::arg("cl"),
        py::arg("fmin_index"), py::arg("background"), py::arg("threads"), py::arg("root_choice"));
  m.def("limits_arrays", &LimitsArrays, py::arg("tables"), py::arg("lists"), py::arg("fbs"),
        py::arg("cl"), py::arg("fmin_index"), py::arg("background"), py::arg("threads"),
        py::arg("root_choice"));
  m.def("cmax", &CMax, py::arg("tables"), py::arg("fc"), py::arg("fb"), py::arg("mean"),
        py::arg("fmin_index"), py::arg("background"));
  m.def("critical_value", &CriticalValue, py::arg("tables"), py::arg("cl"), py::arg("mean"),
        py::arg("fmin_index"));
  m.def("scan_spectra", &ScanSpectra, py::arg("tables"), py::arg("energies"), py::arg("masses"),
        py::arg("spectra"), py::arg("efficiency"), py::arg("background"), py::arg("sigma0"),
        py::arg("exposure"), py::arg("window"), py::arg("options"));
  m.def("scan_fractions", &ScanFractions, py::arg("tables"), py::arg("source"), py::arg("table"),
        py::arg("options"));
  m.def("read_file", &ReadFileBytes, py::arg("path"));
  m.def("parse_events", &ParseEvents, py::arg("source"), py::arg("table"), py::arg("column"));
  m.def("parse_spectra", &ParseSpectra, py::arg("source"), py::arg("table"));
  m.def("parse_curve", &ParseCurve, py::arg("source"), py::arg("table"));
  m.attr("max_events") = upperlim::kMaxEvents;
  py::list status_names;  // by the engine's status code, as limits_arrays reports it
  for (int i = 0; i <= static_cast<int>(upperlim::Status::unsupported_setting); ++i)
    status_names.append(std::string(upperlim::status_name(static_cast<upperlim::Status>(i))));
  m.attr("status_names") = py::tuple(status_names);
  upperlim_python::BindScanRecord(m);
  upperlim_python::AddCombine(m, &Set);
}
