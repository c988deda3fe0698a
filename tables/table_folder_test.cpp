// Where the programs look for their tables, the checks made on the folder before the engine runs,
// and the one list of the table names as CMake reads it.
#include "tables/table_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/testing.h"
#include "tables/table_set.h"

namespace tables {
namespace {

using common::testing::TempDir;
using common::testing::WriteFile;

TEST(InstalledTableFolder, IsTakenRelativeToTheExecutablesFolder) {
  EXPECT_EQ(InstalledTableFolder("/opt/x/bin/upperlim", "../share/upperlim/tables"),
            "/opt/x/bin/../share/upperlim/tables");
  EXPECT_EQ(InstalledTableFolder("/upperlim", "../share/t"), "/../share/t");
  // Python's package module: its folder joined with the package's relative path.
  EXPECT_EQ(InstalledTableFolder("/usr/lib/python3/site-packages/upperlim/_args.py", "tables"),
            "/usr/lib/python3/site-packages/upperlim/tables");
  EXPECT_EQ(InstalledTableFolder("upperlim", "tables"), "tables");
}

TEST(ExecutablePath, IsTheRunningTestProgramsAbsolutePath) {
  const std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "tables_test");
}

TEST(DefaultTableFolder, FallsBackToTheSourceTreeWhenNothingIsInstalledBesideTheTests) {
  // The test binary lives in the build tree's bin/, where no share/upperlim/tables exists.
  EXPECT_EQ(DefaultTableFolder(), std::string(UPPERLIM_SOURCE_ROOT) + "/data/tables");
}

TEST(CheckTableFolder, NeedsTheFolderTheSevenFilesAndForTheDeficitLevelsTheTwoOfDeficit) {
  TempDir dir;
  std::string msg;
  EXPECT_FALSE(CheckTableFolder(dir / "absent", msg));
  EXPECT_EQ(msg, "table folder \"" + (dir / "absent") + "\" does not exist");
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_FALSE(CheckTableFolder(dir.path(), msg));
    EXPECT_EQ(msg, "table folder \"" + dir.path() + "\" lacks a readable " + kTableFileNames[i]);
    WriteFile(dir / kTableFileNames[i], "");
  }
  // The seven serve the specified level rule; the general interface's also needs deficit/.
  EXPECT_TRUE(CheckTableFolder(dir.path(), msg, false)) << msg;
  EXPECT_TRUE(CheckTableFolder(dir.path() + "/", msg, false)) << msg;
  ::mkdir((dir / "deficit").c_str(), 0755);
  for (const char* f : tables::kDeficitTableFileNames) {
    EXPECT_FALSE(CheckTableFolder(dir.path(), msg));
    EXPECT_EQ(msg, "table folder \"" + dir.path() + "\" lacks a readable " + f +
                       " (the critical values of the levels near the whole range; the seven files "
                       "alone serve only the specified level rule)");
    WriteFile(dir / f, "");
  }
  EXPECT_TRUE(CheckTableFolder(dir.path(), msg)) << msg;
  EXPECT_TRUE(CheckTableFolder(dir.path() + "/", msg)) << msg;
}

// CMake's install rules and install test read the names from tables/table_names.h
// (cmake/table_names.cmake); the build passes what it read, to be compared with the array.
TEST(TableFileNames, AreWhatCMakeReadsFromTheirHeader) {
  std::istringstream cmake(UPPERLIM_TABLE_FILES_FROM_CMAKE);
  std::vector<std::string> read;
  for (std::string name; cmake >> name;) read.push_back(name);
  ASSERT_EQ(read.size(), std::size(kTableFileNames));
  for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], kTableFileNames[i]);
}

TEST(CheckTableFolder, RejectsAFolderWhereATableShouldBe) {
  TempDir dir;
  for (const char* f : kTableFileNames) WriteFile(dir / f, "");
  ::unlink((dir / "CLtable.txt").c_str());
  ::mkdir((dir / "CLtable.txt").c_str(), 0755);
  std::string msg;
  EXPECT_FALSE(CheckTableFolder(dir.path(), msg));
  EXPECT_NE(msg.find("lacks a readable CLtable.txt"), std::string::npos) << msg;
}

}  // namespace
}  // namespace tables
