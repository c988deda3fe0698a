// Input checks of the command-line tool: numbers, option ranges, the events text and sorting.
#include "tools/input.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace upperlim_tool {
namespace {

// Checks number parsing, option ranges, both ReadEvents overloads and event sorting, for the most
// part with tables of cases compared exactly. Most event tests go through Read, which has ReadOnce
// read the same text from memory and from a temporary file, then compares the two results. A
// disagreement between the overloads therefore fails inside the helper, whatever the calling test
// goes on to check. Tests that need their own storage, file or source name call ReadEvents
// directly. Each test builds its own data, so their order does not matter.
struct RealCase {
  const char* text;
  bool ok;
  double value;  // expected value when ok: the decimal literal itself, correctly rounded
};

TEST(ParseReal, AcceptsWholeFiniteNumbersAndRejectsEverythingElse) {
  const RealCase cases[] = {
      {"0.5", true, 0.5},       {"+0.25", true, 0.25},   {"1e-3", true, 1e-3},
      {"-2", true, -2.0},       {"0.9999", true, 0.9999}, {"1E2", true, 100.0},
      {"", false, 0},           {"+", false, 0},         {"abc", false, 0},
      {"0.5x", false, 0},       {" 0.5", false, 0},      {"0.5 ", false, 0},
      {"1,5", false, 0},        {"nan", false, 0},       {"inf", false, 0},
      {"-inf", false, 0},       {"1e999", false, 0},     {"++1", false, 0},
      {"+-1", false, 0},        {"0x10", false, 0},      {"1.0d0", false, 0},
  };
  for (const RealCase& c : cases) {
    // No case expects this value, so a parser that writes its output before rejecting the text is
    // caught below.
    double v = -12345.0;
    const bool ok = common::ParseReal(c.text, v);
    EXPECT_EQ(ok, c.ok) << "text \"" << c.text << "\"";
    if (c.ok && ok) {
      // Exact equality is intended: "1e-3" must give the very double the compiler gives for the
      // literal 1e-3, not a neighbour.
      EXPECT_EQ(v, c.value) << "text \"" << c.text << "\"";
    }
    if (!c.ok) {
      EXPECT_EQ(v, -12345.0) << "a rejected text must leave the value alone: " << c.text;
    }
  }
}

// A malformed text is bad even when its numeric part would be out of range, as "1e-400x" shows.
// 2.4e-324 is below half the smallest subnormal (about 2.47e-324), so it would round to 0 and
// counts as range, while 4.9e-324 rounds to that subnormal and is ok.
TEST(ParseRealStatus, TellsANumberBeyondTheRangeOfADoubleFromOneThatIsNotANumber) {
  struct Case {
    const char* text;
    common::RealStatus status;
  };
  // The smallest subnormal double is about 4.94e-324; half of it and less round to 0.
  const Case cases[] = {{"1e-400", common::RealStatus::range}, {"1e400", common::RealStatus::range},
                        {"-1e999", common::RealStatus::range}, {"2.4e-324", common::RealStatus::range},
                        {"4.9e-324", common::RealStatus::ok},  {"1e-310", common::RealStatus::ok},
                        {"1e-400x", common::RealStatus::bad},  {"nan", common::RealStatus::bad},
                        {"inf", common::RealStatus::bad},      {"", common::RealStatus::bad}};
  for (const Case& c : cases) {
    double v = -1.0;
    EXPECT_EQ(common::ParseRealStatus(c.text, v), c.status) << c.text;
    if (c.status != common::RealStatus::ok) {
      EXPECT_EQ(v, -1.0) << c.text;
    }
  }
}

TEST(QuotedEscaped, WritesEveryByteOutsidePrintableAsciiAsAnEscape) {
  EXPECT_EQ(common::QuotedEscaped("0.5"), "\"0.5\"");
  // The explicit length of 11 is needed because the second byte is a null, where construction from
  // a plain pointer would stop. The last two bytes form one UTF-8 character but are escaped one by
  // one.
  EXPECT_EQ(common::QuotedEscaped(std::string("a\0b\x01\x1b[2J\x7f\xc3\xa9", 11)),
            "\"a\\x00b\\x01\\x1b[2J\\x7f\\xc3\\xa9\"");
  EXPECT_EQ(common::QuotedEscaped("say \"hi\" \\ bye"), "\"say \\\"hi\\\" \\\\ bye\"");
}

TEST(ParseInteger, AcceptsWholeDecimalIntegersOnly) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  // "1.0" and "1e0" have whole values but are still rejected, as only a sign and digits are
  // accepted. The 20-digit text does not fit a 64-bit integer, whose maximum has 19 digits.
  const Case cases[] = {{"7", true, 7},        {"+3", true, 3},         {"-1", true, -1},
                        {"1.0", false, 0},     {"1e0", false, 0},       {"", false, 0},
                        {"x", false, 0},       {"99999999999999999999", false, 0},
                        {"2 ", false, 0},      {"+-2", false, 0}};
  for (const Case& c : cases) {
    std::int64_t v = -99;
    EXPECT_EQ(common::ParseInteger(c.text, v), c.ok) << "text \"" << c.text << "\"";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << "text \"" << c.text << "\"";
    }
  }
}

