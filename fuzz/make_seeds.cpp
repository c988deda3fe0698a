// Writes the small seed files of the table fuzz targets into fuzz/corpus/ (run by fuzz/run.sh
// --seeds; the output is committed). Each seed is a well-formed file of the real layout with
// counts as small as the layout allows, so the fuzzer starts from every record type in a few
// kilobytes; the text seeds of the other targets are written by hand.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tables/testing.h"

namespace {

namespace fs = std::filesystem;
namespace tt = tables::testing;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Level lists of `count` levels at most, from the proportional closed form.
tt::LevelList short_lists(int count, int max_m) {
  return [count, max_m](int m, int, double mean) {
    std::vector<double> xs;
    if (m > max_m) return xs;
    for (int j = 1; j <= count; ++j) xs.push_back(mean * j / (count + 1.0));
    return xs;
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const fs::path corpus = fs::absolute(argv[1]);  // before the working folder changes
  tt::ScopedTableDir dir;
  const std::string d = dir.path();

  // CMax files: selector byte 0, 1, 2 (and 4: low-mean table off) then the file.
  tt::CMaxfContent small;
  small.ncls = 2;
  small.nfmin = 1;
  small.mus = {54.6, 80.0, 200.0, 1000.0};
  small.value = [](int i, int, int k) { return tt::cmax_cl(i) + 0.01 * k; };
  small.with_coefficients = true;
  small.a = [](int i, int) { return tt::cmax_cl(i) + 0.02; };
  small.b = [](int, int) { return 0.1; };
  tt::write_CMaxf(d, small);
  put(corpus / "table_cmaxinf" / "main_small", std::string(1, '\0') + slurp(d + "/CMaxf.txt"));
  tt::CMaxfContent full = small;
  full.ncls = 40;
  full.nfmin = 7;
  full.with_coefficients = false;
  tt::write_CMaxf(d, full);
  put(corpus / "table_cmaxinf" / "main_40x7_no_coefficients", std::string(1, '\0') + slurp(d + "/CMaxf.txt"));
  tt::write_CMaxfLow(d, 40, 7, 2, [](int i, int j, int k) { return tt::cmax_cl(i) + 0.001 * (j + k); });
  put(corpus / "table_cmaxinf" / "medium_2_columns", std::string(1, '\1') + slurp(d + "/CMaxfLow.txt"));
  put(corpus / "table_cmaxinf" / "medium_2_columns_low_off", std::string(1, '\5') + slurp(d + "/CMaxfLow.txt"));
  tt::write_CMaxflowNew(d, 3, [](int i, int k) { return tt::cmax_low_cl(i) + 0.001 * k; });
  put(corpus / "table_cmaxinf" / "low_3_columns", std::string(1, '\2') + slurp(d + "/CMaxflowNew.txt"));

  // y_vs_CLf.txt with 2 fraction columns.
  tt::write_y_vs_CLf_from_function(d, [](double cl, double) { return -tt::normal_quantile(cl); }, 2);
  put(corpus / "table_y_vs_clf" / "two_columns", slurp(d + "/y_vs_CLf.txt"));

  // ymintable.txt: the smallest table, and one of 3 columns and 25 rows.
  tt::write_ymintable(d, -8.0, 6.0, 2, 3, [](int k, int) { return 1.0 - 0.3 * k; });
  put(corpus / "table_cinf" / "two_by_three", slurp(d + "/ymintable.txt"));
  tt::write_ymintable_from_function(d, [](double y, double) { return tt::normal_cdf(-y); }, -8.0, 6.0, 3, 25);
  put(corpus / "table_cinf" / "three_by_25", slurp(d + "/ymintable.txt"));

  // CLtable.txt / CLtableNew.txt: no lists, and short lists for the first sizes.
  tt::write_CLtable(d, tt::default_cltable_levels(), short_lists(0, -1));
  put(corpus / "table_conflev" / "no_lists", slurp(d + "/CLtable.txt"));
  tt::write_CLtable(d, tt::default_cltable_levels(), short_lists(3, 1));
  put(corpus / "table_conflev" / "short_lists", slurp(d + "/CLtable.txt"));
  tt::write_CLtableNew(d, tt::default_cltablenew_levels(), short_lists(0, -1));
  put(corpus / "table_conflevnew" / "no_lists", slurp(d + "/CLtableNew.txt"));
  tt::write_CLtableNew(d, tt::default_cltablenew_levels(), short_lists(4, 1));
  put(corpus / "table_conflevnew" / "short_lists", slurp(d + "/CLtableNew.txt"));
  return 0;
}
