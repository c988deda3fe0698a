// Shared helpers of the tablegen families (see work.h).
#include "tablegen/common/work.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "tablegen/common/rng.h"
#include "common/sha256.h"

#ifndef UPPERLIM_SOURCE_ROOT_PATH
// With an empty root, generator_commit answers "unknown" unless TABLEGEN_SOURCE_ROOT is set in the
// environment.
#define UPPERLIM_SOURCE_ROOT_PATH ""
#endif

namespace tablegen {

// Accepts "7" as 7..7 and "3-8" as 3..8. On false, first and last may already have been changed,
// so callers must not use them.
bool parse_column_range(std::string_view range_text, std::int64_t& first, std::int64_t& last) {
  auto number = [](std::string_view s, std::int64_t& v) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The parse must stop exactly at the end, which rejects trailing characters, and an
    // overflowing number comes back as an error. Zero is refused because in GenOptions it means
    // that no bound was given.
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= 1;
  };
  const auto dash = range_text.find('-');
  if (dash == std::string_view::npos) {
    if (!number(range_text, first)) return false;
    last = first;
    return true;
  }
  return number(range_text.substr(0, dash), first) && number(range_text.substr(dash + 1), last) &&
         first <= last;
}

// A bound of 0 or less takes its default: with 41 columns, first 30 and last 0 give 30..41. Bounds
// outside the table are reported through ok and not clipped, and full is set only for a valid
// range covering each column.
ColumnRange column_range(const GenOptions& opts, std::int64_t ncolumns) {
  ColumnRange r;
  r.first = opts.first_column > 0 ? opts.first_column : 1;
  r.last = opts.last_column > 0 ? opts.last_column : ncolumns;
  r.ok = r.first >= 1 && r.first <= r.last && r.last <= ncolumns;
  r.full = r.ok && r.first == 1 && r.last == ncolumns;
  return r;
}

// Creates the missing parents one prefix at a time: "a/b/c" gives "a", then "a/b", then "a/b/c".
// An existing component that is not a directory ends the walk with false.
bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash, so "/x/y" starts with "/x".
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    struct stat st {};
    if (stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (mkdir(partial.c_str(), 0777) != 0) {
      // Another process may have made the directory between the stat and the mkdir; that counts as
      // success.
      if (stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;  // lost a race?
    }
  }
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

std::string host_name() {
  // The zero fill and the length one short of the buffer keep the name terminated even when it is
  // truncated.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "host";
  std::string h(buf);
  for (char& c : h)
    if (c == '/') c = '_';
  return h;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether the temporary file `name` (the part after ".tmp.": HOST.PID.N) was left by a writer
// that is gone.
bool temp_is_stale(const std::string& full, std::string_view rest) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is never taken for a stale file.
  if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Age settles the case for files of other hosts, whose processes cannot be probed from here.
  if (std::time(nullptr) - st.st_mtime > 3600) return true;
  // Split from the right, because a host name may contain dots: "node.a.123.7" gives host
  // "node.a", process 123 and call 7.
  const auto d2 = rest.rfind('.');
  if (d2 == std::string_view::npos || d2 == 0) return false;
  const auto d1 = rest.rfind('.', d2 - 1);
  if (d1 == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, d1);
  const std::string_view pid = rest.substr(d1 + 1, d2 - d1 - 1);
  if (!all_digits(pid) || !all_digits(rest.substr(d2 + 1)) || host != host_name()) return false;
  // p stays 0 when the digits overflow. Such a value must not reach kill, where 0 addresses the
  // caller's whole process group.
  long long p = 0;
  std::from_chars(pid.data(), pid.data() + pid.size(), p);
  if (p <= 0) return false;
  // Signal 0 only tests whether the process exists. A refusal for lack of permission means it is
  // alive, so ESRCH alone counts as gone.
  return kill(static_cast<pid_t>(p), 0) != 0 && errno == ESRCH;
}

// Examples: "f" gives ".", "/f" gives "/", and "a/b/f" gives "a/b".
std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// With a prefix, only temporaries of that one target are considered; with an empty prefix, those
// of any target in the directory. Returns how many were really removed, and 0 when the directory
// cannot be opened.
int remove_stale_temps(const std::string& dir, const std::string& prefix) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  // Names are collected first and removed after closedir, so the directory does not change while
  // it is being read.
  std::vector<std::string> stale;
  const std::string mark = prefix + ".tmp.";
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The mark includes ".tmp.", so prefix "n001" matches "n001.tmp.h.12.0" but not
    // "n0012.tmp.h.12.0".
    const auto at = prefix.empty() ? name.find(".tmp.") : (name.rfind(mark, 0) == 0 ? 0 : std::string::npos);
    if (at == std::string::npos) continue;
    const std::string full = dir + "/" + name;
    const std::size_t skip = prefix.empty() ? at + 5 : mark.size();
    if (temp_is_stale(full, std::string_view(name).substr(skip))) stale.push_back(full);
  }
  closedir(d);
  int removed = 0;
  for (const auto& f : stale)
    if (std::remove(f.c_str()) == 0) ++removed;
  return removed;
}

