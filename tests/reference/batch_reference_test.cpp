// Reference outputs of the batch program: VORAXUpper is run on fixed inputs and tables, and its
// ULoutput, standard output, standard error and exit status are compared byte for byte with the
// outputs recorded from the program as it stood before the engine was made re-entrant.
//
// Inputs: examples/ULinput; a 10,000-hypothesis random ULinput regenerated here from a fixed seed
// (its SHA-256 is recorded, so a change of the recipe is reported as such); and every case of the
// bad input catalogue (bad_input_catalogue_test.cpp), with the same damage to the same files.
// Tables: the shipped tables as they were when the references were recorded (the five files that
// batch runs read, kept xz-compressed in tables/), and the closed-form fixture tables of
// tables_testing, written at test time (their SHA-256 are recorded as well).
//
// The recorded outputs are in expected/NAME.ref (NAME.ref.xz for the large ones). A deliberate
// change of the program's output is recorded again with
//   UPPERLIM_UPDATE_REFERENCES=1 ctest -R batch_reference
// which rewrites every reference file from the current program; review the diff before committing.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ulinput_gen.h"
#include "tables/testing.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

const fs::path kRefDir = REFERENCE_DIR;
const fs::path kSourceRoot = SOURCE_ROOT;

const char* const kShippedTables[] = {"CMaxf.txt", "CMaxfLow.txt", "CMaxflowNew.txt", "CLtable.txt",
                                      "CLtableNew.txt"};
const char* const kAllTables[] = {"CMaxf.txt",   "CMaxfLow.txt",   "CMaxflowNew.txt", "y_vs_CLf.txt",
                                  "CLtable.txt", "CLtableNew.txt", "ymintable.txt"};

bool updating() {
  const char* v = std::getenv("UPPERLIM_UPDATE_REFERENCES");
  return v != nullptr && std::string(v) == "1";
}

std::string xz_decompress(const fs::path& p) { return capture("xz -dc '" + p.string() + "'"); }

void xz_compress_to(const std::string& text, const fs::path& p) {
  const fs::path tmp = p.string() + ".plain";
  write_file(tmp, text);
  ASSERT_EQ(std::system(("xz -9e -c '" + tmp.string() + "' > '" + p.string() + "'").c_str()), 0);
  fs::remove(tmp);
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < len; ++i) {
    s.push_back(hex[md[i] >> 4]);
    s.push_back(hex[md[i] & 15]);
  }
  return s;
}

// ---- the random input ----