TEST(CheckOptions, KeepsDefaultsWhenNothingIsGiven) {
  Options o;
  std::string msg;
  // Null pointers mean "not given" and leave the fields alone. An empty string counts as given and
  // is rejected, as a row of the next test shows.
  ASSERT_TRUE(CheckOptions(nullptr, nullptr, nullptr, o, msg)) << msg;
  EXPECT_EQ(o.cl, 0.9);
  EXPECT_EQ(o.ifmin, 1);
  EXPECT_EQ(o.mub, 0.0);
}

TEST(CheckOptions, AcceptsTheRangeEndsAndRejectsJustOutside) {
  struct Case {
    const char* cl;
    const char* fmin;
    const char* mub;
    bool ok;
    const char* message_part;
  };
  // The bounds are the engine's own: cl in [0.8, 0.995], index 1 .. 7, background >= 0.
  const Case cases[] = {
      {"0.8", "1", "0", true, ""},
      {"0.995", "7", "3.5", true, ""},
      {"0.79", nullptr, nullptr, false, "--cl: 0.79 is outside [0.8, 0.995]"},
      {"0.996", nullptr, nullptr, false, "--cl: 0.996 is outside [0.8, 0.995]"},
      {"0.7999999999999999", nullptr, nullptr, false, "outside"},
      {"ninety", nullptr, nullptr, false, "--cl: \"ninety\" is not a number"},
      {"", nullptr, nullptr, false, "--cl: \"\" is not a number"},
      {nullptr, "0", nullptr, false, "--fmin-index: 0 is outside 1 to 7"},
      {nullptr, "8", nullptr, false, "--fmin-index: 8 is outside 1 to 7"},
      {nullptr, "1.5", nullptr, false, "--fmin-index: \"1.5\" is not an integer"},
      {nullptr, nullptr, "-0.5", false, "--background: -0.5 is negative"},
      {nullptr, nullptr, "nan", false, "--background: \"nan\" is not a number"},
      {nullptr, nullptr, "inf", false, "--background: \"inf\" is not a number"},
      {"1e-400", nullptr, nullptr, false, "--cl: \"1e-400\" is outside the range of a double"},
      {nullptr, nullptr, "1e400", false, "--background: \"1e400\" is outside the range of a double"},
      {"\x1b[31m", nullptr, nullptr, false, "--cl: \"\\x1b[31m\" is not a number"},
  };
  for (const Case& c : cases) {
    // These strings must outlive the call, since CheckOptions takes pointers to them. Whether a
    // pointer is passed depends on the table entry, not on the string, so a row with "" passes an
    // empty value while a row with nullptr passes nothing.
    const std::string cl = c.cl ? c.cl : "", fmin = c.fmin ? c.fmin : "", mub = c.mub ? c.mub : "";
    Options o;
    std::string msg;
    const bool ok = CheckOptions(c.cl ? &cl : nullptr, c.fmin ? &fmin : nullptr,
                                 c.mub ? &mub : nullptr, o, msg);
    EXPECT_EQ(ok, c.ok) << cl << " / " << fmin << " / " << mub << ": " << msg;
    if (!c.ok) {
      EXPECT_NE(msg.find(c.message_part), std::string::npos) << "message: " << msg;
      EXPECT_EQ(msg.find('\n'), std::string::npos) << "one line only: " << msg;
    }
  }
}

TEST(CheckOptions, StoresTheParsedValues) {
  // All three values differ from the defaults (0.9, 1 and 0) and from each other, so an option
  // left unstored or put in the wrong field shows up.
  const std::string cl = "0.95", fmin = "4", mub = "1.25";
  Options o;
  std::string msg;
  ASSERT_TRUE(CheckOptions(&cl, &fmin, &mub, o, msg)) << msg;
  EXPECT_EQ(o.cl, 0.95);
  EXPECT_EQ(o.ifmin, 4);
  EXPECT_EQ(o.mub, 1.25);
}

