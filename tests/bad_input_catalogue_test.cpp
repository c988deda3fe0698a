// The catalogue of bad input: each class of bad "ULinput" and of bad table file, run through the
// built batch program VORAXUpper in a temporary folder. Every case checks the exit status, the
// diagnostic (two lines on standard error: where, then the cause; or the program's own line on
// standard output) and that the records written before the fault are on disk unchanged.
//
// Reference values: the expected records are those of a clean run of the good hypotheses alone,
// in the same folder with the same tables, so the checks do not depend on any computed number.
// The tables are the simple closed-form fixtures of tables_testing (constant critical value,
// exact largest-gap and proportional levels), which every lookup of a batch run can read.
//
// The first hypothesis has one event, so its root search stays at means up to 10 with interval
// sizes up to 1: it needs "CMaxf.txt", "CMaxfLow.txt", "CMaxflowNew.txt" and "CLtableNew.txt"
// only. The second has eight events and so also needs "CLtable.txt" (sizes above 5 are handed
// to the coarse table); a fault in that file therefore comes after one record is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "tables/table_names.h"
#include "tables/testing.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

const std::string kGood1 = "1.0e-42 10.0 25.3 1 1 1 1 1 1 1 1 1 1 1\n";
const std::string kGood2 = "2.0e-42 20.0 41.7 0.05 0.1 0.2 0.3 0.45 0.6 0.8 1 1 1 1\n";
const std::string kOld = "old content of ULoutput\n";
using tables::kTableFileNames;  // the seven names (tables/table_names.h)

struct Outcome {
  int status = -1;
  std::string out, err, ulout;
};

class BadInputCatalogue : public ::testing::Test {
 protected:
  // The fixture tables are written once (the medium-mean file alone is about 2 MB).
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/bad_input_tables_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tables_ = tmpl;
    tables::testing::write_all_simple_tables(tables_.string());
  }
  static void TearDownTestSuite() { fs::remove_all(tables_); }

  void SetUp() override {
    char tmpl[] = "/tmp/bad_input_run_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* f : kTableFileNames) fs::copy_file(tables_ / f, dir_ / f);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs VORAXUpper in the folder on this ULinput (none when `input` is null), with ULoutput
  // holding kOld (absent when `with_output` is false). `redirect` replaces the redirection of
  // the standard streams (to close one of them, say); `prefix` goes before the command.
  Outcome run(const std::string* input, bool with_output = true,
              const std::string& redirect = "> stdout.txt 2> stderr.txt", const std::string& prefix = "") {
    if (input != nullptr) write_file(dir_ / "ULinput", *input);
    if (with_output) write_file(dir_ / "ULoutput", kOld);
    write_file(dir_ / "stdout.txt", "");
    write_file(dir_ / "stderr.txt", "");
    const std::string cmd =
        prefix + "cd '" + dir_.string() + "' && '" VORAXUPPER_PATH "' " + redirect;
    const int st = std::system(cmd.c_str());
    Outcome r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read_file(dir_ / "stdout.txt");
    r.err = read_file(dir_ / "stderr.txt");
    r.ulout = read_file(dir_ / "ULoutput");
    return r;
  }
  Outcome run(const std::string& input) { return run(&input); }

  // ULoutput of a clean run of these hypotheses (checked to be one 35-column record each).
  std::string reference(const std::string& input, std::size_t records) {
    const Outcome r = run(input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.ulout);
    EXPECT_EQ(lines.size(), records) << r.ulout;
    for (const auto& l : lines) EXPECT_EQ(l.size(), 35u) << l;
    return r.ulout;
  }

  // The fatal stop: status 2, two lines on standard error, the first naming `where`, the second
  // holding `cause`; nothing of it on standard output.
  static void expect_fatal(const Outcome& r, const std::string& where, const std::string& cause) {
    EXPECT_EQ(r.status, 2) << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << "standard error:\n" << r.err;
    EXPECT_NE(lines[0].find(where), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(cause), std::string::npos) << lines[1];
    EXPECT_EQ(r.out.find(cause), std::string::npos) << r.out;
  }

  static inline fs::path tables_;
  fs::path dir_;
};

// ---- bad "ULinput" ----