// Replaces path as a whole or returns false with its former content in place. The target directory
// must already exist.
bool write_file_atomic(const std::string& path, std::string_view bytes) {
  // A name unique to this host, process and call, in the target's directory, so rename is atomic
  // and concurrent writers of the same piece (two processes, maybe on two machines, computing the
  // same shared piece) never see each other's half-written files.
  static std::atomic<std::uint64_t> counter{0};
  static const std::string host = host_name();
  const std::string dir = dir_of(path);
  remove_stale_temps(dir, base_of(path));
  const std::string tmp = path + ".tmp." + host + "." + std::to_string(getpid()) + "." +
                          std::to_string(counter.fetch_add(1));
  std::FILE* fp = std::fopen(tmp.c_str(), "wb");
  if (fp == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  // On disk before the rename: after a crash the name holds either the old bytes or the new ones.
  ok = std::fflush(fp) == 0 && ok;
  // fflush hands the buffered bytes to the system and fsync sends them to the disk, so the two
  // must run in this order.
  ok = fsync(fileno(fp)) == 0 && ok;
  // The close runs even after a failed write, so the descriptor is released on each path, and its
  // own failure also stops the rename.
  const bool closed = std::fclose(fp) == 0;
  if (!ok || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);  // the rename itself; some file systems refuse this, which changes nothing here
    close(dfd);
  }
  return true;
}

// When the file cannot be opened, bytes keeps its old content; after a read error it holds the
// part read so far. Use it only when the result is true.
bool read_file(const std::string& path, std::string& bytes) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return false;
  bytes.clear();
  char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) bytes.append(buf, got);
  // fread returns 0 both at the end and on an error; ferror tells them apart.
  const bool ok = std::ferror(fp) == 0;
  std::fclose(fp);
  return ok;
}

void append_records(std::string& text, const std::vector<std::string>& records) {
  for (const auto& r : records) {
    text += r;
    text += '\n';
  }
}

// The first 16 hex digits of the recipe's digest name the folder, so a change in the recipe text,
// such as another seed, starts a new set of pieces and leaves the earlier ones untouched.
PieceStore::PieceStore(const GenOptions& opts, const std::string& file, const std::string& recipe)
    : file_(file), recipe_id_(common::sha256_hex(recipe).substr(0, 16)),
      modified_(is_modified_tree(run_commit(opts))) {
  dir_ = work_dir_of(opts) + "/" + file + "/" + recipe_id_;
  if (make_dirs(dir_)) {
    remove_stale_temps(dir_);
    // The folder name is only a digest, so the readable recipe is kept beside the pieces. The
    // newline added here is not part of the hashed text.
    if (!file_exists(dir_ + "/recipe.txt")) write_file_atomic(dir_ + "/recipe.txt", recipe + "\n");
  }
}

