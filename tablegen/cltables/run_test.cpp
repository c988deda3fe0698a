// End-to-end runs of the "cltablenew" and "cltable" subcommands: quick mode, thread counts,
// split and merged work, resumption. Each run is a separate tablegen process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/testing.h"
#include "tablegen/cltables/cltables.h"
#include "tablegen/common/work.h"
#include "special/special.h"
#include "tables/tables.h"
#include "tables/testing.h"

namespace {

namespace cl = tablegen::cltables;

// Runs tablegen with the given arguments (and --allow-dirty: these tests run in work trees that
// may hold uncommitted changes); returns its exit status. Standard error goes to `err` if given.
int tablegen_run_plain(const std::string& args, const std::string& err = "/dev/null") {
  const std::string cmd = std::string(TABLEGEN_EXE) + " " + args + " 2>'" + err + "'";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
int tablegen_run(const std::string& args, const std::string& err = "/dev/null") {
  return tablegen_run_plain(args + " --allow-dirty", err);
}

// Standard output of a shell command, without its last line feed.
std::string slurp_cmd(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string slurp(const std::string& path) {
  std::string s;
  EXPECT_TRUE(tablegen::read_file(path, s)) << path;
  return s;
}

// Quick mode writes both files, the lookups load them, and the values are right within the
// quick mode's Monte Carlo error: with 2e4 trials per n, sigma(C) <= 0.5 sqrt(sum w_n^2 / 2e4)
// <= 1.5e-3 (sum w_n^2 <= 0.18 for mu >= 1); 5 sigma plus the lookup's interpolation error
// (below 2e-3 with exact tables) gives 1e-2.
TEST(QuickRun, WritesBothFilesAndTheLookupsLoadThem) {
  const common::testing::TempDir dir_tmp("cltables_run_quick");
  const std::string dir = dir_tmp.path();
  ASSERT_EQ(tablegen_run("cltablenew --quick --threads 2 --out " + dir + " --work " + dir + "/w"), 0);
  ASSERT_EQ(tablegen_run("cltable --quick --threads 2 --out " + dir + " --work " + dir + "/w"), 0);
  const std::string manifest = slurp(dir + "/MANIFEST");
  EXPECT_NE(manifest.find("CLtableNew.txt sha256="), std::string::npos);
  EXPECT_NE(manifest.find("CLtable.txt sha256="), std::string::npos);

  ASSERT_EQ(chdir(dir.c_str()), 0);
  tables::testing::reset_ConfLev();
  tables::testing::reset_ConfLevNew();
  double worst = 0;
  for (double mu : {1.3, 2.9, 7.7, 11.9, 15.0, 33.3, 54.4})
    for (double frac : {0.2, 0.35, 0.5, 0.7, 0.9}) {
      const double x = mu * frac;
      const double c = cl::c0_closed_form(x, mu);
      if (!std::isfinite(c) || c < 0.05 || c > 0.995) continue;
      std::int64_t m = 0, icode = -1;
      const double v = ConfLevNew(m, x, mu, icode);
      EXPECT_EQ(icode, 0);
      worst = std::max(worst, std::fabs(v - c));
    }
  EXPECT_LE(worst, 1e-2);
  // Larger m through ConfLev: the end point exactly, interior values inside [0, P(N > m)].
  for (std::int64_t m : {6, 20, 45}) {
    const double mu = 50.0, a = static_cast<double>(m + 1);
    std::int64_t icode = -1;
    EXPECT_EQ(ConfLev(m, mu, mu, icode), GAMDIS(mu, a));
    EXPECT_EQ(icode, 0);
    const double inner = ConfLev(m, 0.6 * mu, mu, icode);
    EXPECT_EQ(icode, 0);
    EXPECT_GE(inner, 0.0);
    EXPECT_LE(inner, GAMDIS(mu, a));
  }
}

// The file is bit-identical whatever the thread count. 140000 trials are three blocks per event
// count (the last one partial), so blocks of one count are summed in whatever order threads
// finish them.
TEST(Reproducibility, SameBitsForOneThreadAndFour) {
  const common::testing::TempDir dir_tmp("cltables_run_threads");
  const std::string dir = dir_tmp.path();
  const std::string common = "cltablenew --trials 140000 --seed 77 ";
  ASSERT_GT(140000, 2 * cl::kBlock);
  ASSERT_EQ(tablegen_run(common + "--threads 1 --out " + dir + "/one --work " + dir + "/w1"), 0);
  ASSERT_EQ(tablegen_run(common + "--threads 4 --out " + dir + "/four --work " + dir + "/w4"), 0);
  const std::string one = slurp(dir + "/one/CLtableNew.txt");
  ASSERT_GT(one.size(), 10000u);
  EXPECT_TRUE(one == slurp(dir + "/four/CLtableNew.txt")) << "1 thread vs 4";
}

// The same bits whatever the split of the work into event-count ranges merged afterwards; a run
// that lost a piece recomputes just that piece and gives the same bits again.
TEST(Reproducibility, SameBitsForTwoMergedHalvesAndAfterResumption) {
  const common::testing::TempDir dir_tmp("cltables_run_split");
  const std::string dir = dir_tmp.path();
  const std::string common = "cltablenew --trials 3000 --seed 77 ";
  ASSERT_EQ(tablegen_run(common + "--threads 2 --out " + dir + "/whole --work " + dir + "/w1"), 0);
  const std::string whole = slurp(dir + "/whole/CLtableNew.txt");

  const int nmax = cl::nmax_for(cl::cltablenew_layout());
  const std::string half = std::to_string(nmax / 2);
  ASSERT_EQ(tablegen_run(common + "--columns 1-" + half + " --out " + dir + "/split --work " + dir +
                         "/ws"),
            0);
  EXPECT_FALSE(tablegen::file_exists(dir + "/split/CLtableNew.txt")) << "written from half the pieces";
  ASSERT_EQ(tablegen_run(common + "--columns " + std::to_string(nmax / 2 + 1) + "-" +
                         std::to_string(nmax) + " --threads 3 --out " + dir + "/split --work " +
                         dir + "/ws"),
            0);
  ASSERT_EQ(tablegen_run(common + "--merge --out " + dir + "/merged --work " + dir + "/ws"), 0);
  EXPECT_TRUE(whole == slurp(dir + "/merged/CLtableNew.txt")) << "all columns vs two merged halves";

  // Lose one piece and run again.
  ASSERT_EQ(std::system(("rm " + dir + "/w1/CLtableNew.txt/*/n0020").c_str()), 0);
  ASSERT_EQ(tablegen_run(common + "--merge --out " + dir + "/none --work " + dir + "/w1"), 1)
      << "merge must refuse while a piece is missing";
  EXPECT_FALSE(tablegen::file_exists(dir + "/none/CLtableNew.txt"));
  ASSERT_EQ(tablegen_run(common + "--out " + dir + "/again --work " + dir + "/w1"), 0);
  EXPECT_TRUE(whole == slurp(dir + "/again/CLtableNew.txt")) << "resumed run";

  // A different seed must change the file (the streams depend on it).
  ASSERT_EQ(tablegen_run("cltablenew --trials 3000 --seed 78 --out " + dir + "/other --work " + dir +
                         "/w1"),
            0);
  EXPECT_FALSE(whole == slurp(dir + "/other/CLtableNew.txt"));
}

TEST(CommandLine, RejectsColumnsOutsideTheEventCountsAndBadSpecs) {
  const common::testing::TempDir dir_tmp("cltables_run_cli");
  const std::string dir = dir_tmp.path();
  const std::string where = " --out " + dir + " --work " + dir + "/w";
  EXPECT_EQ(tablegen_run("cltablenew --quick --columns 1-999" + where), 2);
  EXPECT_EQ(tablegen_run("cltablenew --quick --columns 9-3" + where), 2);
  EXPECT_EQ(tablegen_run("all --columns 1-3" + where), 2);
  EXPECT_NE(tablegen_run("nosuchtable" + where), 0);
  EXPECT_FALSE(tablegen::file_exists(dir + "/CLtableNew.txt"));
}

// Without --work the pieces go beside --out, never into the current folder.
TEST(CommandLine, KeepsPiecesBesideTheOutputFolderByDefault) {
  const common::testing::TempDir dir_tmp("cltables_run_beside");
  const std::string dir = dir_tmp.path();
  ASSERT_TRUE(tablegen::make_dirs(dir + "/cwd"));
  ASSERT_EQ(tablegen_run("cltablenew --trials 600 --seed 5 --out " + dir + "/out"), 0);
  // From another current folder, with a relative --out.
  const std::string cmd = "cd '" + dir + "/cwd' && " + std::string(TABLEGEN_EXE) +
                          " cltablenew --trials 600 --seed 5 --allow-dirty --out rel 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(tablegen::file_exists(dir + "/out/CLtableNew.txt"));
  EXPECT_EQ(std::system(("test -d '" + dir + "/out-work/CLtableNew.txt'").c_str()), 0);
  EXPECT_EQ(std::system(("test -d '" + dir + "/cwd/rel-work/CLtableNew.txt'").c_str()), 0);
  EXPECT_NE(std::system(("test -e '" + dir + "/cwd/tablegen-work'").c_str()), 0);
  EXPECT_NE(std::system(("test -e '" + dir + "/out/tablegen-work'").c_str()), 0);
}

// A kept piece that is sound but holds another event count's histograms (a work folder copied
// or edited) is computed again, so the rerun writes the same file as the first run; a merge with
// such a piece refuses.
TEST(Resumption, RecomputesAPieceThatHoldsAnotherPiecesContent) {
  const common::testing::TempDir dir_tmp("cltables_run_foreign");
  const std::string dir = dir_tmp.path();
  const std::string common = "cltablenew --trials 3000 --seed 77 --work " + dir + "/w ";
  ASSERT_EQ(tablegen_run(common + "--out " + dir + "/first"), 0);
  const std::string first = slurp(dir + "/first/CLtableNew.txt");
  ASSERT_EQ(std::system(("cd " + dir + "/w/CLtableNew.txt/* && cp n0003 n0005").c_str()), 0);
  EXPECT_EQ(tablegen_run(common + "--merge --out " + dir + "/merged"), 1);
  EXPECT_FALSE(tablegen::file_exists(dir + "/merged/CLtableNew.txt"));
  ASSERT_EQ(tablegen_run(common + "--out " + dir + "/again", dir + "/err.txt"), 0);
  EXPECT_TRUE(first == slurp(dir + "/again/CLtableNew.txt")) << "rerun with a foreign piece";
  EXPECT_NE(slurp(dir + "/err.txt").find("1 kept pieces"), std::string::npos) << slurp(dir + "/err.txt");
}

// The generator's sources, here a small repository of their own (TABLEGEN_SOURCE_ROOT), hold a
// modified tracked file: tablegen refuses without --allow-dirty and writes nothing; with it, the
// MANIFEST line says so. Once the change is committed, the pieces made from modified sources are
// not taken: they are computed again (the same bits, made from committed sources).
TEST(Provenance, RefusesModifiedSourcesUnlessAllowedAndMarksTheManifest) {
  if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git not available";
  const common::testing::TempDir dir_tmp("cltables_run_dirty");
  const std::string dir = dir_tmp.path();
  const std::string repo = dir + "/repo", git = "git -C '" + repo + "' ";
  ASSERT_TRUE(tablegen::make_dirs(repo + "/tablegen/common"));
  ASSERT_TRUE(tablegen::write_file_atomic(repo + "/tablegen/common/x.cpp", "int x;\n"));
  const std::string commit = git + "-c user.name=t -c user.email=t@t commit -qam c";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add . && " + commit).c_str()), 0);
  ASSERT_TRUE(tablegen::write_file_atomic(repo + "/tablegen/common/x.cpp", "int y;\n"));
  const std::string env = "TABLEGEN_SOURCE_ROOT='" + repo + "' ";
  const std::string args = "cltablenew --trials 600 --seed 5 --work " + dir + "/w --out " + dir;

  const int refused = std::system((env + TABLEGEN_EXE + " " + args + " 2>'" + dir + "/err.txt'").c_str());
  ASSERT_TRUE(WIFEXITED(refused));
  EXPECT_EQ(WEXITSTATUS(refused), 2);
  EXPECT_NE(slurp(dir + "/err.txt").find("--allow-dirty"), std::string::npos);
  EXPECT_FALSE(tablegen::file_exists(dir + "/CLtableNew.txt"));
  EXPECT_NE(std::system(("test -e '" + dir + "/w'").c_str()), 0) << "work folder made anyway";

  ASSERT_EQ(std::system((env + TABLEGEN_EXE + " " + args + " --allow-dirty 2>/dev/null").c_str()), 0);
  const std::string manifest = slurp(dir + "/MANIFEST");
  EXPECT_NE(manifest.find("-dirty tree=modified "), std::string::npos) << manifest;
  const std::string modified = slurp(dir + "/CLtableNew.txt");

  ASSERT_EQ(std::system(commit.c_str()), 0);
  ASSERT_EQ(std::system((env + TABLEGEN_EXE + " " + args + " 2>'" + dir + "/err.txt'").c_str()), 0);
  EXPECT_NE(slurp(dir + "/err.txt").find("kept pieces"), std::string::npos) << slurp(dir + "/err.txt");
  EXPECT_EQ(slurp(dir + "/MANIFEST").find("tree=modified"), std::string::npos);
  EXPECT_TRUE(modified == slurp(dir + "/CLtableNew.txt"));
}

// Started with descriptors 0, 1 and 2 closed, tablegen still writes the same file, and no message
// lands in a file it writes.
TEST(CommandLine, WorksWithTheStandardDescriptorsClosed) {
  const common::testing::TempDir dir_tmp("cltables_run_closed");
  const std::string dir = dir_tmp.path();
  const std::string args = " cltablenew --trials 600 --seed 5 --allow-dirty --work " + dir + "/w --out ";
  ASSERT_EQ(std::system((std::string(TABLEGEN_EXE) + args + dir + "/open 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((std::string(TABLEGEN_EXE) + args + dir + "/closed <&- >&- 2>&-").c_str()), 0);
  EXPECT_TRUE(slurp(dir + "/open/CLtableNew.txt") == slurp(dir + "/closed/CLtableNew.txt"));
  EXPECT_EQ(slurp(dir + "/closed/MANIFEST").find("tablegen"), std::string::npos);
  EXPECT_EQ(slurp(dir + "/closed/CLtableNew.txt").find("tablegen"), std::string::npos);
}

// --plan computes nothing and names the missing units as --columns ranges: none at first, the
// ones not yet computed after a partial run, also a single lost piece.
TEST(Plan, NamesTheMissingUnitsAsColumnRanges) {
  const common::testing::TempDir dir_tmp("cltables_run_plan");
  const std::string dir = dir_tmp.path();
  const std::string common = std::string(TABLEGEN_EXE) + " cltablenew --trials 600 --seed 5 " +
                             "--allow-dirty --out " + dir + "/out --work " + dir + "/w ";
  auto plan = [&] {
    const std::string cmd = common + "--plan > '" + dir + "/plan.txt' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string line = slurp(dir + "/plan.txt");
    return line.substr(0, line.find(" work="));
  };
  EXPECT_EQ(plan(), "plan file=CLtableNew.txt units=45 done=0 missing=1-45");
  ASSERT_EQ(std::system((common + "--columns 10-20 2>/dev/null").c_str()), 0);
  EXPECT_EQ(plan(), "plan file=CLtableNew.txt units=45 done=11 missing=1-9,21-45");
  ASSERT_EQ(std::system((common + "2>/dev/null").c_str()), 0);
  EXPECT_EQ(plan(), "plan file=CLtableNew.txt units=45 done=45 missing=-");
  ASSERT_EQ(std::system(("rm " + dir + "/w/CLtableNew.txt/*/n0007").c_str()), 0);
  EXPECT_EQ(plan(), "plan file=CLtableNew.txt units=45 done=44 missing=7");
}

// Temporaries left by a run killed between write and rename, beside the table, the MANIFEST and
// a piece, are removed by the next run (their writer, a process of this host, is gone).
TEST(Resumption, RemovesTemporariesOfAKilledRun) {
  const common::testing::TempDir dir_tmp("cltables_run_temps");
  const std::string dir = dir_tmp.path();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string tail = std::string(".tmp.") + host + "." + std::to_string(gone) + ".0";
  const std::string common = "cltablenew --trials 600 --seed 5 --out " + dir + "/out --work " + dir + "/w";
  ASSERT_EQ(tablegen_run(common + " --columns 1-5"), 0);
  const std::string piece_dir = slurp_cmd("ls -d " + dir + "/w/CLtableNew.txt/*");
  const std::vector<std::string> left = {dir + "/out/CLtableNew.txt" + tail, dir + "/out/MANIFEST" + tail,
                                         piece_dir + "/n0003" + tail};
  for (const auto& f : left) ASSERT_TRUE(tablegen::write_file_atomic(f, "half written"));
  ASSERT_EQ(tablegen_run(common), 0);
  EXPECT_TRUE(tablegen::file_exists(dir + "/out/CLtableNew.txt"));
  for (const auto& f : left) EXPECT_FALSE(tablegen::file_exists(f)) << f;
}

}  // namespace
