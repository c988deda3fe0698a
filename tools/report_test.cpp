// Report layouts of the command-line tool: flag words, readable text and the JSON object.
#include "tools/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>


namespace upperlim_tool {
namespace {

TEST(ShortestReal, ReadsBackToTheSameDouble) {
  // The values reach the edges of the format: 5e-324 is the smallest positive double, 1/3 has no
  // finite decimal form and 149999.0 is integral. The comparison below is exact, so text one digit
  // too short for a value fails.
  const double values[] = {0.0,    0.1,      1.0 / 3.0, 2.302585092994046, 1e-300,
                           5e-324, 1.5e300,  -0.75,     149999.0,          0.995};
  for (double v : values) {
    const std::string s = common::ShortestReal(v);
    const nlohmann::json parsed = nlohmann::json::parse(s);
    ASSERT_TRUE(parsed.is_number()) << s;
    EXPECT_EQ(parsed.get<double>(), v) << s;
  }
  // JSON has no spelling for NaN or infinity, so the text must be null.
  EXPECT_EQ(common::ShortestReal(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(common::ShortestReal(std::numeric_limits<double>::infinity()), "null");
}

// A problem, its result and the report's context; text() and json() report them (the problem
// reads its events from fc, whose size is n).
struct Sample {
  std::vector<double> fc{0.125, 0.5, 0.75};
  upperlim::Problem problem;
  upperlim::Result result;
  ReportContext context;
  Sample() {
    problem.cl = 0.95;
    problem.fmin_index = 2;
    problem.mub = 0.5;
    result.limit = 4.123456789;
    // Two flag bits, 256 and 4, give the word 260 that the tests look for in decimal and as two
    // separate words.
    result.flags = 256 + 4;
    // Points 1 to 4 over the three events: point 1 is the event at 0.125 and point 4 is the end at
    // fraction 1, one past the last event. The events at 0.5 and 0.75 lie between them, hence 2
    // inside.
    result.optimum = {true, 1, 4, 0.125, 1.0, 2};
    result.excluded = {{1.25, 1.75}};
    context.tables_folder = "/some/tables";
    context.tables_sha256 = {{"CMaxf.txt", std::string(64, 'a')}, {"CLtable.txt", std::string(64, 'b')}};
  }
  // Sets the events at each report instead of in the constructor, so what a test does to the
  // vector afterwards, such as resizing it, is what the report counts.
  upperlim::Problem with_events() const {
    upperlim::Problem p = problem;
    p.fc = fc;
    return p;
  }
  std::string text() const { return FormatText(with_events(), result, context); }
  std::string json() const { return FormatJson(with_events(), result, context); }
};

// Three compared limits: one with the background excluded, one ok, one failed.
upperlim::Comparison Compared(upperlim::ComparisonStatus third, const std::string& why) {
  upperlim::Comparison c;
  // Status ok together with an excluded background: the limit 0 is a real result here, unlike the
  // 0 stored for the third method, which the reports must not show when its status is a failure.
  c.poisson = {upperlim::ComparisonStatus::ok, 0.0, true, ""};
  c.maximum_gap = {upperlim::ComparisonStatus::ok, 3.25, false, ""};
  c.feldman_cousins = {third, 0.0, false, why};
  return c;
}

TEST(FormatJson, WritesOneObjectWithEveryKeyAndTheValuesGiven) {
  const Sample o;
  const std::string s = o.json();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), '\n');
  // The first line feed is the last character, so the object has none inside.
  EXPECT_EQ(s.find('\n'), s.size() - 1) << "one line";
  nlohmann::json v;
  ASSERT_NO_THROW(v = nlohmann::json::parse(s)) << s;
  ASSERT_TRUE(v.is_object());
  const char* keys[] = {"limit", "n", "cl", "fmin", "background", "iflag", "flags", "interval",
                        "excluded", "excluded_ranges", "tables"};
  for (const char* k : keys) EXPECT_TRUE(v.contains(k)) << "missing key " << k;
  // Exactly these keys, in the documented order.
  std::vector<std::string> order;
  // The plain nlohmann::json sorts its keys by name; the ordered type is needed to see them in the
  // order written.
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(s);
  for (const auto& item : in_order.items()) order.push_back(item.key());
  EXPECT_EQ(order, std::vector<std::string>(std::begin(keys), std::end(keys)));
  EXPECT_EQ(v.at("limit").get<double>(), o.result.limit);
  EXPECT_EQ(v.at("n").get<double>(), 3);
  EXPECT_EQ(v.at("cl").get<double>(), 0.95);
  EXPECT_EQ(v.at("fmin").get<double>(), 0.01);
  EXPECT_EQ(v.at("background").get<double>(), 0.5);
  EXPECT_EQ(v.at("iflag").get<double>(), 260);
  const nlohmann::json& flags = v.at("flags");
  ASSERT_EQ(flags.size(), 2u);
  // The words follow the flag values upwards: 4 first, then 256, although the sample adds them the
  // other way round.
  EXPECT_EQ(flags[0], "estimate-y-status-1");
  EXPECT_EQ(flags[1], "multiple-roots");
  const nlohmann::json& in = v.at("interval");
  ASSERT_TRUE(in.is_object());
  EXPECT_EQ(in.at("low").get<double>(), 1);
  EXPECT_EQ(in.at("high").get<double>(), 4);
  EXPECT_EQ(in.at("low_fraction").get<double>(), 0.125);
  EXPECT_EQ(in.at("high_fraction").get<double>(), 1.0);
  EXPECT_EQ(in.at("events_inside").get<double>(), 2);
  const nlohmann::json& ex = v.at("excluded");
  ASSERT_TRUE(ex.is_array());
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].get<double>(), 1.25);
  EXPECT_EQ(ex[1].get<double>(), 1.75);
  const nlohmann::json& t = v.at("tables");
  EXPECT_EQ(t.at("folder"), "/some/tables");
  ASSERT_EQ(t.at("files").size(), 2u);
  EXPECT_EQ(t.at("files")[1].at("name"), "CLtable.txt");
  EXPECT_EQ(t.at("files")[1].at("sha256"), std::string(64, 'b'));
}

