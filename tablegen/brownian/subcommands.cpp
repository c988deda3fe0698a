// The "ymintable" and "yvsclf" subcommands of tablegen.
//
// Both files come from the same simulated trials (stream of trial t: seed, ymintable file id, t).
// The trials are cut into blocks of a fixed size; each block's integer counts are kept as a piece
// under the work directory as soon as it is done, so a stopped run resumes, --columns FIRST-LAST
// computes blocks FIRST..LAST only (a job array splits the trials this way), and either file is
// assembled from the kept blocks of the other: "yvsclf" after "ymintable" computes nothing.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "tablegen/brownian/generate.h"
#include "tablegen/common/registry.h"
#include "tablegen/common/work.h"

namespace tablegen::brownian {
namespace {

int run_ymintable(const GenOptions& opts) { return run_large_mean(opts, LargeMeanFile::ymintable); }
int run_yvsclf(const GenOptions& opts) { return run_large_mean(opts, LargeMeanFile::y_vs_clf); }

TABLEGEN_SUBCOMMAND("ymintable", "ymintable.txt",
                    "large-mean levels Cinf(y, f) from window minima of Brownian paths "
                    "(--columns selects blocks of trials)",
                    30, &run_ymintable);
TABLEGEN_SUBCOMMAND("yvsclf", "y_vs_CLf.txt",
                    "large-mean deviations y at each level, from the same trials as ymintable "
                    "(--columns selects blocks of trials)",
                    31, &run_yvsclf);

}  // namespace
}  // namespace tablegen::brownian