// Reads text into a small fixed store; returns the events read. The text is read twice, whole
// and from a file line by line, and both readings must agree event for event and in their
// message.
struct ReadResult {
  bool ok;
  std::string message;
  // Filled only after a successful read; events stored before a rejected line are not kept or
  // compared.
  std::vector<common::Event> events;
};
ReadResult ReadOnce(const std::string& text, bool need_background, std::size_t capacity,
                    bool from_file) {
  std::vector<common::Event> store(capacity);
  // Starts at -1 so that the count has to come from ReadEvents, which sets it to 0 before the
  // first line; empty text must therefore give 0.
  std::int64_t n = -1;
  ReadResult r;
  if (from_file) {
    std::FILE* fp = std::tmpfile();
    if (fp == nullptr || std::fwrite(text.data(), 1, text.size(), fp) != text.size()) std::abort();
    // Writing leaves the position at the end of the file; without the rewind the reader would find
    // no data and every text would look empty.
    std::rewind(fp);
    r.ok = ReadEvents("ev.txt", fp, need_background, store, n, r.message);
    std::fclose(fp);
  } else {
    r.ok = ReadEvents("ev.txt", text, need_background, store, n, r.message);
  }
  // Only the first n slots hold events; the rest of the store, up to the capacity, is still
  // default-constructed.
  if (r.ok) r.events.assign(store.begin(), store.begin() + n);
  return r;
}
// The default capacity of 16 is enough for the short texts; a test with more events must pass its
// own, or the read fails with the "more than" message.
ReadResult Read(const std::string& text, bool need_background, std::size_t capacity = 16) {
  const ReadResult whole = ReadOnce(text, need_background, capacity, false);
  const ReadResult lines = ReadOnce(text, need_background, capacity, true);
  EXPECT_EQ(lines.ok, whole.ok) << text.substr(0, 200);
  EXPECT_EQ(lines.message, whole.message);
  EXPECT_EQ(lines.events.size(), whole.events.size());
  // The size check above does not stop the test, so the loop runs only to the shorter length to
  // stay within both vectors.
  for (std::size_t i = 0; i < std::min(lines.events.size(), whole.events.size()); ++i) {
    EXPECT_EQ(lines.events[i].fc, whole.events[i].fc) << i;
    EXPECT_EQ(lines.events[i].fb, whole.events[i].fb) << i;
    EXPECT_EQ(lines.events[i].has_fb, whole.events[i].has_fb) << i;
  }
  return whole;
}

TEST(ReadEvents, SkipsBlankAndCommentLinesAndAcceptsBothSeparators) {
  const std::string text =
      "# signal [background]\n"
      "\n"
      "   \t\n"
      "0.25\n"
      "  # indented comment\n"
      "0.5 0.4\n"
      "0.75,0.6\r\n"
      "0.875 , 0.7\n"
      "\t1\t0.9";  // no final line feed
  const ReadResult r = Read(text, false);
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.events.size(), 5u);
  const double fc[] = {0.25, 0.5, 0.75, 0.875, 1.0};
  const double fb[] = {0.0, 0.4, 0.6, 0.7, 0.9};
  const bool has[] = {false, true, true, true, true};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.events[i].fc, fc[i]) << "event " << i;
    EXPECT_EQ(r.events[i].has_fb, has[i]) << "event " << i;
    if (has[i]) {
      EXPECT_EQ(r.events[i].fb, fb[i]) << "event " << i;
    }
  }
}

TEST(ReadEvents, SkipsAByteOrderMarkAtTheStartOfTheFileOnly) {
  // As the scan's readers do: the mark that spreadsheets write before "CSV UTF-8".
  const ReadResult r = Read("\xEF\xBB\xBF" "0.25\n0.5\n", false);
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].fc, 0.25);
  const ReadResult comment = Read("\xEF\xBB\xBF# header\n0.5\n", false);
  ASSERT_TRUE(comment.ok) << comment.message;
  EXPECT_EQ(comment.events.size(), 1u);
  const ReadResult later = Read("0.25\n\xEF\xBB\xBF" "0.5\n", false);  // not at the start
  EXPECT_FALSE(later.ok);
}

TEST(ReadEvents, EmptyTextHoldsNoEvents) {
  // need_background is true in these reads, yet nothing is rejected, since the requirement applies
  // to events and there are none.
  for (const char* text : {"", "\n\n", "# nothing\n"}) {
    const ReadResult r = Read(text, true);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.events.empty());
  }
}