// The compared methods follow every other key, each with its status; a failed one has a null
// limit and its message.
TEST(FormatJson, AppendsTheComparedLimitsAfterTheOtherKeys) {
  Sample o;
  o.context.comparison = Compared(upperlim::ComparisonStatus::no_root, "why");
  const std::string s = o.json();
  const nlohmann::ordered_json v = nlohmann::ordered_json::parse(s);
  std::vector<std::string> order;
  for (const auto& item : v.items()) order.push_back(item.key());
  // Eleven keys of a plain report plus the comparison.
  ASSERT_EQ(order.size(), 12u);
  EXPECT_EQ(order.back(), "comparison");
  const auto& c = v.at("comparison");
  EXPECT_EQ(c.at("poisson").at("limit").get<double>(), 0.0);
  EXPECT_TRUE(c.at("poisson").at("background_excluded").get<bool>());
  EXPECT_EQ(c.at("maximum_gap").at("status"), "ok");
  EXPECT_EQ(c.at("maximum_gap").at("limit").get<double>(), 3.25);
  // An empty message is left out altogether instead of being written as an empty string.
  EXPECT_FALSE(c.at("maximum_gap").contains("message"));
  EXPECT_TRUE(c.at("feldman_cousins").at("limit").is_null());
  EXPECT_EQ(c.at("feldman_cousins").at("message"), "why");
  // The keys before it are those of a report without comparison, with the same values.
  nlohmann::ordered_json without = v;
  without.erase("comparison");
  // Dumping both ordered objects compares key order and values at once, so a comparison may not
  // disturb anything before it.
  EXPECT_EQ(without.dump(), nlohmann::ordered_json::parse(Sample().json()).dump());
}

TEST(FormatText, ListsTheComparedLimitsInWords) {
  Sample o;
  o.context.comparison =
      Compared(upperlim::ComparisonStatus::bad_argument, "the background must be finite");
  // The three methods take the three branches of the text: background excluded, a number, and not
  // computed with the status name and message.
  const std::string s = o.text();
  for (const char* part : {"other methods, from the same events and cl:",
                           "  Poisson (the count alone): 0 (the background alone is excluded)\n",
                           "  maximum gap (the largest empty interval): 3.25\n",
                           "  Feldman-Cousins (the count, background known): not computed "
                           "(bad-argument: the background must be finite)\n"})
    EXPECT_NE(s.find(part), std::string::npos) << part << "\n" << s;
  EXPECT_EQ(Sample().text().find("other methods"), std::string::npos);
}

TEST(FormatJson, WritesNullWhenNothingWasExcludedAndAnEmptyFlagList) {
  Sample o;
  o.result.excluded.clear();
  o.result.flags = 0;
  const nlohmann::json v = nlohmann::json::parse(o.json());
  // Nothing excluded is null under this key, while no flags is an empty array, so a reader may
  // loop over the flags without a null check.
  EXPECT_TRUE(v.at("excluded").is_null());
  EXPECT_TRUE(v.at("flags").is_array());
  EXPECT_TRUE(v.at("flags").empty());
}

TEST(FormatText, NamesEveryQuantityAndEachFlagInWords) {
  const std::string s = Sample().text();
  // Fragments are searched instead of comparing the whole text. The line for flag 4 stops after
  // its colon, so its sentence is free to change, while the one for 256 is fixed in full. The
  // limit 4.123456789 shows the rounding to six digits.
  const char* parts[] = {
      "upper limit on the expected signal count: 4.12346\n",
      "events (n): 3\n",
      "confidence level (cl): 0.95\n",
      "minimum interval fraction (fmin): 0.01 (index 2)\n",
      "expected background: 0.5\n",
      "flag word: 260\n",
      "  4 estimate-y-status-1: ",
      "  256 multiple-roots: the multiple-root scan found at least two roots\n",
      "optimum interval: points 1 to 4 (signal fractions 0.125 to 1), 2 events inside\n",
      "excluded range of the expected signal count: 1.25 to 1.75\n",
  };
  for (const char* p : parts) EXPECT_NE(s.find(p), std::string::npos) << "missing: " << p << "\n" << s;
}

