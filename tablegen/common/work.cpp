// Shared helpers of the tablegen families (see work.h).
#include "work.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "rng.h"
#include "sha256.h"

#ifndef UPPERLIM_SOURCE_ROOT_PATH
#define UPPERLIM_SOURCE_ROOT_PATH ""
#endif

namespace tablegen {

bool parse_column_range(std::string_view range_text, std::int64_t& first, std::int64_t& last) {
  auto number = [](std::string_view s, std::int64_t& v) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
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

ColumnRange column_range(const GenOptions& opts, std::int64_t ncolumns) {
  ColumnRange r;
  r.first = opts.first_column > 0 ? opts.first_column : 1;
  r.last = opts.last_column > 0 ? opts.last_column : ncolumns;
  r.ok = r.first >= 1 && r.first <= r.last && r.last <= ncolumns;
  r.full = r.ok && r.first == 1 && r.last == ncolumns;
  return r;
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    struct stat st {};
    if (stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (mkdir(partial.c_str(), 0777) != 0) {
      if (stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;  // lost a race?
    }
  }
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool write_file_atomic(const std::string& path, std::string_view bytes) {
  // A name unique to this process and call, in the target's directory, so rename is atomic and
  // concurrent writers of the same piece (two processes computing the same shared piece) never
  // see each other's half-written files.
  static std::atomic<std::uint64_t> counter{0};
  const std::string tmp = path + ".tmp" + std::to_string(getpid()) + "_" +
                          std::to_string(counter.fetch_add(1));
  std::FILE* fp = std::fopen(tmp.c_str(), "wb");
  if (fp == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  const bool closed = std::fclose(fp) == 0;
  if (!ok || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool read_file(const std::string& path, std::string& bytes) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return false;
  bytes.clear();
  char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) bytes.append(buf, got);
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

PieceStore::PieceStore(const GenOptions& opts, const std::string& file, const std::string& recipe) {
  dir_ = opts.work_dir + "/" + file + "/" + sha256_hex(recipe).substr(0, 16);
  if (make_dirs(dir_) && !file_exists(dir_ + "/recipe.txt"))
    write_file_atomic(dir_ + "/recipe.txt", recipe + "\n");
}

namespace {

constexpr char kPieceMagic[8] = {'T', 'G', 'P', 'I', 'E', 'C', 'E', '2'};

// Integrity check of a piece: a 64-bit hash over 8-byte words (SplitMix64 finaliser per word)
// and the length. Pieces are work files, so detection of damage is enough; a fast hash keeps a
// resumed run from spending seconds on hundreds of megabytes of histograms.
std::uint64_t piece_hash(std::string_view bytes) {
  std::uint64_t h = mix64(bytes.size());
  std::size_t p = 0;
  for (; p + 8 <= bytes.size(); p += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + p, 8);
    h = mix64(h ^ w);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + p, bytes.size() - p);
  return mix64(h ^ tail ^ 0xa5a5a5a5a5a5a5a5ULL);
}

}  // namespace

bool PieceStore::load(const std::string& name, std::string& payload) const {
  std::string bytes;
  if (!read_file(path(name), bytes)) return false;
  if (bytes.size() < sizeof kPieceMagic + 8) return false;
  if (bytes.compare(0, sizeof kPieceMagic, kPieceMagic, sizeof kPieceMagic) != 0) return false;
  const std::size_t body = bytes.size() - 8;
  const std::string_view content(bytes.data() + sizeof kPieceMagic, body - sizeof kPieceMagic);
  std::uint64_t stored;
  std::memcpy(&stored, bytes.data() + body, 8);
  if (piece_hash(content) != stored) return false;
  payload.assign(content);
  return true;
}

bool PieceStore::has(const std::string& name) const {
  std::string payload;
  return load(name, payload);
}

bool PieceStore::save(const std::string& name, std::string_view payload) const {
  std::string bytes(kPieceMagic, sizeof kPieceMagic);
  bytes.append(payload);
  const std::uint64_t h = piece_hash(payload);
  bytes.append(reinterpret_cast<const char*>(&h), 8);
  return write_file_atomic(path(name), bytes);
}

int thread_count(const GenOptions& opts) {
  if (opts.threads > 0) return opts.threads;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

void parallel_for(std::int64_t n, int threads, const std::function<void(std::int64_t)>& body) {
  if (threads < 1) threads = 1;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (std::int64_t k = 0; k < n; ++k) body(k);
#else
  std::atomic<std::int64_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::int64_t k; (k = next.fetch_add(1)) < n;) body(k);
    });
  for (auto& th : pool) th.join();
#endif
}

namespace {
std::string run_capture(const std::string& cmd) {
  std::string out;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  if (pclose(p) != 0) out.clear();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
}  // namespace

std::string generator_commit(const std::vector<std::string>& paths) {
  const std::string root = UPPERLIM_SOURCE_ROOT_PATH;
  if (root.empty()) return "unknown";
  const std::string git = "git -C '" + root + "' ";
  std::string head = run_capture(git + "rev-parse --short=12 HEAD 2>/dev/null");
  if (head.empty()) return "unknown";
  std::string which;
  for (const auto& p : paths) which += " '" + p + "'";
  const std::string dirty =
      run_capture(git + "status --porcelain --untracked-files=no --" + which + " 2>/dev/null");
  if (!dirty.empty()) head += "-dirty";
  return head;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tablegen
