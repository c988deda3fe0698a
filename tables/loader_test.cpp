// Table loading: the first call opens the file whatever its arguments; missing, truncated and
// oversized files end the run with exit status 2; values written through the record layer with
// each file's edit lists read back unchanged; ends of file that the layouts allow; lookups from
// several threads after loading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "records/records.h"
#include "tables/table_names.h"
#include "tables/tables.h"
#include "tables/test_support.h"
#include "tables/testing.h"

namespace {

namespace tt = tables::testing;

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { tt::reset_all(); }
  void TearDown() override { tt::reset_all(); }
  void remove_file(const char* name) { std::remove((dir_.path() + "/" + name).c_str()); }
  tt::ScopedTableDir dir_;
};
using LoaderDeathTest = LoaderTest;

// Records of one formatted write through the record layer, each ended by a line feed.
std::string records_text(const char* edit_list, std::initializer_list<records::OutItem> items) {
  std::string out;
  for (const auto& r : records::format_records(records::Format(edit_list), items)) out += r + "\n";
  return out;
}

std::int64_t call_cmaxinf_low() { return CMaxinf(0.9, 1, 5.0) > 0 ? 0 : 1; }

// The seven files of write_all_simple_tables, kept in memory so that each case of a table test
// can start again from well-formed files without recomputing them.
class TableSnapshot {
 public:
  explicit TableSnapshot(const std::string& dir) : dir_(dir) {
    tt::write_all_simple_tables(dir);
    for (const char* f : kFiles) texts_.push_back(tables::testing::read_file(dir + "/" + f));
  }
  void restore() const {
    for (std::size_t i = 0; i < texts_.size(); ++i) tt::write_text_file(dir_, kFiles[i], texts_[i]);
  }

 private:
  static constexpr const auto& kFiles = tables::kTableFileNames;
  std::string dir_;
  std::vector<std::string> texts_;
};

TEST_F(LoaderDeathTest, AMissingTableFileEndsTheRunAtTheFirstCallThatOpensIt) {
  tt::write_all_simple_tables(dir_.path());
  struct Case {
    const char* file;
    std::function<void()> call;  // arguments chosen so that the call itself needs no table
    const char* regex;
  };
  std::int64_t s = 0;
  const Case cases[] = {
      {"CMaxf.txt", [] { call_cmaxinf_low(); }, "CMaxf\\.txt"},
      {"CMaxfLow.txt", [] { call_cmaxinf_low(); }, "CMaxfLow\\.txt"},
      {"CMaxflowNew.txt", [] { CMaxinf(0.9, 1, 100.0); }, "CMaxflowNew\\.txt"},
      {"CLtable.txt", [&s] { ConfLev(0, 0.3, 0.5, s); }, "CLtable\\.txt"},
      {"CLtable.txt", [&s] { ConfLevNew(0, 1.0, 20.0, s); }, "CLtable\\.txt"},
      {"CLtableNew.txt", [&s] { ConfLevNew(0, 1.0, 20.0, s); }, "CLtableNew\\.txt"},
      {"ymintable.txt", [&s] { Cinf(0.0, 2.0, s); }, "ymintable\\.txt"},
      {"y_vs_CLf.txt", [&s] { y_vs_CLf(0.99995, 0.5, s); }, "y_vs_CLf\\.txt"},
  };
  const std::string keep = dir_.path() + "/keep";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(std::rename((dir_.path() + "/" + c.file).c_str(), keep.c_str()), 0);
    EXPECT_EXIT(
        {
          c.call();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(2), c.regex);
    ASSERT_EQ(std::rename(keep.c_str(), (dir_.path() + "/" + c.file).c_str()), 0);
  }
}

TEST_F(LoaderTest, TheFinerTableDoesNotOpenTheCoarseFileUntilItHandsACaseOver) {
  tt::write_all_simple_tables(dir_.path());
  remove_file("CLtable.txt");
  std::int64_t icode = -5;
  const double c = ConfLevNew(0, 1.0, 5.0, icode);
  EXPECT_EQ(icode, 0);
  EXPECT_GT(c, 0.0);
}