TEST(Reports, ListEveryExcludedRangeOfTheLastCrossingAndNameTheRootChoice) {
  Sample o;
  o.result.flags = 512;
  // Two ranges separate the two JSON keys: excluded_ranges holds both pairs, excluded the first
  // one only. Sample leaves root_choice at its default, which the text must name as the last
  // crossing.
  o.result.excluded = {{7.46, 7.63}, {9.5, 9.75}};
  const std::string s = o.text();
  for (const char* p : {"  512 later-crossing: ", "excluded range of the expected signal count: 7.46 to 7.63\n",
                        "excluded range of the expected signal count: 9.5 to 9.75\n",
                        "root choice: last crossing"})
    EXPECT_NE(s.find(p), std::string::npos) << "missing: " << p << "\n" << s;
  const nlohmann::json v = nlohmann::json::parse(o.json());
  EXPECT_EQ(v.at("excluded_ranges"), nlohmann::json::parse("[[7.46, 7.63], [9.5, 9.75]]"));
  EXPECT_EQ(v.at("excluded"), nlohmann::json::parse("[7.46, 7.63]")) << "the first range";
  EXPECT_EQ(v.at("flags"), nlohmann::json::parse("[\"later-crossing\"]"));
  o.problem.settings.root_choice = upperlim::RootChoice::Specified;
  o.result.excluded.clear();
  EXPECT_NE(o.text().find("root choice: specified"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(o.json()).at("excluded_ranges"), nlohmann::json::array());
}

TEST(FormatText, NotesThatABackgroundCanGiveALimitBelowTheNoEventOne) {
  // ln(1 / (1 - 0.9)) = 2.30259: no events give it whatever the background, one event with a
  // background can give less. The note comes with a background and such a limit only.
  struct Case {
    std::int64_t n;
    double background, limit;
    bool note;
  };
  // The first case has no events and the second a limit below 2.30259, both with a background, so
  // both bring the note. The third has the same low limit but background 0, and the fourth a limit
  // above the bound.
  const Case cases[] = {{0, 2.0, 2.302585092994046, true},  {1, 2.0, 0.550233, true},
                        {1, 0.0, 0.550233, false},          {3, 2.0, 4.5, false}};
  for (const Case& c : cases) {
    Sample o;
    o.problem.cl = 0.9;
    // n is at most 3 in these cases, so this cuts the sample's three events down and the fill
    // value 0.5 is not used.
    o.fc.resize(static_cast<std::size_t>(c.n), 0.5);
    o.problem.mub = c.background;
    o.result.limit = c.limit;
    const std::string s = o.text();
    EXPECT_EQ(s.find("note: with no events the limit is ln(1/(1 - cl)) = 2.30259 whatever the background") !=
                  std::string::npos,
              c.note)
        << s;
  }
}

TEST(FormatText, LeavesOutTheExcludedRangeWhenThereIsNone) {
  Sample o;
  o.result.excluded.clear();
  o.result.flags = 0;
  o.result.optimum.events_inside = 1;
  const std::string s = o.text();
  // The bare word can be searched because the sample has no comparison, whose lines may also say
  // "excluded".
  EXPECT_EQ(s.find("excluded"), std::string::npos) << s;
  EXPECT_NE(s.find("flag word: 0 (no flags)\n"), std::string::npos) << s;
  EXPECT_NE(s.find(", 1 event inside\n"), std::string::npos) << s;
}

}  // namespace
}  // namespace upperlim_tool

// A message for one terminal line: line ends become blanks, printable ASCII stays, every other
// byte (escape sequences, NUL, UTF-8, DEL) is written as \xHH.
TEST(TerminalLine, KeepsTheMessageOnOneLineAndNoRawControlByteReachesTheTerminal) {
  EXPECT_EQ(upperlim_tool::TerminalLine("bad cl 0.7"), "bad cl 0.7");
  // CR and LF are replaced one by one, hence two blanks before "three".
  EXPECT_EQ(upperlim_tool::TerminalLine("one\ntwo\r\nthree"), "one two  three");
  // The length 12 is needed: a string built from the literal alone would end at the NUL after the
  // a. The pair 0xC3 0xA9 is one UTF-8 letter and comes out as two escapes, while the quote and
  // the backslash stay as they are.
  EXPECT_EQ(upperlim_tool::TerminalLine(std::string("a\0b\x1b[2J\x7f\xc3\xa9\"\\", 12)),
            "a\\x00b\\x1b[2J\\x7f\\xc3\\xa9\"\\");
}