// SplitMix64: a fixed, self-contained generator, so that the input does not depend on any other
// part of the project.
struct SplitMix64 {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Hypothesis h: signal-only experiment at true mean 1 + (h mod 8) (1 to 8), a Poisson count
// (drawn again until it fits the ten slots before the closing 1) at sorted uniform fractions
// below 0.9998; every 97th hypothesis instead lists eleven fractions below 0.9999 (the program's
// "no fraction above 0.9999" line). Written with 6 decimals, as bench/make_ulinput does.
std::string random_ulinput(int count) {
  SplitMix64 g{20261222};
  std::string text;
  for (int h = 0; h < count; ++h) {
    const double mu = 1.0 + static_cast<double>(h % 8);
    const int n = h % 97 == 96 ? 11 : ulinput_gen::poisson_count(g, mu);
    text += ulinput_gen::line(10.0 + static_cast<double>(h % 100),
                              20.0 + static_cast<double>(h % 13),
                              ulinput_gen::sorted_fractions(g, n));
  }
  return text;
}

// ---- cases ----

enum class Tables { shipped, fixture };

struct Case {
  std::string name;
  Tables tables;
  std::string input;                            // ULinput text
  bool no_input = false;                        // no ULinput at all
  bool input_is_folder = false;                 // ULinput is a folder
  bool no_output = false;                       // no ULoutput at all
  std::function<void(const fs::path&)> damage;  // applied to the run folder's tables
  bool compressed = false;                      // reference stored as NAME.ref.xz
};

const std::string kGood1 = "1.0e-42 10.0 25.3 1 1 1 1 1 1 1 1 1 1 1\n";
const std::string kGood2 = "2.0e-42 20.0 41.7 0.05 0.1 0.2 0.3 0.45 0.6 0.8 1 1 1 1\n";
const std::string kOld = "old content of ULoutput\n";

std::function<void(const fs::path&)> remove_file(const char* name) {
  return [name](const fs::path& d) { fs::remove(d / name); };
}

std::vector<Case> all_cases() {
  std::vector<Case> c;
  const std::string example = read_file(kSourceRoot / "examples/ULinput");
  const std::string random = random_ulinput(10000);
  c.push_back({"example_shipped", Tables::shipped, example, false, false, false, {}});
  c.push_back({"example_fixture", Tables::fixture, example, false, false, false, {}});
  c.push_back({"random10k_shipped", Tables::shipped, random, false, false, false, {}, true});
  c.push_back({"random10k_fixture", Tables::fixture, random, false, false, false, {}, true});

  // Bad ULinput: a bad second hypothesis between two good ones.
  const std::pair<const char*, std::string> bad_values[] = {
      {"bad_character", "2.0e-42 20.0 41.7 0.05 0.1 x 1 1 1 1 1 1 1 1\n"},
      {"bad_character_inside_a_number", "2.0e-42 20.0 41.7 0.05q 1 1 1 1 1 1 1 1 1 1\n"},
      {"two_decimal_points", "2.0e-42 20.0 4.1.7 1 1 1 1 1 1 1 1 1 1 1\n"},
      {"zero_repeat_count", "2.0e-42 20.0 41.7 0*1 1 1 1 1 1 1 1 1 1 1\n"},
      {"repeat_count_not_a_number", "2.0e-42 20.0 1.5*2 1 1 1 1 1 1 1 1 1 1 1\n"},
      {"repeat_count_too_large", "2.0e-42 300000000*1\n"},
      {"value_too_large", "2.0e-42 20.0 1e400 1 1 1 1 1 1 1 1 1 1 1\n"},
      {"value_too_small", "1e-400 20.0 41.7 1 1 1 1 1 1 1 1 1 1 1\n"},
  };
  for (const auto& [name, line] : bad_values)
    c.push_back({std::string("input_") + name, Tables::fixture, kGood1 + line + kGood2, false, false, false, {}});
  c.push_back({"input_good1", Tables::fixture, kGood1, false, false, false, {}});
  c.push_back({"input_good12", Tables::fixture, kGood1 + kGood2, false, false, false, {}});
  c.push_back({"input_truncated_five_values", Tables::fixture, kGood1 + "2.0e-42 20.0 41.7 0.05 0.1\n", false, false, false, {}});
  c.push_back({"input_truncated_two_lines", Tables::fixture, kGood1 + "2.0e-42 20.0\n41.7 0.05 0.1 0.2\n\n", false, false, false, {}});
  c.push_back({"input_truncated_no_line_end", Tables::fixture,
               kGood1 + "2.0e-42 20.0 41.7 0.05 0.1 0.2 0.3 0.45 0.6 0.8 1 1 1", false, false, false, {}});
  c.push_back({"input_missing", Tables::fixture, "", true, false, false, {}});
  c.push_back({"input_is_a_folder", Tables::fixture, "", true, true, false, {}});
  c.push_back({"output_missing", Tables::fixture, kGood1, false, false, true, {}});

  // Bad coarse level table, met by the second hypothesis.
  const std::string three = kGood1 + kGood2 + kGood1;
  c.push_back({"cltable_absent_good1", Tables::fixture, kGood1, false, false, false, remove_file("CLtable.txt")});
  c.push_back({"cltable_missing", Tables::fixture, three, false, false, false, remove_file("CLtable.txt")});
  c.push_back({"cltable_truncated_in_lists", Tables::fixture, three, false, false, false, [](const fs::path& d) {
                 const std::string t = read_file(d / "CLtable.txt");
                 write_file(d / "CLtable.txt", t.substr(0, t.size() / 2));
               }});
  c.push_back({"cltable_truncated_after_counts", Tables::fixture, three, false, false, false,
               [](const fs::path& d) { write_file(d / "CLtable.txt", first_lines(read_file(d / "CLtable.txt"), 4)); }});
  c.push_back({"cltable_bad_level", Tables::fixture, three, false, false, false,
               [](const fs::path& d) { patch(d / "CLtable.txt", 4, 3, "x"); }});
  c.push_back({"cltable_bad_count", Tables::fixture, three, false, false, false,
               [](const fs::path& d) { patch(d / "CLtable.txt", 3, 10, "x"); }});
  c.push_back({"cltable_long_list", Tables::fixture, three, false, false, false,
               [](const fs::path& d) { patch(d / "CLtable.txt", 3, 9, " 23"); }});

  // Bad tables met by the first hypothesis.
  const std::string two = kGood1 + kGood2;
  c.push_back({"cmaxf_missing", Tables::fixture, two, false, false, false, remove_file("CMaxf.txt")});
  c.push_back({"cmaxf_ncls", Tables::fixture, two, false, false, false,
               [](const fs::path& d) { patch(d / "CMaxf.txt", 0, 0, "  41"); }});
  c.push_back({"cmaxf_nfmin", Tables::fixture, two, false, false, false,
               [](const fs::path& d) { patch(d / "CMaxf.txt", 0, 4, "   8"); }});
  c.push_back({"cmaxf_truncated_in_plane", Tables::fixture, two, false, false, false,
               [](const fs::path& d) { write_file(d / "CMaxf.txt", first_lines(read_file(d / "CMaxf.txt"), 5)); }});
  c.push_back({"cmaxf_bad_mean", Tables::fixture, two, false, false, false,
               [](const fs::path& d) { patch(d / "CMaxf.txt", 2, 2, "?"); }});
  c.push_back({"cmaxflow_too_many_columns", Tables::fixture, two, false, false, false,
               [](const fs::path& d) { append_blocks(d / "CMaxfLow.txt", 1 + 7 * 4, 1); }});
  c.push_back({"cmaxflownew_too_many_columns", Tables::fixture, two, false, false, false,
               [](const fs::path& d) { append_blocks(d / "CMaxflowNew.txt", 9, 1); }});
  c.push_back({"cltablenew_long_list", Tables::fixture, two, false, false, false,
               [](const fs::path& d) { patch(d / "CLtableNew.txt", 5, 9, "  45"); }});
  c.push_back({"cltablenew_missing", Tables::fixture, two, false, false, false, remove_file("CLtableNew.txt")});
  c.push_back({"large_mean_tables_unused", Tables::fixture, two, false, false, false, [](const fs::path& d) {
                 fs::remove(d / "ymintable.txt");
                 write_file(d / "y_vs_CLf.txt", "garbage\n");
               }});
  return c;
}

// ---- recorded outcome ----

struct Outcome {
  int status = -1;
  bool has_ulout = false;
  std::string ulout, out, err;
};

// Text form of a reference: a header line, then three length-prefixed sections of raw bytes.
std::string serialise(const Outcome& o, const std::string& input_sha) {
  std::string s = "input-sha256 " + input_sha + "\nstatus " + std::to_string(o.status) + "\n";
  if (o.has_ulout)
    s += "ULoutput " + std::to_string(o.ulout.size()) + "\n" + o.ulout;
  else
    s += "ULoutput absent\n";
  s += "\nstdout " + std::to_string(o.out.size()) + "\n" + o.out;
  s += "\nstderr " + std::to_string(o.err.size()) + "\n" + o.err + "\n";
  return s;
}

class BatchReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/batch_reference_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "shipped");
    fs::create_directory(root_ / "fixture");
    for (const char* f : kShippedTables)
      write_file(root_ / "shipped" / f, xz_decompress(kRefDir / "tables" / (std::string(f) + ".xz")));
    tables::testing::write_all_simple_tables((root_ / "fixture").string());
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static Outcome run(const Case& c) {
    const fs::path dir = root_ / ("run_" + c.name);
    fs::remove_all(dir);
    fs::create_directory(dir);
    if (c.tables == Tables::shipped) {
      for (const char* f : kShippedTables) fs::copy_file(root_ / "shipped" / f, dir / f);
    } else {
      for (const char* f : kAllTables) fs::copy_file(root_ / "fixture" / f, dir / f);
    }
    if (c.damage) c.damage(dir);
    if (c.input_is_folder)
      fs::create_directory(dir / "ULinput");
    else if (!c.no_input)
      write_file(dir / "ULinput", c.input);
    if (!c.no_output) write_file(dir / "ULoutput", kOld);
    const std::string cmd = "cd '" + dir.string() + "' && '" VORAXUPPER_PATH "' > stdout.txt 2> stderr.txt";
    const int st = std::system(cmd.c_str());
    Outcome o;
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    o.has_ulout = fs::exists(dir / "ULoutput");
    if (o.has_ulout) o.ulout = read_file(dir / "ULoutput");
    o.out = read_file(dir / "stdout.txt");
    o.err = read_file(dir / "stderr.txt");
    fs::remove_all(dir);
    return o;
  }

  static inline fs::path root_;
};

