// Runs the built program VORAXUpper in a temporary folder, for what it does without table
// files: a missing ULinput, an empty ULinput, and a first hypothesis that needs a missing table.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class VoraxUpperRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/voraxupper_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  // Runs the program in the folder; returns its exit status.
  int run() {
    const std::string cmd = "cd '" + dir_.string() + "' && '" VORAXUPPER_PATH "' > stdout.txt 2> stderr.txt";
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  fs::path dir_;
};

TEST_F(VoraxUpperRun, StopsWithStatus2AndTheReasonWhenULinputIsMissing) {
  put("ULoutput", "old\n");
  EXPECT_EQ(run(), 2);
  const std::string err = read_file(dir_ / "stderr.txt");
  EXPECT_NE(err.find("ULinput"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir_ / "ULoutput"), "old\n");
}

TEST_F(VoraxUpperRun, EndsWithStatus0AndLeavesULoutputUntouchedForAnEmptyInput) {
  put("ULinput", "\n\n");
  put("ULoutput", "old results\n");
  EXPECT_EQ(run(), 0);
  // The folder holds no tables: the one line naming those used instead, nothing else.
  const std::string out = read_file(dir_ / "stdout.txt");
  EXPECT_EQ(out.rfind("tables: the working directory holds none", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(read_file(dir_ / "stderr.txt"), "");
  EXPECT_EQ(read_file(dir_ / "ULoutput"), "old results\n");
}

TEST_F(VoraxUpperRun, StopsWithStatus2AtTheFirstHypothesisWhenATableFileIsMissing) {
  // The folder holds one of the seven (a copy of the shipped ymintable.txt): its tables are the
  // ones used, never mixed with the build tree's, so the first missing one stops the run.
  fs::copy_file(fs::path(UPPERLIM_SOURCE_TABLES) / "ymintable.txt", dir_ / "ymintable.txt");
  put("ULinput", "1.0e-42 10.0 25.3 0.2 0.5 1 1 1 1 1 1 1 1 1\n");
  put("ULoutput", "old results\n");
  EXPECT_EQ(run(), 2);
  const std::string err = read_file(dir_ / "stderr.txt");
  EXPECT_NE(err.find(".txt"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir_ / "ULoutput"), "old results\n");
}

TEST_F(VoraxUpperRun, TheBuildTreesProgramUsesTheBuildsTablesInAFolderWithNone) {
  // As the installed program uses the installed tables: said on standard output, then the
  // records as with the tables in the folder (the reference example's first hypothesis).
  put("ULinput", "1.0e-42 10.0 25.3 0.2 0.5 1 1 1 1 1 1 1 1 1\n");
  put("ULoutput", "");
  EXPECT_EQ(run(), 0) << read_file(dir_ / "stderr.txt");
  EXPECT_EQ(read_file(dir_ / "stdout.txt"),
            "tables: the working directory holds none of the seven table files; using the build "
            "tree's tables in " + fs::canonical(UPPERLIM_SOURCE_TABLES).string() + "\n");
  const std::string with_build_tables = read_file(dir_ / "ULoutput");
  EXPECT_EQ(with_build_tables.size(), 36u) << with_build_tables;
  for (const fs::directory_entry& e : fs::directory_iterator(UPPERLIM_SOURCE_TABLES))
    if (e.path().extension() == ".txt") fs::copy_file(e.path(), dir_ / e.path().filename());
  put("ULoutput", "");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file(dir_ / "stdout.txt"), "");
  EXPECT_EQ(read_file(dir_ / "ULoutput"), with_build_tables);
}

TEST_F(VoraxUpperRun, SaysWhereItLookedWhenItFindsNoTables) {
  // A copy of the program outside the build tree and any installation finds none: the stop
  // names the working directory and the installed place it looked in.
  fs::create_directories(dir_ / "bin");
  fs::copy_file(VORAXUPPER_PATH, dir_ / "bin" / "VORAXUpper");
  fs::create_directories(dir_ / "work");
  put("work/ULinput", "1.0e-42 10.0 25.3 0.2 0.5 1 1 1 1 1 1 1 1 1\n");
  put("work/ULoutput", "old results\n");
  const std::string cmd = "cd '" + (dir_ / "work").string() + "' && '" + (dir_ / "bin" / "VORAXUpper").string() +
                          "' > stdout.txt 2> stderr.txt";
  const int st = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 2);
  const std::string err = read_file(dir_ / "work" / "stderr.txt");
  EXPECT_NE(err.find("open existing file \"CMaxf.txt\" in the working directory " +
                     fs::canonical(dir_ / "work").string()),
            std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory; the working directory holds none of the 7 table "
                     "files, and there are no installed tables in " + (dir_ / "bin").string() +
                     "/../share/upperlim/tables"),
            std::string::npos) << err;
  EXPECT_EQ(read_file(dir_ / "work" / "ULoutput"), "old results\n");
}

}  // namespace