TEST_F(BadInputCatalogue, ABadValueStopsWithItsCauseAndItemAfterTheRecordsBeforeIt) {
  // The second hypothesis is bad at item `item`; the first one's record must be on disk.
  struct Case {
    const char* what;
    std::string line;
    const char* cause;
  };
  const Case cases[] = {
      {"bad character", "2.0e-42 20.0 41.7 0.05 0.1 x 1 1 1 1 1 1 1 1\n", "bad real number, item 6"},
      {"bad character inside a number", "2.0e-42 20.0 41.7 0.05q 1 1 1 1 1 1 1 1 1 1\n", "bad real number, item 4"},
      {"two decimal points", "2.0e-42 20.0 4.1.7 1 1 1 1 1 1 1 1 1 1 1\n", "bad real number, item 3"},
      {"zero repeat count", "2.0e-42 20.0 41.7 0*1 1 1 1 1 1 1 1 1 1 1\n", "bad or zero repeat count, item 4"},
      {"repeat count not a number", "2.0e-42 20.0 1.5*2 1 1 1 1 1 1 1 1 1 1 1\n", "bad or zero repeat count, item 3"},
      {"repeat count above 200000000", "2.0e-42 300000000*1\n", "bad or zero repeat count, item 2"},
      {"value too large for a double", "2.0e-42 20.0 1e400 1 1 1 1 1 1 1 1 1 1 1\n",
       "range error during floating-point read, item 3"},
      {"value too small for a double", "1e-400 20.0 41.7 1 1 1 1 1 1 1 1 1 1 1\n",
       "range error during floating-point read, item 1"},
  };
  const std::string expected = reference(kGood1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run(kGood1 + c.line + kGood2);
    expect_fatal(r, "list-directed read of \"ULinput\"", c.cause);
    EXPECT_EQ(r.ulout, expected);
  }
}

TEST_F(BadInputCatalogue, ATruncatedLastHypothesisIsNotProcessedAndTheRunEndsNormally) {
  struct Case {
    const char* what;
    std::string tail;
    int values;
  };
  const Case cases[] = {
      {"five values and a line end", "2.0e-42 20.0 41.7 0.05 0.1\n", 5},
      {"spread over two lines", "2.0e-42 20.0\n41.7 0.05 0.1 0.2\n\n", 6},
      {"thirteen values without a line end", "2.0e-42 20.0 41.7 0.05 0.1 0.2 0.3 0.45 0.6 0.8 1 1 1", 13},
  };
  const std::string expected = reference(kGood1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run(kGood1 + c.tail);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("ULinput ends inside hypothesis 2 after " + std::to_string(c.values) +
                         " of 14 values; it is not processed"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.ulout, expected);
  }
}

TEST_F(BadInputCatalogue, AMissingOrUnreadableULinputStopsBeforeULoutputIsTouched) {
  {
    SCOPED_TRACE("missing");
    const Outcome r = run(nullptr);
    expect_fatal(r, "ULinput", "No such file or directory");
    EXPECT_EQ(r.ulout, kOld);
  }
  {
    SCOPED_TRACE("a folder, which opens but cannot be read");
    fs::create_directory(dir_ / "ULinput");
    const Outcome r = run(nullptr);
    expect_fatal(r, "ULinput", "Is a directory");
    EXPECT_EQ(r.ulout, kOld);
  }
}