// The tables the references were recorded with: the pinned shipped files and the fixture writer's
// output must be those whose SHA-256 are listed in tables.sha256.
TEST_F(BatchReference, TablesAreThoseOfTheReferences) {
  std::string listing;
  for (const char* f : kShippedTables) listing += "shipped " + std::string(f) + " " + sha256_hex(read_file(root_ / "shipped" / f)) + "\n";
  for (const char* f : kAllTables) listing += "fixture " + std::string(f) + " " + sha256_hex(read_file(root_ / "fixture" / f)) + "\n";
  const fs::path p = kRefDir / "tables.sha256";
  if (updating()) write_file(p, listing);
  EXPECT_EQ(read_file(p), listing)
      << "the tables differ from those the references were recorded with (a change of the fixture "
         "writer in tables_testing changes the fixture tables)";
}

TEST_F(BatchReference, OutputsAreByteForByteTheRecordedOnes) {
  for (const Case& c : all_cases()) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c);
    const std::string now = serialise(o, sha256_hex(c.input));
    const fs::path p = kRefDir / "expected" / (c.name + (c.compressed ? ".ref.xz" : ".ref"));
    if (updating()) {
      fs::create_directories(p.parent_path());
      if (c.compressed)
        xz_compress_to(now, p);
      else
        write_file(p, now);
    }
    ASSERT_TRUE(fs::exists(p)) << p;
    const std::string recorded = c.compressed ? xz_decompress(p) : read_file(p);
    // Compare the header first for a readable message, then the whole text.
    const auto nl = recorded.find('\n');
    ASSERT_EQ(now.substr(0, now.find('\n')), recorded.substr(0, nl)) << "the input itself changed";
    EXPECT_EQ(o.status, std::stoi(recorded.substr(nl + 8, recorded.find('\n', nl + 1) - nl - 8)));
    EXPECT_TRUE(now == recorded) << "outputs differ from " << p << "; first difference at byte "
                                 << std::mismatch(now.begin(), now.end(), recorded.begin(), recorded.end()).first - now.begin()
                                 << "\nnow:\n" << now.substr(0, 2000);
  }
}

}  // namespace