namespace {

// The array has no terminating zero, so its length is taken with sizeof wherever it is used.
constexpr char kPieceMagic[8] = {'T', 'G', 'P', 'I', 'E', 'C', 'E', '3'};

// Integrity check of a piece: a 64-bit hash over 8-byte words (SplitMix64 finaliser per word)
// and the length. Pieces are work files, so detection of damage is enough; a fast hash keeps a
// resumed run from spending seconds on hundreds of megabytes of histograms.
std::uint64_t piece_hash(std::string_view bytes) {
  // Starting from the length separates inputs that the zero-filled tail would make equal, such as
  // "ab" and "ab" followed by a zero byte.
  std::uint64_t h = mix64(bytes.size());
  std::size_t p = 0;
  for (; p + 8 <= bytes.size(); p += 8) {
    std::uint64_t w;
    // memcpy is used because the words need not be aligned in the buffer. They are read in the
    // machine's byte order.
    std::memcpy(&w, bytes.data() + p, 8);
    h = mix64(h ^ w);
  }
  // The last 0 to 7 bytes go into a zeroed word: 20 bytes make two full words and a tail of 4.
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + p, bytes.size() - p);
  return mix64(h ^ tail ^ 0xa5a5a5a5a5a5a5a5ULL);
}

// Identity record of a piece, written before its payload.
std::string piece_identity(const std::string& file, const std::string& recipe_id,
                           const std::string& name, bool modified) {
  return "file=" + file + "\nrecipe=" + recipe_id + "\npiece=" + name +
         "\nsources=" + (modified ? "modified" : "committed") + "\n";
}

}  // namespace

const char* piece_state_name(PieceStore::State s) {
  switch (s) {
    case PieceStore::State::Ok:
      return "ok";
    case PieceStore::State::Missing:
      return "missing";
    case PieceStore::State::Damaged:
      return "damaged";
    case PieceStore::State::Foreign:
      return "of another file, recipe or position";
    case PieceStore::State::Modified:
      return "made from modified sources";
  }
  return "?";
}

// Reads the layout that save writes: magic (8 bytes), identity length (4), identity, payload, hash
// (8). The payload is assigned only when the result is Ok, and a file that cannot be read counts
// as Missing.
PieceStore::State PieceStore::check(const std::string& name, std::string& payload) const {
  std::string bytes;
  if (!read_file(path(name), bytes)) return State::Missing;
  constexpr std::size_t kHead = sizeof kPieceMagic + 4;
  // At least 20 bytes are needed, which also keeps the unsigned subtractions below from wrapping.
  if (bytes.size() < kHead + 8) return State::Damaged;
  if (bytes.compare(0, sizeof kPieceMagic, kPieceMagic, sizeof kPieceMagic) != 0) return State::Damaged;
  const std::size_t body = bytes.size() - 8;
  // The hash covers the identity length too, so a damaged length is found before it is used.
  const std::string_view content(bytes.data() + sizeof kPieceMagic, body - sizeof kPieceMagic);
  std::uint64_t stored;
  std::memcpy(&stored, bytes.data() + body, 8);
  if (piece_hash(content) != stored) return State::Damaged;
  std::uint32_t idlen = 0;
  std::memcpy(&idlen, bytes.data() + sizeof kPieceMagic, 4);
  // For a 100-byte file, body is 92 and the identity can take at most 80 bytes.
  if (idlen > body - kHead) return State::Damaged;
  const std::string_view id(bytes.data() + kHead, idlen);
  // The whole identity text is compared, so an intact piece copied under another name or from
  // another recipe is reported as Foreign.
  if (id == piece_identity(file_, recipe_id_, name, false)) {
    // made from committed sources: good for every run
  } else if (id == piece_identity(file_, recipe_id_, name, true)) {
    // A piece from modified sources is accepted only by a run that is itself modified; otherwise
    // uncommitted code could enter a table recorded under a clean commit.
    if (!modified_) return State::Modified;
  } else {
    return State::Foreign;
  }
  payload.assign(bytes.data() + kHead + idlen, body - kHead - idlen);
  return State::Ok;
}

bool PieceStore::load(const std::string& name, std::string& payload) const {
  return check(name, payload) == State::Ok;
}

// Reads and checks the complete piece, so it costs as much as load; a damaged file counts as not
// kept.
bool PieceStore::has(const std::string& name) const {
  std::string payload;
  return load(name, payload);
}

bool PieceStore::save(const std::string& name, std::string_view payload) const {
  const std::string id = piece_identity(file_, recipe_id_, name, modified_);
  const auto idlen = static_cast<std::uint32_t>(id.size());
  std::string bytes(kPieceMagic, sizeof kPieceMagic);
  bytes.append(reinterpret_cast<const char*>(&idlen), 4);
  bytes.append(id);
  bytes.append(payload);
  // Computed before the trailer is appended and without the magic, the same span that check
  // hashes.
  const std::uint64_t h = piece_hash(std::string_view(bytes).substr(sizeof kPieceMagic));
  bytes.append(reinterpret_cast<const char*>(&h), 8);
  return write_file_atomic(path(name), bytes);
}