TEST_F(BadInputCatalogue, AMissingULoutputStopsTheRunAndIsNotCreated) {
  const std::string input = kGood1;
  const Outcome r = run(&input, /*with_output=*/false);
  expect_fatal(r, "ULoutput", "No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "ULoutput"));
}

TEST_F(BadInputCatalogue, AHypothesisReadFromSeveralLinesIsNamedWithItsLines) {
  // List-directed reading goes on over line ends until the fourteen values are read, so a line
  // that stops at its closing 1 takes the rest of its values from the next line (whose own
  // remaining values are skipped). The reading stays as it is; each such hypothesis is named.
  const std::string short1 = "1.0e-42 10.0 25.3 0.2 0.5 1\n";
  const std::string short2 = "2.0e-42 20.0 41.7 0.3 0.6 0.8 1 1 1 1\n";
  // What those reads take (6 values, then 8 of the next line's 10), one hypothesis per line.
  const std::string taken = "1.0e-42 10.0 25.3 0.2 0.5 1 2.0e-42 20.0 41.7 0.3 0.6 0.8 1 1\n"
                            "1.0e-42 10.0 25.3 0.2 0.5 1 2.0e-42 20.0 41.7 0.3 0.6 0.8 1 1\n";
  struct Case {
    const char* what;
    std::string input;
    std::string same_as;  // one hypothesis per line: the same records
    std::size_t records;
    std::string notices;  // standard output, whole
  };
  const Case cases[] = {
      {"short lines pair up", short1 + short2 + short1 + short2 + short1, taken, 2,
       "hypothesis 1: values read from lines 1 to 2\nhypothesis 2: values read from lines 3 to 4\n"
       "ULinput ends inside hypothesis 3 after 6 of 14 values; it is not processed\n"},
      {"spread over three lines after blank ones", kGood1 + "\n\n2.0e-42 20.0\n41.7 0.05 0.1 0.2\n\n 0.3 0.45 0.6 0.8 1 1 1 1\n",
       kGood1 + kGood2, 2, "hypothesis 2: values read from lines 4 to 7\n"},
      {"blank lines alone name nothing", "\n" + kGood1 + "\n\n" + kGood2, kGood1 + kGood2, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = reference(c.same_as, c.records);
    const Outcome r = run(c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.notices);
    EXPECT_EQ(r.ulout, expected);
  }
}

TEST_F(BadInputCatalogue, AValueWithThousandsOfDigitsIsReadAsTheNearestDouble) {
  // 0.2 followed by 1200 zeros is 0.2; so is a sigma0 of 1 followed by 1500 zeros and e-1542.
  const std::string expected = reference(kGood2, 1);
  const std::string zeros(1200, '0');
  const Outcome r = run("2" + std::string(1500, '0') + "e-1542 20.0 41.7 0.05 0.1 0.2" + zeros +
                        " 0.3 0.45 0.6 0.8 1 1 1 1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.ulout, expected);
}

TEST_F(BadInputCatalogue, AnEndlessOrHugeULinputStopsWithTheFatalStopInBoundedMemory) {
  // /dev/zero has no line end: its first record is longer than any record may be. Random bytes
  // give bad values at once: an endless stream through a named pipe, 1 MiB from a fixed seed
  // written over and over, with the slash (which ends a list read, so that a hypothesis would be
  // computed from what came before it) left out. Outside the sanitizer build the run gets 1 GB of
  // address space, which a program holding its whole input would exhaust (std::bad_alloc, status
  // 134).
#ifdef UPPERLIM_SANITIZED_BUILD
  const std::string prefix;
#else
  const std::string prefix = "ulimit -v 1000000; ";
#endif
  std::string bytes(1u << 20, '\0');
  std::mt19937_64 gen(20261222);
  for (char& ch : bytes) {
    ch = static_cast<char>(gen() & 0xff);
    if (ch == '/') ch = '?';
  }
  const fs::path pipe = dir_ / "random.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    const char* source;
    const char* cause;  // empty: any cause
  };
  const Case cases[] = {{"/dev/zero", "record longer than 1048576 characters"}, {pipe.c_str(), ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    fs::remove(dir_ / "ULinput");
    fs::create_symlink(c.source, dir_ / "ULinput");
    pid_t writer = -1;
    if (c.source == pipe.c_str()) {
      writer = ::fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {  // writes until the reader closes the pipe (SIGPIPE ends it)
        const int fd = ::open(pipe.c_str(), O_WRONLY);
        if (fd < 0) ::_exit(1);
        for (;;) {
          std::size_t done = 0;
          while (done < bytes.size()) {
            const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (w <= 0) ::_exit(0);
            done += static_cast<std::size_t>(w);
          }
        }
      }
    }
    const Outcome r = run(nullptr, true, "> stdout.txt 2> stderr.txt", prefix);
    if (writer > 0) {
      ::kill(writer, SIGKILL);  // still blocked in open if the program never read the pipe
      ::waitpid(writer, nullptr, 0);
    }
    if (*c.cause != '\0') expect_fatal(r, "ULinput", c.cause);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 2u) << r.err;
    EXPECT_NE(r.err.find("\"ULinput\""), std::string::npos) << r.err;
    EXPECT_EQ(r.ulout, kOld);
    for (const char ch : r.err)  // the diagnostic names the place; it never echoes the bytes read
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << r.err;
  }
}

TEST_F(BadInputCatalogue, ASecondRunInTheFolderStopsWithoutTouchingULoutput) {
  // This test holds the lock on ULoutput as a first run would while it writes.
  const std::string input = kGood1 + kGood2;
  write_file(dir_ / "ULoutput", kOld);
  const int fd = ::open((dir_ / "ULoutput").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const Outcome r = run(input);
  expect_fatal(r, "lock of file \"ULoutput\"", "in use by another run");
  EXPECT_EQ(r.ulout, kOld);
  ::close(fd);  // the first run ends: the next one runs
  const std::string expected = reference(input, 2);
  EXPECT_EQ(run(input).ulout, expected);
}

TEST_F(BadInputCatalogue, ULinputThatIsULoutputItselfIsReadWholeBeforeItIsCut) {
  // A ULinput that is a link to ULoutput: every hypothesis is computed from the file as it was,
  // although its reading would otherwise go on past the cut that the first record makes. More
  // input than one read chunk (64 KiB) shows it.
  std::string input;
  for (int i = 0; i < 2000; ++i) input += (i % 2 ? kGood1 : kGood2);
  ASSERT_GT(input.size(), 65536u);
  const std::string expected = reference(input, 2000);
  write_file(dir_ / "ULoutput", input);
  fs::remove(dir_ / "ULinput");
  fs::create_symlink("ULoutput", dir_ / "ULinput");
  const Outcome r = run(nullptr, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.ulout, expected);
}

TEST_F(BadInputCatalogue, AClosedStandardStreamNeverLetsMessagesIntoULoutput) {
  // A closed descriptor 1 or 2 must not be taken by a file the program opens: ULoutput then
  // holds the records alone, whatever the program prints.
  const std::string no_end = "3.0e-42 30.0 55.2 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.85 0.9 0.95\n";
  const std::string bad = "2.0e-42 20.0 41.7 0.05 0.1 x 1 1 1 1 1 1 1 1\n";
  const std::string expected_two = reference(kGood1 + no_end, 2);
  const std::string expected_one = reference(kGood1, 1);
  struct Case {
    const char* what;
    std::string input;
    std::string redirect;
    int status;
    std::string ulout;
  };
  const Case cases[] = {
      {"standard output closed, a message printed", kGood1 + no_end, ">&- 2> stderr.txt", 0, expected_two},
      {"standard error closed, a fatal stop", kGood1 + bad + kGood2, "> stdout.txt 2>&-", 2, expected_one},
      {"standard input closed", kGood1, "<&- > stdout.txt 2> stderr.txt", 0, expected_one},
      {"all three closed", kGood1 + no_end, "<&- >&- 2>&-", 0, expected_two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run(&c.input, true, c.redirect);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.ulout, c.ulout);
  }
}

// ---- bad table files ----

TEST_F(BadInputCatalogue, ABadCoarseLevelTableStopsAtItsFirstUseAfterTheRecordsBeforeIt) {
  // "CLtable.txt": three header records (muval, cmaxval, levels), then per mean a record of the
  // mean (F9.5) and 51 counts (I3), and one record per non-empty list. The first mean's count
  // for m = 0 is in columns 10-12 of record 4; its list is record 5.
  const fs::path cl = dir_ / "CLtable.txt";
  const std::string pristine = read_file(cl);
  const auto head = lines_of(pristine)[3];
  ASSERT_GE(head.size(), 12u);
  ASSERT_GT(std::stoi(head.substr(9, 3)), 0) << "the fixture must list levels at the first mean";

  // Without the file the first hypothesis still runs: it never reads the coarse table.
  fs::remove(cl);
  const std::string expected = reference(kGood1, 1);

  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(cl); }, "No such file or directory"},
      {"truncated inside the lists", [&] { write_file(cl, pristine.substr(0, pristine.size() / 2)); }, "end of file"},
      {"truncated after the first mean's counts", [&] { write_file(cl, first_lines(pristine, 4)); }, "end of file"},
      {"bad character in a level value", [&] { patch(cl, 4, 3, "x"); }, "bad value during floating-point read"},
      {"bad character in a count", [&] { patch(cl, 3, 10, "x"); }, "bad value during integer read"},
      {"more levels in a list than the table holds", [&] { patch(cl, 3, 9, " 23"); }, "nxcl = 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(cl, pristine);
    c.damage();
    const Outcome r = run(kGood1 + kGood2 + kGood1);
    expect_fatal(r, "CLtable.txt", c.cause);
    EXPECT_EQ(r.ulout, expected);
  }
}

TEST_F(BadInputCatalogue, ABadTableNeededByTheFirstHypothesisStopsTheRunWithULoutputUnchanged) {
  struct Case {
    const char* what;
    const char* file;
    std::function<void(const fs::path&)> damage;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"missing critical values", "CMaxf.txt", [](const fs::path& f) { fs::remove(f); }, "No such file or directory"},
      {"more levels than the table holds", "CMaxf.txt", [](const fs::path& f) { patch(f, 0, 0, "  41"); },
       "ncls = 41"},
      {"more planes than the table holds", "CMaxf.txt", [](const fs::path& f) { patch(f, 0, 4, "   8"); },
       "nfmin = 8"},
      {"truncated inside a plane", "CMaxf.txt",
       // header, levels, first mean, then two of the four records of its first plane
       [](const fs::path& f) { write_file(f, first_lines(read_file(f), 5)); },
       "end of file"},
      {"bad character in a mean", "CMaxf.txt", [](const fs::path& f) { patch(f, 2, 2, "?"); },
       "bad value during floating-point read"},
      {"more medium-mean columns than the table holds", "CMaxfLow.txt",
       [](const fs::path& f) { append_blocks(f, 1 + 7 * 4, 1); }, "column blocks"},
      {"more low-mean columns than the table holds", "CMaxflowNew.txt",
       [](const fs::path& f) { append_blocks(f, 9, 1); }, "column blocks"},
      {"more levels in a fine list than the table holds", "CLtableNew.txt",
       [](const fs::path& f) { patch(f, 5, 9, "  45"); }, "nxcl = 45"},
      {"missing fine levels", "CLtableNew.txt", [](const fs::path& f) { fs::remove(f); }, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = dir_ / c.file;
    const std::string pristine = read_file(f);
    c.damage(f);
    const Outcome r = run(kGood1 + kGood2);
    expect_fatal(r, c.file, c.cause);
    EXPECT_EQ(r.ulout, kOld);
    write_file(f, pristine);
  }
}

TEST_F(BadInputCatalogue, TablesThatNoHypothesisNeedsAreNeverRead) {
  // Batch trial means stay below 29.3: the large-mean tables are not opened, so their absence
  // or damage changes nothing.
  const std::string expected = reference(kGood1 + kGood2, 2);
  fs::remove(dir_ / "ymintable.txt");
  write_file(dir_ / "y_vs_CLf.txt", "garbage\n");
  const Outcome r = run(kGood1 + kGood2);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.ulout, expected);
}

