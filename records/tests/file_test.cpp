// Files and stops: opening existing files, the cut at the first write, and what the normal and
// the fatal stop leave on disk and print.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "records.h"

namespace {

namespace fs = std::filesystem;
using records::Format;
using records::InputFile;
using records::OutputFile;

// Reads through a separate stream, so it sees only bytes that have reached the file, not records
// still held in an OutputFile's buffer. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs each test inside its own new directory, made the current one, so bare names such as "out"
// never meet files of another test. The current directory belongs to the whole process, so these
// tests must not share a process with threads that rely on it.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/records_file_test_XXXXXX";
    // mkdtemp overwrites the six X's in place, which is why tmpl is a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Step out before deleting: with the current directory gone, the next SetUp would fail to read
    // its path.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // caller opens the file.
  static void put(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }
  fs::path old_, dir_;
};

TEST_F(Files, OpeningAMissingFileIsFatalWithTheSystemsReason) {
  // The statement runs in a child process and the pattern is matched against its standard error; ^
  // and $ make any extra output a failure.
  EXPECT_EXIT(InputFile::open_existing("CMaxf.txt"), testing::ExitedWithCode(2),
              "^open existing file \"CMaxf.txt\"\nNo such file or directory\n$");
  EXPECT_EXIT(OutputFile::open_existing("ULoutput"), testing::ExitedWithCode(2),
              "^open existing file \"ULoutput\"\nNo such file or directory\n$");
  EXPECT_FALSE(fs::exists("ULoutput"));  // never created
}

TEST_F(Files, AnInputFileIsReadRecordByRecordFromDisk) {
  put("table.txt", "  1.5  2.5\n    3\n");
  auto f = InputFile::open_existing("table.txt");
  double a = 0, b = 0;
  std::int64_t k = 0;
  f->read(Format("(2F5.1)"), {a, b});
  f->read(Format("(I5)"), {k});
  EXPECT_EQ(a, 1.5);
  EXPECT_EQ(b, 2.5);
  EXPECT_EQ(k, 3);
  EXPECT_TRUE(f->at_end());
}

TEST_F(Files, AnOutputFileIsCutAtTheFirstWriteAndAppendedAfterwards) {
  // 3000 + 5 = 3005 bytes, far longer than the new records, so a missing cut would leave a visible
  // tail.
  put("out", std::string(3000, 'x') + "\nold\n");
  {
    auto f = OutputFile::open_existing("out");
    EXPECT_EQ(slurp("out").size(), 3005u);  // opening alone changes nothing
    f->write(Format("(I3)"), {1});
    f->write(Format("(I3)"), {2});
    f->write_list({3});
  }
  // Read after the block, whose end destroys the file object and so flushes it. The list-directed
  // 3 stands in column 21, behind 20 blanks.
  EXPECT_EQ(slurp("out"), "  1\n  2\n" + std::string(19, ' ') + " 3\n");
}

TEST_F(Files, AnOutputFileNeverWrittenKeepsItsContent) {
  put("out", "old content\n");
  {
    auto f = OutputFile::open_existing("out");
    f->flush();
  }
  EXPECT_EQ(slurp("out"), "old content\n");
}

TEST_F(Files, TheFatalStopWritesOutAndClosesEveryOpenFileFirst) {
  put("a", "old a\n");
  put("b", "old b\n");
  EXPECT_EXIT(
      {
        auto fa = OutputFile::open_existing("a");
        auto fb = OutputFile::open_existing("b");
        fa->write(Format("('first of a')"));
        fb->write(Format("('first of b')"));
        fa->write(Format("('second of a')"));
        records::standard_output().write_record("a message");
        records::fatal_stop("where it happened", "what went wrong");
      },
      testing::ExitedWithCode(2), "^where it happened\nwhat went wrong\n$");
  // The child process wrote these files in the directory it shares with the parent, so the parent
  // can check them after the child's exit.
  EXPECT_EQ(slurp("a"), "first of a\nsecond of a\n");
  EXPECT_EQ(slurp("b"), "first of b\n");
}

TEST_F(Files, TheNormalStopExitsWith0PrintsNothingAndKeepsTheRecords) {
  put("a", "old\n");
  EXPECT_EXIT(
      {
        auto fa = OutputFile::open_existing("a");
        fa->write(Format("(F6.2)"), {1.25});
        records::normal_stop();
      },
      testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(slurp("a"), "  1.25\n");
}

TEST_F(Files, WritingToAClosedFileIsAFatalStop) {
  put("a", "");
  auto fa = OutputFile::open_existing("a");
  fa->close();
  EXPECT_EXIT(fa->write(Format("(I3)"), {1}), testing::ExitedWithCode(2), "file is closed");
}

TEST(StandardOutput, WritesEveryRecordOutAtOnce) {
  testing::internal::CaptureStdout();
  records::standard_output().write(Format("(1X,'***** Modified RZERO ... TOO MANY FUNCTION CALLS')"));
  records::standard_output().write_record("hypothesis 1: text");
  // Two descriptors for three items: the list is used again for the 3, which starts a new record.
  records::standard_output().write(Format("(2I3)"), {1, 2, 3});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " ***** Modified RZERO ... TOO MANY FUNCTION CALLS\nhypothesis 1: text\n  1  2\n  3\n");
}

}  // namespace