TEST(ReadEvents, RejectsBadLinesWithTheirLineNumber) {
  struct Case {
    const char* text;
    bool need_background;
    const char* message;
  };
  const Case cases[] = {
      {"0.1\nabc\n", false, "ev.txt:2: \"abc\" is not a number"},
      {"0.1\n\n1.5\n", false, "ev.txt:3: signal fraction 1.5 is outside [0, 1]"},
      {"-0.1\n", false, "ev.txt:1: signal fraction -0.1 is outside [0, 1]"},
      {"0.1 1.01\n", false, "ev.txt:1: background fraction 1.01 is outside [0, 1]"},
      {"0.1 x\n", false, "ev.txt:1: \"x\" is not a number"},
      {"0.1 0.2 0.3\n", false, "ev.txt:1: expected a signal fraction and at most one background "
                               "fraction, found 3 fields"},
      {"0.1,\n", false, "ev.txt:1: \"\" is not a number"},
      {",0.1\n", false, "ev.txt:1: \"\" is not a number"},
      {"0.1;0.2\n", false, "ev.txt:1: \"0.1;0.2\" is not a number"},
      {"nan\n", false, "ev.txt:1: \"nan\" is not a number"},
      {"0.1 0.1\n0.2\n", true, "ev.txt:2: the background fraction is missing"},
      {"0.1\n1e-400\n", false, "ev.txt:2: \"1e-400\" is outside the range of a double"},
      {"0.1 1e400\n", false, "ev.txt:1: \"1e400\" is outside the range of a double"},
      {"0.1\n\x01\xff\"\\\n", false, "ev.txt:2: \"\\x01\\xff\\\"\\\\\" is not a number"},
      {"0.2\n0.5\x1b]0;title\x07\n", false, "ev.txt:2: \"0.5\\x1b]0;title\\x07\" is not a number"},
  };
  for (const Case& c : cases) {
    const ReadResult r = Read(c.text, c.need_background);
    EXPECT_FALSE(r.ok) << "text: " << c.text;
    // rfind with position 0 tests for a prefix, which lets the row on the missing background
    // fraction give only the start of its longer message.
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << "text: " << c.text << "message: " << r.message;
  }
}

TEST(ReadEvents, ALineLongerThanTheLimitIsRejectedAndOneAtTheLimitIsRead) {
  const std::size_t limit = common::kMaxLineLength;
  // Padded to exactly the limit. The length is checked before blanks are trimmed, so leading
  // spaces count towards it.
  const std::string at_limit = std::string(limit - 3, ' ') + "0.5";
  ReadResult r = Read("0.25\n" + at_limit + "\n" + at_limit, false);
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[2].fc, 0.5);
  // One blank too many: if trimming came first, this line would pass as an empty one.
  r = Read("0.25\n" + std::string(limit + 1, ' ') + "\n0.5\n", false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "ev.txt:2: line longer than 1048576 characters");
  // The file reader gives up once the unfinished line exceeds the limit, without reading all of
  // it, and must still word the message as the in-memory reader does.
  r = Read("0.25\n0.5\n" + std::string(3 * limit, '7'), false);  // a last line without an end
  EXPECT_EQ(r.message, "ev.txt:3: line longer than 1048576 characters");
}

TEST(ReadEvents, FromAFileAgreesWithTheWholeTextAcrossReadChunks) {
  // Many lines of random length around the 64 KiB read chunk, some bad near the end.
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 4; ++trial) {
    std::string text;
    // Lines average a little over 100 characters, so each text is roughly 300 KB and crosses
    // several chunk boundaries, at places that vary with the random lengths.
    for (int i = 0; i < 3000; ++i) {
      text += std::string(rng() % 200, ' ');
      text += (rng() % 50 == 0) ? "# comment" : "0." + std::to_string(rng() % 1000);
      if (rng() % 3 == 0) text += " 0." + std::to_string(rng() % 1000);
      text += rng() % 2 ? "\n" : "\r\n";
    }
    if (trial % 2 == 1) text += "0.5 x\n";
    // The result is not needed, as Read makes the comparisons itself. The capacity of 5000 leaves
    // room for all 3000 lines.
    Read(text, false, 5000);
  }
}

TEST(ReadEvents, AnEndlessFileWithoutLineEndsIsRejected) {
  // Supplies null bytes without end and never a line feed. Sixteen chunks of 65536 bytes make
  // exactly 1048576, which is still allowed; the seventeenth goes over the limit and ends the
  // read.
  std::FILE* fp = std::fopen("/dev/zero", "rb");
  ASSERT_NE(fp, nullptr);
  std::vector<common::Event> store(4);
  std::int64_t n = 0;
  std::string msg;
  EXPECT_FALSE(ReadEvents("/dev/zero", fp, false, store, n, msg));
  std::fclose(fp);
  EXPECT_EQ(msg, "/dev/zero:1: line longer than 1048576 characters");
}