// ---- the harness hook of the stops ----

TEST(StopHook, SeesTheFatalStopAfterTheOutputFilesAreClosedAndTheProcessGoesOn) {
  // The fuzzing harnesses throw from the hook; here the stop's status, place and cause, and the
  // record written before it, are checked after the throw, in the same process.
  struct Stopped {
    int status;
    std::string where, cause;
  };
  char tmpl[] = "/tmp/stop_hook_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  write_file(dir / "out.txt", "old\n");
  records::set_stop_hook([](int status, std::string_view where, std::string_view cause) {
    throw Stopped{status, std::string(where), std::string(cause)};
  });
  bool stopped = false;
  try {
    auto out = records::OutputFile::open_existing((dir / "out.txt").string());
    out->write_record("first record");
    auto in = records::InputFile::from_text("ULinput", "1 2 x\n");
    double a = 0, b = 0, c = 0;
    double* const t[] = {&a, &b, &c};
    in->read_list(t);
  } catch (const Stopped& s) {
    stopped = true;
    EXPECT_EQ(s.status, 2);
    EXPECT_NE(s.where.find("list-directed read of \"ULinput\""), std::string::npos) << s.where;
    EXPECT_EQ(s.cause, "bad real number, item 3");
  }
  records::set_stop_hook(nullptr);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(read_file(dir / "out.txt"), "first record\n");
  fs::remove_all(dir);
}

}  // namespace
