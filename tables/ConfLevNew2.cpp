// ConfLevNew: interval confidence level C_m(x, mu) from the finer table "CLtableNew.txt"
// (44 levels, 51 means on the grid e^((i-1)/20), m = 0 .. 5) for 1 <= mu <= 12 and m <= 5;
// every other case, and every case while the finer table is switched off, goes to ConfLev.
#include <cmath>
#include <span>

#include "records/records.h"
#include "tables/families.h"
#include "tables/level_interp.h"
#include "tables/lookups.h"
#include "tables/tables.h"

namespace {

using CLTabNew = tables::ConfLevNewFamily::Table;

constexpr const char* kFile = "CLtableNew.txt";

// Reads "CLtableNew.txt": the 44 levels (10F9.5), then for each of the 51 means its header
// (F9.5,6I4) and, per m with a non-empty list, its x-values (10F9.5). Reals are parsed as 32-bit
// floats and widened, counts as 32-bit integers and widened. A list longer than 44 levels ends the
// run (fatal stop) before anything is stored past the table.
void load_cltabnew(const tables::detail::LoadContext& ctx, tables::ConfLevNewFamily& g_conflevnew) {
  auto& t = g_conflevnew.cltabnew;
  auto in = ctx.open_input(kFile);
  const records::Format fcl("(10F9.5)");
  const records::Format fhead("(F9.5,6I4)");
  float cl4[CLTabNew::kLevels];
  float mean4 = 0.0f;
  std::int32_t nxcl4[CLTabNew::kSizes];
  float xcl4[CLTabNew::kLevels];
  in->read(fcl, {std::span<float>(cl4)});
  for (int j = 0; j < CLTabNew::kLevels; ++j) t.cl[j] = static_cast<double>(cl4[j]);
  for (int i = 0; i < CLTabNew::kMeans; ++i) {
    in->read(fhead, {mean4, std::span<std::int32_t>(nxcl4)});
    t.mean[i] = static_cast<double>(mean4);
    for (int m = 0; m < CLTabNew::kSizes; ++m) {
      if (nxcl4[m] > CLTabNew::kLevels) {
        tables::detail::reject_count(kFile, "nxcl", nxcl4[m], 0, CLTabNew::kLevels);
      }
      t.nxcl[i][m] = static_cast<std::int64_t>(nxcl4[m]);
    }
    for (int m = 0; m < CLTabNew::kSizes; ++m) {
      const std::int64_t n = t.nxcl[i][m];
      if (n <= 0) continue;
      in->read(fcl, {std::span<float>(xcl4, static_cast<std::size_t>(n))});
      for (std::int64_t j = 0; j < n; ++j) t.xcl[i][m][j] = static_cast<double>(xcl4[j]);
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

}  // namespace

// ConfLevNew(m, x, mu, icode): C_m(x, mu) as ConfLev, from the finer table (grid e^((i-1)/20),
//   44 levels) for mu <= 12 and m <= 5 while it is switched on; every other case is ConfLev's
//   result and icode. The first call after start or after usenewconfl loads "CLtableNew.txt"
//   (when switched on), whatever its arguments.
// The finer table when switched on; the family is there (without a file read) when it is off.
void tables::detail::load_conflevnew(const LoadContext& ctx, ConfLevNewFamily& into) {
  into.usenew = ctx.options.fine_levels;
  if (into.usenew) load_cltabnew(ctx, into);
}

double tables::conflevnew(const TableSet& t, std::int64_t m, double x, double mu, std::int64_t& icode) {
  const ConfLevNewFamily& fam = t.conflevnew();
  if (mu > tables::grids::kFineMeanTop || m > tables::grids::kFineSizeTop || !fam.usenew) return conflev(t, m, x, mu, icode);
  return tables::detail::level_lookup(fam.cltabnew, tables::grids::kFineBinsPerLog, m, x, mu, icode);
}

double ConfLevNew(const std::int64_t& m, const double& x, const double& mu, std::int64_t& icode) {
  return tables::conflevnew(tables::default_tables(), m, x, mu, icode);
}

double usenewconfl(const std::int32_t& use) {
  tables::DefaultTablesAccess::switch_fine_levels(use != 0);
  return 0.0;
}