TEST(ReadEvents, MissingBackgroundFractionsAreFineWithoutBackground) {
  // The table of bad lines rejects this same text when need_background is true; only the flag
  // differs.
  const ReadResult r = Read("0.1 0.1\n0.2\n", false);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.events.size(), 2u);
}

TEST(ReadEvents, RejectsTheFirstEventBeyondTheCapacityWithoutWritingPastIt) {
  // Capacity 3 in a store of 4: the fourth slot must stay untouched.
  std::array<common::Event, 4> store{};
  // A marker in the slot just past the span handed to ReadEvents; the last check finds it changed
  // if a fourth event is written.
  store[3].fc = 0.123;
  std::int64_t n = 0;
  std::string msg;
  EXPECT_TRUE(ReadEvents("f", "0.1\n0.2\n0.3\n", false, std::span<common::Event>(store.data(), 3), n, msg));
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(ReadEvents("f", "0.1\n0.2\n0.3\n0.4\n", false, std::span<common::Event>(store.data(), 3), n,
                          msg));
  EXPECT_EQ(msg, "f: more than 3 events");
  EXPECT_EQ(store[3].fc, 0.123);
}

TEST(ReadEvents, AcceptsExactly149999EventsAndRejectsOneMore) {
  // Ten slots more than the engine's maximum, so the limit that applies is kMaxEvents and not the
  // size of the storage.
  std::vector<common::Event> store(static_cast<std::size_t>(upperlim::kMaxEvents) + 10);
  std::string text;
  text.reserve(6 * 150000);
  for (int i = 0; i < 149999; ++i) text += "0.5\n";
  std::int64_t n = 0;
  std::string msg;
  EXPECT_TRUE(ReadEvents("-", text, false, store, n, msg)) << msg;
  EXPECT_EQ(n, 149999);
  text += "0.5\n";
  EXPECT_FALSE(ReadEvents("-", text, false, store, n, msg));
  // The source "-" appears as "standard input", and this message carries no line number because it
  // concerns the whole input.
  EXPECT_EQ(msg, "standard input: more than 149999 events");
}

TEST(SortEvents, SortsBySignalFractionAndKeepsPairsTogether) {
  std::vector<common::Event> ev = {{0.5, 0.6, true}, {0.1, 0.2, true}, {0.3, 0.4, true}, {0.2, 0.3, true}};
  std::string msg;
  ASSERT_TRUE(common::SortEvents(ev, true, msg)) << msg;
  const double fc[] = {0.1, 0.2, 0.3, 0.5};
  const double fb[] = {0.2, 0.3, 0.4, 0.6};
  for (std::size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].fc, fc[i]) << i;
    EXPECT_EQ(ev[i].fb, fb[i]) << i;
  }
}

TEST(SortEvents, EqualSignalFractionsDoNotMakeAFalseDecrease) {
  // Two events at the same signal fraction given in decreasing background order.
  std::vector<common::Event> ev = {{0.4, 0.7, true}, {0.4, 0.5, true}, {0.9, 0.8, true}};
  std::string msg;
  ASSERT_TRUE(common::SortEvents(ev, true, msg)) << msg;
  EXPECT_EQ(ev[0].fb, 0.5);
  EXPECT_EQ(ev[1].fb, 0.7);
}

TEST(SortEvents, RejectsBackgroundFractionsThatDecreaseOnlyWhenTheyAreUsed) {
  // Sorted by signal fraction, the pairs become 0.2 0.5 and 0.4 0.3, so the background falls from
  // 0.5 to 0.3.
  std::vector<common::Event> ev = {{0.4, 0.3, true}, {0.2, 0.5, true}};
  std::string msg;
  EXPECT_FALSE(common::SortEvents(ev, true, msg));
  EXPECT_EQ(msg, "background fractions decrease once the events are sorted by signal fraction: "
                 "0.2 0.5 is followed by 0.4 0.3");
  // A fresh vector, since the rejected call may already have reordered the first one.
  std::vector<common::Event> ev2 = {{0.4, 0.3, true}, {0.2, 0.5, true}};
  EXPECT_TRUE(common::SortEvents(ev2, false, msg));
  EXPECT_EQ(ev2[0].fc, 0.2);
}

}  // namespace
}  // namespace upperlim_tool
