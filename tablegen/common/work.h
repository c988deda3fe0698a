// Shared helpers of the tablegen families: column ranges, files written whole and atomically,
// kept work pieces, binary packing of exact values, and the generator commit (the parallel loop is
// common::parallel_for, common/work.h).
//
// Kept pieces live under work_dir/<table file>/<recipe id>/, where the recipe id is a hash of
// everything that changes the numbers (seed, trials, free choices, method version). A piece is
// written to a temporary name, flushed to disk and renamed, and carries its identity (table file,
// recipe id, piece name, whether the generator's sources were modified) and a 64-bit hash
// trailer, so a stopped run never leaves a half-written piece that a later run would trust, and a
// piece copied from another recipe, file or position is never taken for this one.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tablegen/common/options.h"

namespace tablegen {

// 1-based inclusive column range of a file with ncolumns columns, from --columns (0 means the
// end). ok is false when the range is empty or outside 1..ncolumns.
struct ColumnRange {
  std::int64_t first = 1;
  std::int64_t last = 0;
  bool ok = false;
  bool full = false;  // the whole file
};
ColumnRange column_range(const GenOptions& opts, std::int64_t ncolumns);

// Parses "FIRST-LAST" or "N" (1-based); false on anything else.
bool parse_column_range(std::string_view range_text, std::int64_t& first, std::int64_t& last);

// Creates a directory and its parents (like mkdir -p); false on failure.
bool make_dirs(const std::string& path);
// Writes bytes to path through a temporary file in the same directory (path.tmp.HOST.PID.N),
// flushed to disk before the rename. Temporary files of the same path left by a writer that was
// killed before its rename are removed first (see remove_stale_temps).
bool write_file_atomic(const std::string& path, std::string_view bytes);
// Removes the temporary files under dir whose names start with prefix + ".tmp." and whose writer
// is gone: a process of this host that no longer runs, or a file older than an hour (a writer on
// another host sharing the folder; a write takes well under a second). Returns how many.
int remove_stale_temps(const std::string& dir, const std::string& prefix = "");
// Reads a whole file; false when it cannot be opened.
bool read_file(const std::string& path, std::string& bytes);
bool file_exists(const std::string& path);
// Joins records (without line feeds) into text, each record ended by one line feed.
void append_records(std::string& text, const std::vector<std::string>& records);

// Work pieces of one table file.
class PieceStore {
 public:
  // recipe: a human-readable description of everything that determines the numbers; its hash
  // names the directory, and it is kept there as recipe.txt.
  // Stale temporary files in its directory are removed here.
  PieceStore(const GenOptions& opts, const std::string& file, const std::string& recipe);
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  enum class State {
    Ok,
    Missing,   // no such file
    Damaged,   // not a piece, or its trailer does not match its bytes
    Foreign,   // a sound piece of another file, recipe or name (copied or renamed)
    Modified,  // made from modified generator sources, and this run's sources are not modified
  };
  // The piece's state, and its payload when Ok. A run from modified sources also takes pieces of
  // unmodified ones; a run from unmodified sources recomputes those of modified ones.
  State check(const std::string& name, std::string& payload) const;
  // True and the payload when the piece is Ok.
  bool load(const std::string& name, std::string& payload) const;
  bool has(const std::string& name) const;
  // Saves a piece (identity, payload, trailer) atomically; false on an I/O failure.
  bool save(const std::string& name, std::string_view payload) const;

 private:
  std::string file_;
  std::string recipe_id_;
  bool modified_ = false;  // this run's generator sources differ from their commit
  std::string dir_;
};
const char* piece_state_name(PieceStore::State s);

// Binary packing of exact values for pieces (host byte order: pieces are work files, not part of
// the shipped tables).
class Packer {
 public:
  template <class T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const char*>(&v);
    bytes_.append(p, sizeof(T));
  }
  template <class T>
  void put_array(const T* v, std::size_t n) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes_.append(reinterpret_cast<const char*>(v), n * sizeof(T));
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class Unpacker {
 public:
  explicit Unpacker(std::string_view bytes) : bytes_(bytes) {}
  template <class T>
  bool get(T& v) {
    return get_array(&v, 1);
  }
  template <class T>
  bool get_array(T* v, std::size_t n) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::size_t len = n * sizeof(T);
    if (bytes_.size() - pos_ < len) return false;
    std::memcpy(static_cast<void*>(v), bytes_.data() + pos_, len);
    pos_ += len;
    return true;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The plan of a file's work for batch systems and status views, one line on standard output:
//   plan file=<file> units=<n> done=<d> missing=<ranges or -> work=<piece folder>
// where units are the file's work units (columns, event counts or blocks: what --columns counts),
// done(u) tells whether unit u (1-based) is kept and sound, and ranges are 1-based FIRST-LAST
// lists separated by commas. Returns 0.
int report_plan(const std::string& file, std::int64_t units, const PieceStore& store,
                const std::function<bool(std::int64_t)>& done);
// "1-4,7,9-12" from a set of 1-based units in increasing order ("-" when empty).
std::string format_ranges(const std::vector<std::int64_t>& units);

// Number of worker threads for a run: opts.threads, or all hardware threads when 0.
int thread_count(const GenOptions& opts);

// Commit of the generator's source tree (git HEAD, with "-dirty" when tracked files under the
// given paths, relative to the source root, differ from it), or "unknown". The default paths are
// the whole generator and the libraries it links.
// The source root is the tree tablegen was built from, or $TABLEGEN_SOURCE_ROOT when set.
std::string generator_commit(const std::vector<std::string>& paths = {"tablegen", "records", "special",
                                                                      "tables", "upperlim"});
// True when a commit from generator_commit marks modified sources.
bool is_modified_tree(const std::string& commit);
// The commit of this run: opts.commit when set, else generator_commit().
std::string run_commit(const GenOptions& opts);

// The folder of kept pieces: opts.work_dir, or when that is empty a folder beside the output
// folder named after it: <out_dir>-work (for --out data/tables, data/tables-work).
std::string work_dir_of(const GenOptions& opts);

// Seconds since an arbitrary fixed point (steady clock), for wall times.
double wall_seconds();

}  // namespace tablegen
