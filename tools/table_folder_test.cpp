// Where the tool looks for its tables, and the checks made on the folder before the engine runs.
#include "tools/table_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tools/run_process.h"

namespace upperlim_tool {
namespace {

using upperlim_tool::testing::TempDir;
using upperlim_tool::testing::WriteFile;

TEST(InstalledTableFolder, IsTakenRelativeToTheExecutablesFolder) {
  EXPECT_EQ(InstalledTableFolder("/opt/x/bin/upperlim", "../share/upperlim/tables"),
            "/opt/x/bin/../share/upperlim/tables");
  EXPECT_EQ(InstalledTableFolder("/upperlim", "../share/t"), "/../share/t");
}

TEST(DefaultTableFolder, FallsBackToTheSourceTreeWhenNothingIsInstalledBesideTheTests) {
  // The test binary lives in the build tree's bin/, where no share/upperlim/tables exists.
  EXPECT_EQ(DefaultTableFolder(), std::string(UPPERLIM_SOURCE_ROOT_DIR) + "/data/tables");
}

TEST(CheckTableFolder, NeedsTheFolderAndEverySevenFiles) {
  TempDir dir;
  std::string msg;
  EXPECT_FALSE(CheckTableFolder(dir / "absent", msg));
  EXPECT_EQ(msg, "table folder \"" + (dir / "absent") + "\" does not exist");
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_FALSE(CheckTableFolder(dir.path(), msg));
    EXPECT_EQ(msg, "table folder \"" + dir.path() + "\" lacks a readable " + kTableFiles[i]);
    WriteFile(dir / kTableFiles[i], "");
  }
  EXPECT_TRUE(CheckTableFolder(dir.path(), msg)) << msg;
  EXPECT_TRUE(CheckTableFolder(dir.path() + "/", msg)) << msg;
}

TEST(CheckTableFolder, RejectsAFolderWhereATableShouldBe) {
  TempDir dir;
  for (const char* f : kTableFiles) WriteFile(dir / f, "");
  ::unlink((dir / "CLtable.txt").c_str());
  ::mkdir((dir / "CLtable.txt").c_str(), 0755);
  std::string msg;
  EXPECT_FALSE(CheckTableFolder(dir.path(), msg));
  EXPECT_NE(msg.find("lacks a readable CLtable.txt"), std::string::npos) << msg;
}

TEST(CheckTableCoverage, AppliesTheLookupsBinTestToTheHeaderCounts) {
  // Rows hold cl = 0.800 + 0.005 (i - 1); the lookup needs trunc((cl - 0.795) * 200) < rows, so
  // 40 rows serve every cl up to 0.995 and 10 rows serve cl up to about 0.845 (not 0.85).
  struct Case {
    const char* header;
    double cl;
    std::int64_t ifmin;
    bool ok;
    const char* message_part;
  };
  const Case cases[] = {
      {"  40   7\n", 0.995, 7, true, ""},
      {"  40   7\n", 0.8, 1, true, ""},
      {"  10   7\n", 0.84, 1, true, ""},
      {"  10   7\n", 0.85, 1, false, "hold 10 confidence levels, too few for --cl 0.85"},
      {"  40   3\n", 0.9, 3, true, ""},
      {"  40   3\n", 0.9, 4, false, "hold 3 minimum fractions, too few for --fmin-index 4"},
      {"  40", 0.9, 1, false, "hold 0 minimum fractions"},  // blank field reads as 0
      {"  4x   7\n", 0.9, 1, false, "does not hold two counts"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "CMaxf.txt", c.header);
    std::string msg;
    EXPECT_EQ(CheckTableCoverage(dir.path(), c.cl, c.ifmin, msg), c.ok)
        << "header \"" << c.header << "\" cl " << c.cl << " ifmin " << c.ifmin << ": " << msg;
    if (!c.ok) {
      EXPECT_NE(msg.find(c.message_part), std::string::npos) << msg;
    }
  }
}

}  // namespace
}  // namespace upperlim_tool
