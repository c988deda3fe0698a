// The specified engine interface: UpperLim, fup and upperlimcom, as thin wrappers over the
// re-entrant engine (engine.cpp) on the lookups' default table set and one default workspace,
// with the messages and stops that the interface prescribes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "records/records.h"
#include "tables/lookups.h"
#include "upperlim/engine.h"
#include "upperlim/fupcom.h"
#include "upperlim/upperlim.h"

namespace {

upperlim::detail::EngineState& default_state() {
  static upperlim::detail::EngineState* const state = [] {
    auto* s = new upperlim::detail::EngineState();  // lives to the end of the run
    s->reserve(0);
    return s;
  }();
  return *state;
}

[[noreturn]] void stop_after_message() { records::normal_stop(); }

// A critical value out of its table's range: the message of CMaxinf and the normal stop.
[[noreturn]] void critical_value_stop(const upperlim::detail::CriticalValueStop& s) {
  const auto e = static_cast<tables::CMaxinfError>(s.error);
  records::standard_output().write_record(tables::cmaxinf_message(e, s.cl, s.ifmin));
  records::normal_stop();
}

}  // namespace

upperlim::detail::FupCom& fupcom = default_state().com;

const UpperLimCom& upperlimcom() { return default_state().rec; }

// fup(x, i): the interval confidence function of the default workspace's event list and settings
// (those of the last UpperLim call). The call index i does not affect the result.
double fup(const double& x, const std::int32_t& i) {
  static_cast<void>(i);
  try {
    return upperlim::detail::interval_confidence(tables::default_tables(), default_state().com, x);
  } catch (const upperlim::detail::CriticalValueStop& s) {
    critical_value_stop(s);
  }
}

// Upper limit on the expected signal count by the optimum interval method (see upperlim.h):
// the argument checks with their messages and stops, the ends of fc (and fb) set in the caller's
// arrays, then the engine's limit search on the default table set and workspace.
double UpperLim(const double& cl, const std::int64_t& ifmin, const std::int64_t& n,
                std::span<double> fc, const double& mub, std::span<double> fb,
                std::int64_t& iflag) {
  auto& out = records::standard_output();
  if (n > kMaxEvents) {
    out.write_list({n, ", the number of events, is above ", kMaxEvents});
    stop_after_message();
  }
  if (n < 0) {
    out.write_list({n, ", the number of events, is below 0"});
    stop_after_message();
  }
  const auto needed = static_cast<std::size_t>(n) + 2;
  if (fc.size() < needed) {
    records::fatal_stop("UpperLim", "the signal fraction array holds fewer than n + 2 entries");
  }
  if (mub != 0.0 && fb.size() < needed) {
    records::fatal_stop("UpperLim", "the background fraction array holds fewer than n + 2 entries");
  }

  upperlim::detail::EngineState& st = default_state();
  st.reserve(n);
  fc[0] = 0.0;
  fc[n + 1] = 1.0;
  if (mub != 0.0) {
    fb[0] = 0.0;
    fb[n + 1] = 1.0;
  }
  // The specified interface's interval tables use every available core (thread budget 0).
  const upperlim::detail::SearchProblem problem{
      n, fc.data(), mub != 0.0 ? fb.data() : nullptr, mub, cl, ifmin,
      upperlim::Settings{upperlim::RootChoice::Specified, 0}};
  upperlim::detail::prepare_problem(st, problem, upperlim::detail::Preparation::problem);

  if (cl < 0.8 || cl > 0.995) {
    out.write_list({cl, " is out of the permissible confidence level range."});
    stop_after_message();
  }
  if (ifmin < 1 || ifmin > 7) {
    out.write_list({ifmin, " is out of the permissible value selecting fmin."});
    stop_after_message();
  }
  try {
    const upperlim::detail::SearchOutcome found =
        upperlim::detail::search_limit(tables::default_tables(), st, problem);
    iflag = found.flags;
    return found.limit;
  } catch (const upperlim::detail::CriticalValueStop& s) {
    critical_value_stop(s);
  }
}
