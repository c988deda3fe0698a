// The batch program's command line and where it takes its tables from, run as a program.
//
// The installed layout is laid out by hand: a copy of the built VORAXUpper in PREFIX/bin and the
// closed-form fixture tables in its installed table folder beside it. The working directories
// hold the shipped tables (data/tables) when they hold tables at all, so a record tells which
// set it was computed with: the references are runs of the build-tree program in folders holding
// that set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tables/testing.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

const char* const kTables[] = {"CMaxf.txt",   "CMaxfLow.txt",   "CMaxflowNew.txt", "y_vs_CLf.txt",
                               "CLtable.txt", "CLtableNew.txt", "ymintable.txt"};
// One event, then eight (the second also reads "CLtable.txt").
const std::string kInput = "1.0e-42 10.0 25.3 1 1 1 1 1 1 1 1 1 1 1\n"
                           "2.0e-42 20.0 41.7 0.05 0.1 0.2 0.3 0.45 0.6 0.8 1 1 1 1\n";

// SHA-256 by coreutils' sha256sum, an outside reference.
std::string sha256sum(const fs::path& p) { return capture("sha256sum '" + p.string() + "'").substr(0, 64); }

// Every file of a folder with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(dir)) m[e.path().filename().string()] = read_file(e.path());
  return m;
}

struct Outcome {
  int status = -1;
  std::string out, err, ulout;
};

class BatchCommandLine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/batch_command_line_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    prefix_ = root_ / "prefix";
    fs::create_directories(prefix_ / "bin");
    installed_exe_ = prefix_ / "bin" / "VORAXUpper";
    fs::copy_file(VORAXUPPER_PATH, installed_exe_);
    fs::path tables = prefix_ / "bin" / BIN_TO_TABLES;
    fs::create_directories(tables);
    tables::testing::write_all_simple_tables(tables.string());
    char real[PATH_MAX + 1];
    ASSERT_NE(::realpath(tables.c_str(), real), nullptr);
    installed_tables_ = real;
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    char tmpl[] = "/tmp/batch_command_line_run_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void copy_tables(const fs::path& from, const fs::path& to, const std::string& except = "") {
    for (const char* t : kTables)
      if (t != except) fs::copy_file(from / t, to / t, fs::copy_options::overwrite_existing);
  }
  static fs::path shipped() { return fs::path(SOURCE_ROOT) / "data" / "tables"; }

  // Runs exe with these arguments in dir; ULinput and ULoutput are written first unless null.
  static Outcome run(const fs::path& exe, const fs::path& dir, const std::string& args = "",
                     const std::string* input = &kInput) {
    if (input != nullptr) {
      write_file(dir / "ULinput", *input);
      write_file(dir / "ULoutput", "old\n");
    }
    const fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt";
    const std::string cmd = "cd '" + dir.string() + "' && '" + exe.string() + "' " + args + " > '" +
                            out.string() + "' 2> '" + err.string() + "'";
    const int st = std::system(cmd.c_str());
    Outcome r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    r.ulout = read_file(dir / "ULoutput");
    return r;
  }

  // ULoutput of the build-tree program on kInput in a fresh folder holding these tables.
  std::string reference(const fs::path& tables) {
    const fs::path d = dir_ / "reference";
    fs::create_directory(d);
    copy_tables(tables, d);
    const Outcome r = run(VORAXUPPER_PATH, d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.ulout).size(), 2u) << r.ulout;
    fs::remove_all(d);
    return r.ulout;
  }

  static inline fs::path root_, prefix_, installed_exe_, installed_tables_;
  fs::path dir_;
};

TEST_F(BatchCommandLine, TheInstalledProgramUsesItsInstalledTablesWhenTheFolderHoldsNone) {
  const std::string expected = reference(installed_tables_);
  ASSERT_NE(expected, reference(shipped())) << "the two table sets must give different records";
  const Outcome r = run(installed_exe_, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "tables: the working directory holds none of the seven table files; using the installed "
                   "tables in " + installed_tables_.string() + "\n");
  EXPECT_EQ(r.ulout, expected);
}

TEST_F(BatchCommandLine, AFolderHoldingAllTablesIsUsedAndTheInstalledOnesAreNot) {
  const std::string expected = reference(shipped());
  copy_tables(shipped(), dir_);
  const Outcome r = run(installed_exe_, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.ulout, expected);
}

TEST_F(BatchCommandLine, AFolderHoldingSomeTablesStopsAtTheMissingOneNamingBothPlaces) {
  // Without "CLtable.txt" the first hypothesis runs (it never needs it), the second stops.
  copy_tables(shipped(), dir_, "CLtable.txt");
  const std::string first_record = lines_of(reference(shipped()))[0] + "\n";
  const Outcome r = run(installed_exe_, dir_);
  EXPECT_EQ(r.status, 2);
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_NE(lines[0].find("\"CLtable.txt\" in the working directory " + fs::canonical(dir_).string()),
            std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("No such file or directory"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("6 of the 7 table files (missing: CLtable.txt)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(installed_tables_.string()), std::string::npos) << lines[1];
  EXPECT_EQ(r.ulout, first_record);
}

TEST_F(BatchCommandLine, VersionGivesTheSha256OfEachTableARunWouldRead) {
  struct Case {
    const char* what;
    bool with_tables;
  };
  for (const Case c : {Case{"tables in the folder", true}, Case{"the installed tables", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (c.with_tables) copy_tables(shipped(), dir_);
    const fs::path read_from = c.with_tables ? dir_ : installed_tables_;
    const auto before = snapshot(dir_);
    const Outcome r = run(installed_exe_, dir_, "--version", nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 9u) << r.out;
    EXPECT_EQ(lines[0], "VORAXUpper " PROJECT_VERSION_TEXT);
    EXPECT_NE(lines[1].find(fs::canonical(read_from).string()), std::string::npos) << lines[1];
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(lines[2 + i], sha256sum(read_from / kTables[i]) + "  " + kTables[i]);
    EXPECT_EQ(snapshot(dir_), before);
  }
  // A table that is not there is named as such.
  copy_tables(shipped(), dir_);
  fs::remove(dir_ / "ymintable.txt");
  const Outcome r = run(installed_exe_, dir_, "--version", nullptr);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[8].rfind("(missing or unreadable)", 0), 0u) << lines[8];
  EXPECT_NE(lines[8].find("ymintable.txt"), std::string::npos) << lines[8];
}

TEST_F(BatchCommandLine, AnyArgumentPrintsTheUsageAndTouchesNoFile) {
  copy_tables(shipped(), dir_);
  write_file(dir_ / "ULinput", kInput);
  write_file(dir_ / "ULoutput", "results of an earlier run\n");
  const auto before = snapshot(dir_);
  for (const char* args : {"--help", "-h", "help", "ULinput", "''", "--version extra"}) {
    SCOPED_TRACE(args);
    for (const fs::path& exe : {fs::path(VORAXUPPER_PATH), installed_exe_}) {
      const Outcome r = run(exe, dir_, args, nullptr);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("usage: VORAXUpper\n", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
      EXPECT_EQ(snapshot(dir_), before);
    }
  }
}

}  // namespace
