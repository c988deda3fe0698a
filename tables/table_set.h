// A table set: the seven table files of one folder, loaded once and then only read.
//
// Contract
// - TableSet::load(folder) reads every file the options call for ("CMaxf.txt", "CMaxfLow.txt",
//   "CMaxflowNew.txt" unless low_mean_cmax is off, "y_vs_CLf.txt", "CLtable.txt",
//   "CLtableNew.txt" unless fine_levels is off, "ymintable.txt") by exactly the reading rules and
//   diagnostics of the lookups' own loading. With deficit_levels (the default of a loaded set)
//   the two critical-value files below 54.5 are read from "deficit/CMaxfLow.txt" and
//   "deficit/CMaxflowNew.txt" instead, the ones computed through those lookups; a folder without
//   them fails to load (no silent fall-back to the others). A failure comes back as a LoadError
//   value (the file, and the two lines the fatal stop would have written); nothing is printed,
//   nothing stops.
// - A loaded set is immutable: any number of threads may look values up in it at once
//   (tables/lookups.h). It records, per file read, its path, size and SHA-256.
// - Folder paths: an empty folder means bare names in the working directory; any other folder is
//   joined as folder + "/" + name, and that path is what diagnostics name.
// - The specified lookups (tables/tables.h) use one default set of their own, which loads each
//   family lazily on first use, from the working directory unless set_default_table_folder was
//   called before, and ends the run with the fatal stop on a failure, as the lookups always did.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tables/table_names.h"

namespace tables {

struct CMaxFamily;
struct YvsClfFamily;
struct ConfLevFamily;
struct ConfLevNewFamily;
struct CinfFamily;

// The critical-value tables below 54.5 computed through the deficit levels
// (TableOptions::deficit_levels), in the subfolder "deficit" of a table folder.
inline constexpr const char* kDeficitTableFileNames[2] = {"deficit/CMaxfLow.txt", "deficit/CMaxflowNew.txt"};

// The two switches of the specified interface (usenewcmax, usenewconfl), fixed per set, the level
// rule, and the families to load.
struct TableOptions {
  bool low_mean_cmax = true;  // "CMaxflowNew.txt" serves CMaxinf for means up to 12
  bool fine_levels = true;    // "CLtableNew.txt" serves ConfLevNew for means up to 12, m <= 5
  // ConfLev and ConfLevNew take C_m near the whole range from its deficit P(N > m) - C_m,
  // interpolated between the tabulated means as ln(deficit / Poisson(m + 1; mu))
  // (tables/level_interp.h, deficit_level), instead of moving each listed x along a straight line
  // in ln(mean), which made C_m high by 1e-3 to 3e-3 for intervals holding nearly all events.
  // On for a loaded set (the general interface), which then reads the critical values below
  // 54.5 computed through it (kDeficitTableFileNames): a critical value must come from the very
  // lookups that compute CMax. Off (the rule as specified, with the seven files) for the
  // specified interface's default set and wherever the batch program's numbers are wanted.
  bool deficit_levels = true;
  // Only the interval-level families (ConfLev, ConfLevNew, Cinf: "CLtable.txt",
  // "CLtableNew.txt", "ymintable.txt"), as the generator of the CMax tables needs before those
  // exist. The critical-value and y_vs_CLf lookups must then not be used on the set (a use ends
  // the process with a message: a programming error).
  bool interval_levels_only = false;
};

// One file read into a set.
struct TableFile {
  std::string name;    // e.g. "CMaxf.txt"
  std::string path;    // as opened
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex of the bytes read from the file by the load (all of them)
};

// A failed load: which file, and the record layer's two diagnostic lines.
struct LoadError {
  std::string file;   // name of the file being read, e.g. "CMaxfLow.txt"
  std::string path;   // its path
  std::string where;  // first line of the diagnostic
  std::string cause;  // second line
  std::string message() const;  // "where: cause"
};

class TableSet;

struct TableSetLoad {
  std::shared_ptr<const TableSet> tables;  // null on failure
  std::optional<LoadError> error;          // set on failure
  explicit operator bool() const { return tables != nullptr; }
};

class TableSet {
 public:
  static TableSetLoad load(const std::string& folder, TableOptions options = {});
  ~TableSet();
  TableSet(const TableSet&) = delete;
  TableSet& operator=(const TableSet&) = delete;

  const std::string& folder() const { return folder_; }
  const TableOptions& options() const { return options_; }
  // The files read, in load order (empty for the lookups' default set, which does not hash).
  const std::vector<TableFile>& files() const { return files_; }
  // Names the set's current contents: a number of its own for each set made in the process
  // (its serial times 2^32), so that a set made later at the address of one destroyed has
  // another, plus how many times a family of the default set was dropped for a reload
  // (usenewcmax, usenewconfl, the test resets); a loaded set's never changes. Memos of values
  // read from the set, keyed by its address and this, start afresh when it moves.
  std::uint64_t reloads() const { return reloads_.load(std::memory_order_acquire); }

  // The families. On a loaded set they are always there; on the default set the first access
  // loads the family (a failure ends the run).
  const CMaxFamily& cmax() const;
  const YvsClfFamily& y_vs_clf() const;
  const ConfLevFamily& conflev() const;
  const ConfLevNewFamily& conflevnew() const;
  const CinfFamily& cinf() const;

 private:
  friend struct DefaultTablesAccess;
  enum class Family { cmax, y_vs_clf, conflev, conflevnew, cinf };
  static constexpr int kFamilies = 5;
  TableSet(std::string folder, TableOptions options, bool lazy);
  const void* lazy_family(Family f) const;

  std::string folder_;
  TableOptions options_;
  bool lazy_;
  mutable bool used_ = false;  // default set: a family was loaded (the folder is fixed from then on)
  std::vector<TableFile> files_;
  mutable std::atomic<const void*> family_[kFamilies] = {};
  mutable std::shared_ptr<void> owned_[kFamilies];  // the loaded families
  mutable std::shared_ptr<void> stale_[kFamilies];  // default set: previous load, start of a reload
  mutable std::mutex load_mutex_;
  std::atomic<std::uint64_t> reloads_{0};
};

// SHA-256 (lower-case hex) and size of a file, read in blocks; false when it cannot be read.
bool file_sha256(const std::string& path, std::string& hex, std::uint64_t& bytes);

// How many of the seven files a folder holds (readable regular files); the deficit files are not
// counted (the batch program's folder is the seven).
enum class FolderContent { all, some, none };
struct FolderCheck {
  FolderContent content = FolderContent::none;
  std::vector<std::string> missing;  // names of the files not there, in kTableFileNames order
};
FolderCheck check_table_folder(const std::string& folder);

// Points the specified lookups' default set at `folder` (empty: the working directory, bare
// names). Only before the default set has loaded anything: returns false, changing nothing,
// once a family is loaded.
bool set_default_table_folder(const std::string& folder);
// The folder the default set reads from.
std::string default_table_folder();
// The lookups' default set.
const TableSet& default_tables();

}  // namespace tables
