// Files and stops: opening existing files, the cut at the first write, and what the normal and
// the fatal stop leave on disk and print.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "records/records.h"

namespace {

namespace fs = std::filesystem;
using records::Format;
using records::InputFile;
using records::OutputFile;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/records_file_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void put(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }
  fs::path old_, dir_;
};

TEST_F(Files, OpeningAMissingFileIsFatalWithTheSystemsReason) {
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
  put("out", std::string(3000, 'x') + "\nold\n");
  {
    auto f = OutputFile::open_existing("out");
    EXPECT_EQ(slurp("out").size(), 3005u);  // opening alone changes nothing
    f->write(Format("(I3)"), {1});
    f->write(Format("(I3)"), {2});
    f->write_list({3});
  }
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

// Reads every list-directed group of 5 values, with the records each took, until end of file.
std::vector<double> read_all_lists(InputFile& f, std::vector<std::int64_t>& lines) {
  std::vector<double> all;
  double v[5];
  double* const t[5] = {&v[0], &v[1], &v[2], &v[3], &v[4]};
  while (f.read_list(t) == records::ReadStatus::done) {
    all.insert(all.end(), v, v + 5);
    lines.push_back(f.last_list_first_record());
    lines.push_back(f.last_list_last_record());
  }
  lines.push_back(static_cast<std::int64_t>(f.last_list_items()));
  return all;
}

TEST_F(Files, ReadingFromDiskInChunksGivesWhatTheWholeTextGives) {
  // Records of every length from empty to far beyond one read chunk (64 KiB), values spread over
  // lines, CR LF line ends, and a last line without a line end: the records cross chunk
  // boundaries at every kind of position.
  std::mt19937 rng(12345);
  std::string text;
  for (int i = 0; i < 40000; ++i) {
    const int kind = static_cast<int>(rng() % 10);
    if (kind == 0) text += "\n";
    else if (kind == 1) text += std::string(rng() % 300, ' ') + std::to_string(i) + "\r\n";
    else text += std::to_string(i) + " " + std::to_string(rng() % 1000) + ".5 " + std::to_string(i % 7) + "\n";
  }
  text += std::string(200000, ' ') + "1 2 3 4 5\n";  // one record of more than three chunks
  text += "6 7 8";
  put("ULinput", text);
  std::vector<std::int64_t> disk_lines, text_lines;
  auto disk = InputFile::open_existing("ULinput");
  auto whole = InputFile::from_text("ULinput", text);
  const auto from_disk = read_all_lists(*disk, disk_lines);
  const auto from_text = read_all_lists(*whole, text_lines);
  EXPECT_GT(from_text.size(), 40000u);
  EXPECT_EQ(from_disk, from_text);
  EXPECT_EQ(disk_lines, text_lines);
  EXPECT_EQ(disk->records_read(), whole->records_read());

  // Formatted reads across chunk boundaries: 20000 records of "(10F9.5)".
  std::string table;
  for (int r = 0; r < 20000; ++r) {
    for (int k = 0; k < 10; ++k) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%9.5f", (r * 10 + k) * 0.001);
      table += buf;
    }
    table += "\n";
  }
  put("table.txt", table);
  auto tf = InputFile::open_existing("table.txt");
  std::vector<double> vals(200000);
  tf->read(Format("(10F9.5)"), {std::span<double>(vals)});
  for (std::size_t i = 0; i < vals.size(); i += 997) EXPECT_NEAR(vals[i], static_cast<double>(i) * 0.001, 1e-9) << i;
  EXPECT_EQ(vals.back(), 199.999);
  EXPECT_TRUE(tf->at_end());
}

TEST_F(Files, AnObserverSeesEveryByteReadOnceInOrderAndTheRestOnRequest) {
  // Several chunks of records; a few records are read, then the rest of the file for the
  // observer alone: it has seen the file exactly, and no record is left to read.
  std::string text;
  for (int i = 0; i < 30000; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, "%6d", i * 7919 % 100000);
    text += std::string(b) + " record\n";
  }
  text += "last line without line end";
  put("table.txt", text);
  std::string seen;
  int calls = 0;
  auto f = InputFile::open_existing("table.txt", [&](const char* data, std::size_t n) {
    seen.append(data, n);
    ++calls;
  });
  std::int64_t a = 0, b = 0;
  f->read(Format("(I6)"), {a});
  f->read(Format("(I6)"), {b});
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 7919);
  EXPECT_LT(seen.size(), text.size());  // read as far as needed only
  f->read_rest_for_observer();
  EXPECT_EQ(seen, text);
  EXPECT_GT(calls, 3);
  EXPECT_TRUE(f->at_end());
  EXPECT_EQ(f->read(Format("(I6)"), {a}, true), records::ReadStatus::end_of_file);
  // Without an observer the same file reads as before.
  auto g = InputFile::open_existing("table.txt");
  g->read(Format("(I6)"), {a});
  EXPECT_EQ(a, 0);
}

TEST_F(Files, AnEndlessFileWithoutLineEndsStopsAtTheRecordLimit) {
  // /dev/zero never ends and holds no line feed: the first record is too long.
  auto f = InputFile::open_existing("/dev/zero");
  double a = 0;
  double* const t[1] = {&a};
  EXPECT_EXIT(f->read_list(t), testing::ExitedWithCode(2),
              "^read of file \"/dev/zero\", record 1\nrecord longer than 1048576 characters\n$");
  EXPECT_EXIT(f->read(Format("(F9.5)"), {a}), testing::ExitedWithCode(2), "record longer than");
}

TEST_F(Files, AnExclusiveLockStopsASecondWriterBeforeItWrites) {
  put("ULoutput", "first run's records\n");
  auto first = OutputFile::open_existing("ULoutput");
  first->lock_exclusive();
  // A second open of the file (another run: the death test's child opens its own descriptor).
  EXPECT_EXIT(
      {
        auto second = OutputFile::open_existing("ULoutput");
        second->lock_exclusive();
        second->write_record("second run");
      },
      testing::ExitedWithCode(2), "^lock of file \"ULoutput\"\nthe file is in use by another run");
  EXPECT_EQ(slurp("ULoutput"), "first run's records\n");
  first->close();
  // Released at the close: the next run takes it.
  auto third = OutputFile::open_existing("ULoutput");
  third->lock_exclusive();
  third->write_record("third run");
  third->close();
  EXPECT_EQ(slurp("ULoutput"), "third run\n");
}

TEST(StandardOutput, WritesEveryRecordOutAtOnce) {
  testing::internal::CaptureStdout();
  records::standard_output().write(Format("(1X,'***** Modified RZERO ... TOO MANY FUNCTION CALLS')"));
  records::standard_output().write_record("hypothesis 1: text");
  records::standard_output().write(Format("(2I3)"), {1, 2, 3});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " ***** Modified RZERO ... TOO MANY FUNCTION CALLS\nhypothesis 1: text\n  1  2\n  3\n");
}

}  // namespace
