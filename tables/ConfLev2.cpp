// ConfLev: interval confidence level C_m(x, mu) from the coarse table "CLtable.txt"
// (22 levels, 41 means on the grid e^((i-1)/10), m = 0 .. 50).
#include <cmath>
#include <span>

#include "records/records.h"
#include "tables/families.h"
#include "tables/level_interp.h"
#include "tables/lookups.h"
#include "tables/tables.h"

namespace {

using CLTab = tables::ConfLevFamily::Table;

constexpr const char* kFile = "CLtable.txt";

}  // namespace

// Reads "CLtable.txt": muval and cmaxval (70F8.4 each), the 22 levels (22F8.5), then for each of
// the 41 means its header (F9.5,51I3) and one (22F9.5) record per m with a non-empty list. Every
// value is read directly as a double. A list longer than 22 levels ends the run (fatal stop)
// before anything is stored past the table.
void tables::detail::load_conflev(const LoadContext& ctx, ConfLevFamily& g_conflev) {
  auto& t = g_conflev.cltab;
  auto in = ctx.open_input(kFile);
  const records::Format f70("(70F8.4)");
  const records::Format f22("(22F8.5)");
  const records::Format fhead("(F9.5,51I3)");
  const records::Format fx("(22F9.5)");
  in->read(f70, {std::span<double>(g_conflev.muval)});
  in->read(f70, {std::span<double>(g_conflev.cmaxval)});
  in->read(f22, {std::span<double>(t.cl)});
  for (int i = 0; i < CLTab::kMeans; ++i) {
    in->read(fhead, {t.mean[i], std::span<std::int64_t>(t.nxcl[i])});
    for (int m = 0; m < CLTab::kSizes; ++m) {
      if (t.nxcl[i][m] > CLTab::kLevels) {
        tables::detail::reject_count(kFile, "nxcl", t.nxcl[i][m], 0, CLTab::kLevels);
      }
    }
    for (int m = 0; m < CLTab::kSizes; ++m) {
      const std::int64_t n = t.nxcl[i][m];
      if (n > 0) in->read(fx, {std::span<double>(t.xcl[i][m], static_cast<std::size_t>(n))});
    }
    t.meanlog[i] = std::log(t.mean[i]);
  }
  ctx.finish(*in);
  tables::detail::mark_rising_lists(t);
  t.deficit = ctx.options.deficit_levels;
  // The deficit form's per-list parts once, for its lookups (the rule as specified needs none).
  t.nodes_ready = false;
  if (t.deficit) tables::detail::mark_deficit_nodes(t);
}

// ConfLev(m, x, mu, icode): C_m(x, mu), the probability that with mu expected over the whole
// range every interval holding at most m events expects less than x.
//   1 for x > mu, 0 for x <= 0, P(m+1, mu) = GAMDIS(mu, m+1) at x = mu; between, the level lists
//   of the two tabulated means bracketing mu (grid e^((i-1)/10)), interpolated as level_lookup
//   describes. Outside 1 <= mu < mean(41), 0 <= m <= 50: GAMDIS(mu, m+1) with icode 1.
//   icode: 0 table value or exact end value; 1 outside the table or fewer than two levels listed;
//   2 (result -1) for mu < 0 or m < 0. Loads "CLtable.txt" on the first call.
double tables::conflev(const TableSet& t, std::int64_t m, double x, double mu, std::int64_t& icode) {
  return tables::detail::level_lookup(t.conflev().cltab, tables::grids::kCoarseBinsPerLog, m, x, mu, icode);
}

double ConfLev(const std::int64_t& m, const double& x, const double& mu, std::int64_t& icode) {
  return tables::conflev(tables::default_tables(), m, x, mu, icode);
}