// Expects ascending units: 1, 2, 3, 7, 9, 10 gives "1-3,7,9-10". An empty list gives "-", so the
// field is never blank.
std::string format_ranges(const std::vector<std::int64_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size();) {
    std::size_t j = i;
    while (j + 1 < units.size() && units[j + 1] == units[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(units[i]);
    if (j > i) out += "-" + std::to_string(units[j]);
    i = j + 1;
  }
  return out.empty() ? "-" : out;
}

// Asks done once for each unit, counted from 1, and prints one line of key=value fields. With 5
// units of which 2 and 3 are not kept, it shows done=3 missing=2-3.
int report_plan(const std::string& file, std::int64_t units, const PieceStore& store,
                const std::function<bool(std::int64_t)>& done) {
  std::vector<std::int64_t> missing;
  for (std::int64_t u = 1; u <= units; ++u)
    if (!done(u)) missing.push_back(u);
  std::printf("plan file=%s units=%lld done=%lld missing=%s work=%s\n", file.c_str(),
              static_cast<long long>(units), static_cast<long long>(units - static_cast<std::int64_t>(missing.size())),
              format_ranges(missing).c_str(), store.dir().c_str());
  std::fflush(stdout);
  return 0;
}

int thread_count(const GenOptions& opts) {
  if (opts.threads > 0) return opts.threads;
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the number is not known; one thread is used then.
  return hw > 0 ? static_cast<int>(hw) : 1;
}

namespace {
std::string run_capture(const std::string& cmd) {
  std::string out;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  // Output of a command that ended with an error is dropped, so callers see "" and never a partial
  // answer.
  if (pclose(p) != 0) out.clear();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
}  // namespace

std::string generator_commit(const std::vector<std::string>& paths) {
  const char* env = std::getenv("TABLEGEN_SOURCE_ROOT");
  // A non-empty environment variable takes precedence over the root compiled in.
  const std::string root = env != nullptr && env[0] != '\0' ? env : UPPERLIM_SOURCE_ROOT_PATH;
  if (root.empty()) return "unknown";
  const std::string git = "git -C '" + root + "' ";
  std::string head = run_capture(git + "rev-parse --short=12 HEAD 2>/dev/null");
  if (head.empty()) return "unknown";
  // With no paths, nothing follows the "--" and git looks at the whole tree; a family that passes
  // its own paths is marked only for changes in those.
  std::string which;
  for (const auto& p : paths) which += " '" + p + "'";
  const std::string dirty =
      run_capture(git + "status --porcelain --untracked-files=no --" + which + " 2>/dev/null");
  // Any line of status output means a tracked file differs. The suffix is what is_modified_tree
  // looks for, so the two must stay in step.
  if (!dirty.empty()) head += "-dirty";
  return head;
}

bool is_modified_tree(const std::string& commit) {
  constexpr std::string_view kMark = "-dirty";
  // The length test comes first because the subtraction would wrap for a commit shorter than the
  // suffix.
  return commit.size() >= kMark.size() &&
         commit.compare(commit.size() - kMark.size(), kMark.size(), kMark) == 0;
}

std::string run_commit(const GenOptions& opts) {
  // A commit already set in the options is used as it is, which also spares the git calls.
  return opts.commit.empty() ? generator_commit() : opts.commit;
}

std::string work_dir_of(const GenOptions& opts) {
  if (!opts.work_dir.empty()) return opts.work_dir;
  std::string out = opts.out_dir.empty() ? std::string(".") : opts.out_dir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // "." or ".." (also as the last component) name no folder to stand beside: use the real path.
  const std::string last = base_of(out);
  if (last == "." || last == "..") {
    char buf[PATH_MAX];
    if (realpath(out.c_str(), buf) != nullptr) out = buf;
  }
  if (out == "/") return "/tablegen-work";
  return out + "-work";
}

double wall_seconds() {
  // The steady clock does not jump when the system time is set. Its origin is arbitrary, so only
  // differences between two calls mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tablegen
