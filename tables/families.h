// The loaded content of each table family, as held by a TableSet. Internal to the tables library
// (the lookups and their loaders); callers use tables/table_set.h and tables/lookups.h.
//
// Arrays are 0-based: table[k-1][j-1][i-1] holds the file's table(i, j, k), so that the values of
// one record group of a file are contiguous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tables/grids.h"
#include "tables/level_interp.h"
#include "tables/table_set.h"

namespace records {
class InputFile;
}

namespace tables {

// "CMaxf.txt", "CMaxfLow.txt", "CMaxflowNew.txt": critical values of CMax (record cmaxinfcom).
struct CMaxFamily {
  static constexpr int kRows = grids::kCMaxRows;           // levels of the main and medium tables
  static constexpr int kPlanes = grids::kPlanes;           // minimum fractions
  static constexpr int kMainCols = grids::kMainColumns;    // mean records of "CMaxf.txt"
  static constexpr int kMediumCols = grids::kMediumColumns;  // column blocks of "CMaxfLow.txt"
  static constexpr int kLowRows = grids::kLowRows;         // levels of the low-mean table
  static constexpr int kLowCols = grids::kLowColumns;      // column blocks of "CMaxflowNew.txt"

  bool usetable2;  // the medium-mean table is used (always)
  bool usetable3;  // the low-mean table is used (usenewcmax)
  std::int64_t ncls;
  std::int64_t nfmin;
  double cls[kRows];
  double fmins[kPlanes];  // read, not used
  double mus[kMainCols];
  double table[kMainCols][kPlanes][kRows];
  std::int64_t nmus;
  std::int64_t imu24, imu14, imu34;
  double logmu[kMainCols];
  double a[kPlanes][kRows];  // a[j-1][i-1] = a(i, j); a(1, 1) != 0 flags that coefficients were read
  double b[kPlanes][kRows];
  double cl3s[kLowRows];
  std::int64_t nmus3;     // complete column blocks read from "CMaxflowNew.txt"
  double mus3[kLowCols];  // read, not used
  double table3[kLowCols][kLowRows];
  std::int64_t nmus2;     // column blocks read from "CMaxfLow.txt"
  double table2[kMediumCols][kPlanes][kRows];  // table2[k-1][j-1][i-1] = table2(i, j, k)
};

// "y_vs_CLf.txt" (record y_vs_clfcom and its 32-bit staging table4).
struct YvsClfFamily {
  static constexpr int kRows = grids::kYRows;                   // confidence levels
  static constexpr int kMaxCols = grids::kLargeMeanMaxColumns;  // nf
  float table4[kMaxCols][kRows];
  double ylow, yhigh;  // header values, kept; not read
  std::int64_t nmin;
  std::int64_t nf;
  std::int64_t ntable;
  std::int64_t ntrials;
  double fnf;
  double table[kMaxCols][kRows];  // table[k-1][j-1] = table(j, k)
  double cls[kRows];              // cls[j-1] = cls(j)
};

// "CLtable.txt" (record cltab).
struct ConfLevFamily {
  using Table = detail::LevelTable<grids::kCoarseLevels, grids::kCoarseMeans, grids::kCoarseSizes>;
  Table cltab;
  double muval[70];  // kept with the table; no lookup reads them
  double cmaxval[70];
};

// "CLtableNew.txt" (record cltabnew); `usenew`: the finer table is used (usenewconfl).
struct ConfLevNewFamily {
  using Table = detail::LevelTable<grids::kFineLevels, grids::kFineMeans, grids::kFineSizes>;
  bool usenew;
  Table cltabnew;
};

// "ymintable.txt" (record cinfcom).
struct CinfFamily {
  static constexpr int kMaxRows = grids::kYminMaxRows;          // ntable
  static constexpr int kMaxCols = grids::kLargeMeanMaxColumns;  // nf
  std::int64_t nf;
  std::int64_t ntable;
  std::int64_t nmin;     // header value, not used
  std::int64_t ntrials;  // header value, not used
  double ylow;
  double yhigh;
  double dy;
  double fnf;
  double table[kMaxCols][kMaxRows];  // table[c-1][k-1] = table(k, c)
};

namespace detail {

// What a loader needs: where the files are, the switches, the list of files it opened (the last
// one is the file of a failure) and, for a load that records provenance, the bytes read.
struct LoadContext {
  std::string folder;  // empty: bare names (the working directory)
  TableOptions options;
  std::vector<std::string>* opened;
  // When set (with `opened`), receives every byte read from each file, in file order, with the
  // file's index in `opened`: a load that records provenance hashes the very bytes it parses.
  std::function<void(std::size_t file, const char* data, std::size_t n)> on_read;
  std::string path_of(const char* name) const;
  // Records `name` as opened and returns its path.
  std::string open(const char* name) const;
  // Records `name` as opened and opens it (a failure is the record layer's fatal stop).
  std::unique_ptr<records::InputFile> open_input(const char* name) const;
  // A loader's last step with a file: with on_read, the rest of the file (what the loader did not
  // need to read) is read for it, through the same descriptor; else nothing more is read.
  void finish(records::InputFile& in) const;
};

// Zero-filled memory of n bytes that is mapped but not written: the pages a file never fills are
// never touched, and a family of a megabyte or more asks for huge pages (one page fault for 2 MiB
// instead of 512). Released by release_zeroed with the same n.
void* map_zeroed(std::size_t n);
void release_zeroed(void* p, std::size_t n) noexcept;

// A family in such memory, all zeros (the families are plain arrays and numbers, alive as soon as
// their storage is).
template <class T>
std::shared_ptr<T> zeroed_family() {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T> &&
                std::is_trivially_copyable_v<T>);
  T* p = static_cast<T*>(map_zeroed(sizeof(T)));
  return std::shared_ptr<T>(p, [](T* q) { release_zeroed(q, sizeof(T)); });
}

// The loaders: read their files into `into`, which holds the values of a previous load (or zeros),
// by the reading rules of each file. Failures are fatal stops of the record layer (a TableSet
// load captures them as values).
void load_cmax(const LoadContext& ctx, CMaxFamily& into);
void load_y_vs_clf(const LoadContext& ctx, YvsClfFamily& into);
void load_conflev(const LoadContext& ctx, ConfLevFamily& into);
void load_conflevnew(const LoadContext& ctx, ConfLevNewFamily& into);
void load_cinf(const LoadContext& ctx, CinfFamily& into);

}  // namespace detail
}  // namespace tables

namespace tables {

// The specified interface's hold on its default set (usenewcmax, usenewconfl, the test resets).
// None of these may run while other threads look values up.
struct DefaultTablesAccess {
  static TableSet& set();
  static bool set_folder(const std::string& folder);
  static std::string folder();
  // Switches the low-mean CMax table on or off; the CMax family loads again at its next use,
  // starting from the values of the previous load (entries a shorter file does not reach keep
  // them, as a module reloading into its own arrays does).
  static void switch_low_mean_cmax(bool use);
  // Switches the finer level table on or off; its family is decided again at its next use.
  static void switch_fine_levels(bool use);
  // Testing resets: the family is dropped (the next use loads from zeros) and its switch is back
  // at its start value.
  static void reset_cmax();
  static void reset_y_vs_clf();
  static void reset_conflev();
  static void reset_conflevnew();
  static void reset_cinf();

 private:
  static void drop(int index, bool keep_stale);
};

}  // namespace tables
