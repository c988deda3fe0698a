// The scan's readers: the line bound (files and texts), RFC 4180 quoting, the byte order mark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan/io.h"
#include "scan/table.h"
#include "common/events.h"
#include "common/text.h"
#include "upperlim/engine.h"

namespace upperlim_scan {
namespace {

constexpr std::size_t kMax = common::kMaxLineLength;

// Writes the text byte for byte into a fresh file from mkstemp and returns its path. A failed open
// or a short write aborts the whole test program, because expectations on a damaged file would
// mislead. The file stays on disk until the caller unlinks it.
std::string TempFile(const std::string& text) {
  char name[] = "/tmp/upperlim-scan-io-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) std::abort();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  return name;
}

// The device gives neither a line feed nor an end, so the call can return only if the bound is
// enforced while reading and not once the whole input is in memory.
TEST(ReadWholeFile, RefusesAnEndlessInputAtTheLineBound) {
  std::string text, message;
  EXPECT_FALSE(ReadWholeFile("/dev/zero", text, message));
  EXPECT_EQ(message, "/dev/zero: line 1: line longer than 1048576 characters");
  EXPECT_TRUE(text.empty());
}

TEST(ReadWholeFile, TakesLinesUpToTheBoundAndNamesTheFirstLongerOne) {
  const std::string longest(kMax, '7');
  const std::string ok = TempFile("energy\n" + longest + "\n1\n");
  std::string text, message;
  EXPECT_TRUE(ReadWholeFile(ok, text, message)) << message;
  // The header and its line feed are 7 bytes, the long line is kMax, and the line feed, the 1 and
  // the last line feed are 3: the text comes back with nothing added or dropped.
  EXPECT_EQ(text.size(), 7 + kMax + 3);
  const std::string bad = TempFile("energy\n1\n" + longest + "7");  // no final line feed
  EXPECT_FALSE(ReadWholeFile(bad, text, message));
  EXPECT_EQ(message, bad + ": line 3: line longer than 1048576 characters");
  ::unlink(ok.c_str());
  ::unlink(bad.c_str());
}

TEST(ReadTextTable, RefusesATextLineLongerThanTheBound) {
  TextTable t;
  std::string message;
  EXPECT_FALSE(ReadTextTable("frame", "energy\n" + std::string(kMax + 1, '1') + "\n", t, message));
  EXPECT_EQ(message, "frame: line 2: line longer than 1048576 characters");
}

TEST(ParseEvents, FindsTheEnergyColumnOfAQuotedHeader) {
  // As R's write.csv writes a frame: every name and text quoted, numbers bare.
  std::vector<double> energies;
  std::string message;
  ASSERT_TRUE(ParseEvents("events.csv",
                          "\"id\",\"energy_keV\",\"run\"\n\"1\",3.9,7\n\"2\",5.3,7\n\"3\",\"11.1\",8\n",
                          "", energies, message)) << message;
  EXPECT_EQ(energies, (std::vector<double>{3.9, 5.3, 11.1}));
  // Here blanks separate the cells, and a bare row still lines up with the quoted header: the
  // value taken is 24.9, not the 1 under id.
  ASSERT_TRUE(ParseEvents("events.txt", "\"id\" \"energy\"\n1 24.9\n", "", energies, message))
      << message;
  EXPECT_EQ(energies, (std::vector<double>{24.9}));
}

TEST(ReadTextTable, ReadsQuotedCellsAsRfc4180WritesThem) {
  TextTable t;
  std::string message;
  ASSERT_TRUE(ReadTextTable("t.csv",
                            "\"energy\" , \"note, with # and \"\"quotes\"\"\"  # comment\n"
                            "3.9,\"a,b\"\n \"\" , plain\"quote\n",
                            t, message)) << message;
  EXPECT_EQ(t.header, (std::vector<std::string>{"energy", "note, with # and \"quotes\""}));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0], (std::vector<std::string>{"3.9", "a,b"}));
  // An empty pair of quotes is a cell holding nothing, not a cell left out, and a quote inside a
  // cell that did not begin with one is an ordinary character.
  EXPECT_EQ(t.rows[1], (std::vector<std::string>{"", "plain\"quote"}));
}

TEST(ReadTextTable, RefusesQuotesItCannotRead) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"\"energy\nx\"\n", "t.csv: line 1: a quoted cell is not closed on its line (line breaks "
                          "inside quotes are not read)"},
      {"energy,rate\n1,\"2\n", "t.csv: line 2: a quoted cell is not closed on its line (line "
                               "breaks inside quotes are not read)"},
      {"\"energy\"x,rate\n", "t.csv: line 1: text after the closing quote of a quoted cell"},
      {"energy rate\n1 \"2\"3\n", "t.csv: line 2: text after the closing quote of a quoted cell"},
  };
  for (const Case& c : cases) {
    TextTable t;
    std::string message;
    EXPECT_FALSE(ReadTextTable("t.csv", c.text, t, message)) << c.text;
    EXPECT_EQ(message, c.message);
  }
}

TEST(ParseSpectra, SkipsAByteOrderMark) {
  std::vector<double> masses;
  std::vector<Curve> spectra;
  std::string message;
  // The mark's three bytes stand directly before the first column name; left in place they would
  // become part of it, and the name would no longer equal mass. The hex escape ends at the m,
  // which is no hex digit.
  ASSERT_TRUE(ParseSpectra("sp.csv", "\xEF\xBB\xBFmass,energy,rate\n10,0,1\n10,1,2\n", masses,
                           spectra, message)) << message;
  EXPECT_EQ(masses, (std::vector<double>{10}));
  ASSERT_EQ(spectra.size(), 1u);
  EXPECT_EQ(spectra[0].y, (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace upperlim_scan