TEST_F(LoaderDeathTest, CountsThatDoNotFitTheTablesEndTheRunNamingFileAndCount) {
  const std::string d = dir_.path();
  const TableSnapshot snapshot(d);
  auto cmaxf = [d](int ncls, int nfmin, std::vector<double> mus) {
    tt::CMaxfContent c;
    c.ncls = ncls;
    c.nfmin = nfmin;
    c.mus = std::move(mus);
    c.value = [](int, int, int) { return 0.95; };
    tt::write_CMaxf(d, c);
  };
  std::vector<double> mus51;
  for (int k = 1; k <= 51; ++k) mus51.push_back(55.0 + k);
  auto cl_lists = [](int extra) {
    return [extra](int m, int i, double) {
      const int n = (m == 0 && i == 7) ? extra : 3;
      std::vector<double> xs;
      for (int j = 1; j <= n; ++j) xs.push_back(j / 1000.0);
      return xs;
    };
  };
  std::int64_t s = 0;
  struct Case {
    std::function<void()> write;
    std::function<void()> call;
    const char* regex;
  };
  const Case cases[] = {
      {[&] { cmaxf(41, 7, {}); }, [] { call_cmaxinf_low(); }, "CMaxf\\.txt.*ncls = 41"},
      {[&] { cmaxf(1, 7, {}); }, [] { call_cmaxinf_low(); }, "CMaxf\\.txt.*ncls = 1 "},
      {[&] { cmaxf(40, 8, {}); }, [] { call_cmaxinf_low(); }, "CMaxf\\.txt.*nfmin = 8"},
      {[&] { cmaxf(40, 0, {}); }, [] { call_cmaxinf_low(); }, "CMaxf\\.txt.*nfmin = 0"},
      {[&] { cmaxf(40, 7, mus51); }, [] { call_cmaxinf_low(); }, "CMaxf\\.txt.*mean records = 51"},
      {[&] { cmaxf(40, 7, {60.0, 70.0, 80.0}); }, [] { call_cmaxinf_low(); },
       "CMaxf\\.txt.*mean columns = 3"},
      {[d] { tt::write_CMaxfLow(d, 40, 7, 731, [](int, int, int) { return 0.95; }); },
       [] { call_cmaxinf_low(); }, "CMaxfLow\\.txt.*column blocks = 731"},
      {[d] { tt::write_CMaxflowNew(d, 841, [](int, int) { return 0.95; }); },
       [] { call_cmaxinf_low(); }, "CMaxflowNew\\.txt.*column blocks = 841"},
      {[&] { tt::write_CLtable(d, tt::default_cltable_levels(), cl_lists(23)); },
       [&s] { ConfLev(0, 0.3, 0.5, s); }, "CLtable\\.txt.*nxcl = 23"},
      {[&] { tt::write_CLtableNew(d, tt::default_cltablenew_levels(), cl_lists(45)); },
       [&s] { ConfLevNew(0, 0.3, 0.5, s); }, "CLtableNew\\.txt.*nxcl = 45"},
      {[d] { tt::write_ymintable(d, -8, 6, 101, 100, [](int, int) { return 0.5; }); },
       [&s] { Cinf(0.0, 0.5, s); }, "ymintable\\.txt.*nf = 101"},
      {[d] { tt::write_ymintable(d, -8, 6, 1, 100, [](int, int) { return 0.5; }); },
       [&s] { Cinf(0.0, 0.5, s); }, "ymintable\\.txt.*nf = 1 "},
      {[d] { tt::write_ymintable(d, -8, 6, 2, 2001, [](int, int) { return 0.5; }); },
       [&s] { Cinf(0.0, 0.5, s); }, "ymintable\\.txt.*ntable = 2001"},
      {[d] { tt::write_ymintable(d, -8, 6, 2, 2, [](int, int) { return 0.5; }); },
       [&s] { Cinf(0.0, 0.5, s); }, "ymintable\\.txt.*ntable = 2 "},
      {[d] { tt::write_y_vs_CLf(d, 101, [](int, int) { return 0.5; }); },
       [&s] { y_vs_CLf(0.9, 0.5, s); }, "y_vs_CLf\\.txt.*nf = 101"},
      {[d] { tt::write_y_vs_CLf(d, 1, [](int, int) { return 0.5; }); },
       [&s] { y_vs_CLf(0.9, 0.5, s); }, "y_vs_CLf\\.txt.*nf = 1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regex);
    snapshot.restore();
    c.write();
    EXPECT_EXIT(
        {
          c.call();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(2), c.regex);
  }
}

// The two critical-value files whose reading stops at the end of the file: the lookups read the
// medium-mean table up to column 723 (the one after trunc(10 * 54.5 + 177) = 722) and the low-mean
// table up to column 834 (after trunc(80 * 12 - 127) = 833); a file with fewer columns, however
// it came to be (cut at a block boundary, empty, another table's content), must stop the run
// at loading, naming the file and the count read, instead of serving values it never read.
TEST_F(LoaderDeathTest, ACriticalValueFileWithFewerColumnsThanTheLookupsReadEndsTheRun) {
  const std::string d = dir_.path();
  const TableSnapshot snapshot(d);
  const std::string medium = tables::testing::read_file(d + "/CMaxfLow.txt");
  const std::string low = tables::testing::read_file(d + "/CMaxflowNew.txt");
  auto first_lines = [](const std::string& text, std::size_t k) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < k; ++i) end = text.find('\n', end) + 1;
    return text.substr(0, end);
  };
  auto constant = [](int, int, int) { return 0.95; };
  struct Case {
    const char* what;
    std::function<void()> write;
    const char* regex;
  };
  const Case cases[] = {
      {"medium table one column short", [&] { tt::write_CMaxfLow(d, 40, 7, 722, constant); },
       "CMaxfLow\\.txt.*\n.*column blocks = 722"},
      {"medium table cut at a block boundary", [&] { tt::write_text_file(d, "CMaxfLow.txt", first_lines(medium, 500 * 29)); },
       "CMaxfLow\\.txt.*\n.*column blocks = 500"},
      {"medium table empty", [&] { tt::write_text_file(d, "CMaxfLow.txt", ""); }, "CMaxfLow\\.txt.*\n.*column blocks = 0"},
      // Another file's records that happen to end on a block boundary read as blocks of numbers.
      {"medium table holding low-mean records", [&] { tt::write_text_file(d, "CMaxfLow.txt", first_lines(low, 29 * 200)); },
       "CMaxfLow\\.txt.*\n.*column blocks = 200 does not fit the table \\(allowed 723 \\.\\. 730\\)"},
      {"low-mean table one column short", [&] { tt::write_CMaxflowNew(d, 833, [](int, int) { return 0.95; }); },
       "CMaxflowNew\\.txt.*\n.*column blocks = 833"},
      {"low-mean table cut at a block boundary", [&] { tt::write_text_file(d, "CMaxflowNew.txt", first_lines(low, 8 + 9 * 100)); },
       "CMaxflowNew\\.txt.*\n.*column blocks = 100"},
      {"low-mean table holding medium-mean records",
       [&] { tt::write_text_file(d, "CMaxflowNew.txt", first_lines(medium, 8 + 9 * 500)); },
       "CMaxflowNew\\.txt.*\n.*column blocks = 500 does not fit the table \\(allowed 834 \\.\\. 840\\)"},
      {"low-mean table holding only its levels", [&] { tt::write_text_file(d, "CMaxflowNew.txt", first_lines(low, 8)); },
       "CMaxflowNew\\.txt.*\n.*column blocks = 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    snapshot.restore();
    tt::reset_all();
    c.write();
    EXPECT_EXIT(
        {
          call_cmaxinf_low();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(2), c.regex);
  }
  // Exactly the columns the lookups read are enough, up to the top mean of each road.
  snapshot.restore();
  tt::write_CMaxfLow(d, 40, 7, 723, constant);
  tt::write_CMaxflowNew(d, 834, [](int, int) { return 0.95; });
  tt::reset_all();
  EXPECT_EQ(CMaxinf(0.9, 1, 54.5), 0.95);
  EXPECT_EQ(CMaxinf(0.9, 1, 12.0), 0.95);
}

TEST_F(LoaderDeathTest, AFileThatEndsBeforeItsLayoutIsCompleteEndsTheRun) {
  const std::string d = dir_.path();
  const TableSnapshot snapshot(d);
  std::int64_t s = 0;
  // Cuts a file after its first `keep` records.
  auto cut = [d](const char* name, int keep) {
    std::string text = tables::testing::read_file(d + "/" + name);
    std::size_t pos = 0;
    for (int r = 0; r < keep; ++r) pos = text.find('\n', pos) + 1;
    tt::write_text_file(d, name, text.substr(0, pos));
  };
  struct Case {
    const char* file;
    int keep;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"y_vs_CLf.txt", 1 + 43 * 50, [&s] { y_vs_CLf(0.9, 0.5, s); }},  // 50 of 100 blocks
      {"ymintable.txt", 1 + 140 * 30 + 5, [&s] { Cinf(0.0, 0.5, s); }},
      {"CLtable.txt", 200, [&s] { ConfLev(0, 0.3, 0.5, s); }},
      {"CLtableNew.txt", 100, [&s] { ConfLevNew(0, 0.3, 0.5, s); }},
      {"CMaxf.txt", 2 + 1 + 10, [] { call_cmaxinf_low(); }},  // inside the planes of a column
      {"CMaxfLow.txt", 20, [] { call_cmaxinf_low(); }},
      {"CMaxflowNew.txt", 5, [] { call_cmaxinf_low(); }},  // inside the 80 levels
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    snapshot.restore();
    cut(c.file, c.keep);
    EXPECT_EXIT(
        {
          c.call();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(2), "end of file");
  }
}

TEST_F(LoaderTest, CoefficientsCutByTheEndOfTheFileKeepThoseReadSoFar) {
  tt::write_all_simple_tables(dir_.path());
  tt::CMaxfContent c;
  c.value = [](int, int, int) { return 0.95; };
  c.with_coefficients = true;
  c.a = [](int i, int j) { return j == 1 ? 2.0 + i / 32.0 : 3.0; };
  c.b = [](int, int) { return 1.0; };
  tt::write_CMaxf(dir_.path(), c);
  // Keep the header (1 + 1 records), the 49 columns (49 * (1 + 7 * 4)), the zero record and the
  // first plane's 80 coefficients (8 records).
  std::string text = tables::testing::read_file(dir_.path() + "/CMaxf.txt");
  std::size_t pos = 0;
  for (int r = 0; r < 2 + 49 * 29 + 1 + 8; ++r) pos = text.find('\n', pos) + 1;
  tt::write_text_file(dir_.path(), "CMaxf.txt", text.substr(0, pos));
  // Plane 1: a + b/sqrt(mu) at the 0.9 row (21): 2 + 21/32 + 1/100.
  EXPECT_NEAR(CMaxinf(0.9, 1, 1e4), 2.0 + 21.0 / 32.0 + 0.01, 1e-12);
  // Plane 2 was never reached: a = b = 0, so the value 0 gives way to cl.
  EXPECT_EQ(CMaxinf(0.9, 2, 1e4), 0.9);
}

TEST_F(LoaderTest, ALowMeanFileCutInsideItsLastBlockKeepsTheCompleteBlocks) {
  tt::write_all_simple_tables(dir_.path());
  tt::write_CMaxflowNew(dir_.path(), 840, [](int i, int k) { return 2.0 + (i + k) / 32.0; });
  std::string text = tables::testing::read_file(dir_.path() + "/CMaxflowNew.txt");
  text.resize(text.size() - 1);                          // drop the last line end
  text.resize(text.rfind('\n') + 1);                     // and the last record
  text.resize(text.rfind('\n', text.size() - 2) + 1);    // and one more
  tt::write_text_file(dir_.path(), "CMaxflowNew.txt", text);
  // Column 833 (mean 12): row 41 (cl 0.9).
  EXPECT_NEAR(CMaxinf(0.9, 1, 12.0), 2.0 + (41.0 + 833.0) / 32.0, 1e-11);
}

TEST_F(LoaderTest, CriticalValuesWrittenThroughTheRecordLayerReadBackUnchanged) {
  tt::write_all_simple_tables(dir_.path());
  // "CMaxflowNew.txt" with pseudo-random values of five decimals in [1, 2), written by the record
  // layer with the file's edit list "(10F9.5)"; read back as doubles.
  std::mt19937_64 rng(20261222);
  std::uniform_int_distribution<int> digits(0, 99999);
  std::vector<double> cl3s;
  for (int i = 1; i <= 80; ++i) cl3s.push_back(tt::cmax_low_cl(i));
  std::string text = records_text("(10F9.5)", {std::span<const double>(cl3s)});
  std::vector<std::vector<double>> value(841, std::vector<double>(81));
  for (int k = 1; k <= 840; ++k) {
    std::vector<double> block = {tt::cmax_low_mu(k)};
    for (int i = 1; i <= 80; ++i) {
      // The double nearest to the five-decimal number, as a correct reader gets it.
      value[k][i] = tables::testing::as_written(1.0 + digits(rng) / 1e5, 9, 5);
      block.push_back(value[k][i]);
    }
    text += records_text("(10F9.5)", {std::span<const double>(block)});
  }
  tt::write_text_file(dir_.path(), "CMaxflowNew.txt", text);
  // At cl = cl3s(i) and a mean m/16 (where 80 mu - 127 is an exact integer column) the
  // interpolation weights are exactly 0 or 1, so the stored value comes back bit for bit.
  int checked = 0;
  for (int m = 26; m <= 192; ++m) {
    const int k = 5 * m - 127;
    for (int i = 2; i <= 79; ++i) {  // row 1 holds forced entries; row 80 is outside the bins
      const double cl = tables::testing::as_written(tt::cmax_low_cl(i), 9, 5);
      ASSERT_EQ(CMaxinf(cl, 1, m / 16.0), value[k][i]) << "row " << i << " column " << k;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 167 * 78);
}

TEST_F(LoaderTest, LargeMeanLevelsWrittenThroughTheRecordLayerReadBackAsFloats) {
  // "ymintable.txt" written by the record layer with its edit lists, values of six decimals in
  // [0, 1); each is held as the float nearest to the written decimal, widened.
  const int nf = 64, ntable = 160;
  std::string text = records_text("(2F9.5,3I5,I9)", {-5.0, 5.0, std::int64_t{0}, std::int64_t{nf},
                                                      std::int64_t{ntable}, std::int64_t{1000}});
  std::mt19937_64 rng(77);
  std::uniform_int_distribution<int> digits(0, 999999);
  std::vector<float> last(ntable + 1);  // column nf as a 32-bit reader gets it, 1-based
  int filled = 0;
  for (int c = 1; c <= nf; ++c) {
    std::vector<double> col;
    for (int k = 1; k <= ntable; ++k) col.push_back(digits(rng) / 1e6);
    const auto recs = records::format_records(records::Format("(10F9.6)"), {std::span<const double>(col)});
    for (const auto& r : recs) {
      text += r + "\n";
      if (c == nf) {
        for (std::size_t p = 0; p + 9 <= r.size(); p += 9) {
          last[static_cast<std::size_t>(++filled)] = std::strtof(r.substr(p, 9).c_str(), nullptr);
        }
      }
    }
  }
  tt::write_text_file(dir_.path(), "ymintable.txt", text);
  // At f = 1 the transform is the identity and column nf alone is used; y = -5 + k/16 falls
  // exactly on row k (dy = 10/160), so rows 2 .. ntable come back exactly.
  ASSERT_EQ(filled, ntable);
  for (int k = 2; k <= ntable; ++k) {
    std::int64_t istat = -1;
    ASSERT_EQ(Cinf(-5.0 + k / 16.0, 1.0, istat), static_cast<double>(last[static_cast<std::size_t>(k)]))
        << "row " << k;
    ASSERT_EQ(istat, 0);
  }
}

TEST_F(LoaderTest, LookupsFromSeveralThreadsMatchTheSerialResultsWhetherLoadedOrNot) {
  tt::write_all_simple_tables(dir_.path());
  struct Args {
    double a, b, c;
    std::int64_t m;
  };
  std::vector<Args> args;
  for (int n = 0; n < 400; ++n) {
    const double u = (n % 97) / 97.0, v = (n % 89) / 89.0;
    args.push_back({0.8 + 0.19 * u, 1.0 + 53.0 * v, 0.05 + 0.9 * u, n % 12});
  }
  auto evaluate = [&](std::vector<double>& out) {
    out.clear();
    for (const auto& g : args) {
      std::int64_t s = 0;
      out.push_back(CMaxinf(g.a, 1, g.b));
      out.push_back(CMaxinf(g.a, 1, 40.0 * g.b));
      out.push_back(ConfLevNew(g.m, g.c * g.b, g.b, s) + static_cast<double>(s));
      out.push_back(ConfLev(g.m, g.c * g.b, g.b, s) + static_cast<double>(s));
      out.push_back(Cinf(2.0 * g.a - 2.0, g.c, s) + static_cast<double>(s));
      out.push_back(y_vs_CLf(g.a, g.c, s) + static_cast<double>(s));
    }
  };
  std::vector<double> serial;
  evaluate(serial);  // also loads every table
  auto run_threads = [&] {
    std::vector<std::vector<double>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int rep = 0; rep < 20; ++rep) evaluate(results[static_cast<std::size_t>(t)]);
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, serial);
  };
  run_threads();  // tables loaded
  tt::reset_all();
  run_threads();  // the four threads' first calls meet at the loading of each module
}

}  // namespace
