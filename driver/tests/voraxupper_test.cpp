// Runs the built program VORAXUpper in a temporary folder, for what it does without table
// files: a missing ULinput, an empty ULinput, and a first hypothesis that needs a missing table.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Unlike a change of directory, this leaves the test's own working directory alone; the files
  // are reached through dir_.
  void SetUp() override {
    char tmpl[] = "/tmp/voraxupper_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  // Runs the program in the folder; returns its exit status.
  int run() {
    // The cd comes first, so the redirected output files land in the test folder, and && keeps the
    // program from starting if the cd fails.
    const std::string cmd = "cd '" + dir_.string() + "' && '" VORAXUPPER_PATH "' > stdout.txt 2> stderr.txt";
    const int st = std::system(cmd.c_str());
    // An exit status lies between 0 and 255, so -1 cannot be mistaken for one when the shell was
    // ended by a signal.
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
  // With no hypothesis to compute, the run ends normally even though the folder holds no table.
  put("ULinput", "\n\n");
  put("ULoutput", "old results\n");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file(dir_ / "stdout.txt"), "");
  EXPECT_EQ(read_file(dir_ / "stderr.txt"), "");
  EXPECT_EQ(read_file(dir_ / "ULoutput"), "old results\n");
}

TEST_F(VoraxUpperRun, StopsWithStatus2AtTheFirstHypothesisWhenATableFileIsMissing) {
  // A complete hypothesis of 14 values with n = 3, so reading succeeds and the stop comes from the
  // limit calculation.
  put("ULinput", "1.0e-42 10.0 25.3 0.2 0.5 1 1 1 1 1 1 1 1 1\n");
  put("ULoutput", "old results\n");
  EXPECT_EQ(run(), 2);
  const std::string err = read_file(dir_ / "stderr.txt");
  // Accepts any table name, so the test does not depend on which table is loaded first.
  EXPECT_NE(err.find(".txt"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir_ / "ULoutput"), "old results\n");
}

}  // namespace
