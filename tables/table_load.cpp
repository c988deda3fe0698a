// Eager loading of a table set, failures as values, with the SHA-256 of every file read computed
// from the very bytes that are parsed (on a second thread, while they are parsed); and the
// SHA-256 of a file by name.
#include <sched.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/records.h"
#include "tables/families.h"
#include "common/sha256.h"
#include "tables/table_set.h"

namespace tables {
namespace {

using common::Sha256;

constexpr int kCMax = 0, kYvsClf = 1, kConfLev = 2, kConfLevNew = 3, kCinf = 4;

// True when this process may run on more than one CPU.
bool several_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

// The SHA-256 of the files of one load, in the order their blocks were read. Where the process
// may use a second CPU they are computed on a thread of their own while the loaders parse (each
// block copied as it comes from disk); on one CPU, at once.
class BackgroundHashes {
 public:
  BackgroundHashes() {
    if (several_cpus()) worker_ = std::thread([this] { run(); });
  }
  ~BackgroundHashes() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      queue_.clear();
    }
    work_.notify_one();
    worker_.join();
  }
  BackgroundHashes(const BackgroundHashes&) = delete;
  BackgroundHashes& operator=(const BackgroundHashes&) = delete;

  void add(std::size_t file, const char* data, std::size_t n) {
    if (!worker_.joinable()) {
      hash_of(file).update(data, n);
      return;
    }
    Block b{file, std::vector<char>(data, data + n)};
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(b));
    work_.notify_one();
  }

  // Once every block added so far is hashed: the size and digest of `file` (false when the
  // library failed). Each file is finished once.
  bool finish(std::size_t file, std::uint64_t& bytes, std::string& hex) {
    std::unique_lock<std::mutex> lock(mutex_);  // free on one CPU: the wait below holds at once
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    Sha256& h = hash_of(file);  // a file of no bytes has had no block
    bytes = h.bytes();
    return h.finish(hex);
  }

 private:
  static constexpr std::size_t kMaxQueued = 64;  // blocks of at most 64 KiB waiting
  struct Block {
    std::size_t file;
    std::vector<char> bytes;
  };

  Sha256& hash_of(std::size_t file) {  // under mutex_
    if (hashes_.size() <= file) hashes_.resize(file + 1);
    if (!hashes_[file]) hashes_[file] = std::make_unique<Sha256>();
    return *hashes_[file];
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Block b = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      room_.notify_one();
      Sha256& h = hash_of(b.file);
      lock.unlock();
      h.update(b.bytes.data(), b.bytes.size());
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, room_, idle_;
  std::deque<Block> queue_;
  std::vector<std::unique_ptr<Sha256>> hashes_;  // by index in the load's list of files
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;  // last: starts once the rest is built; none on one CPU
};

}  // namespace

bool file_sha256(const std::string& path, std::string& hex, std::uint64_t& bytes) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return false;
  Sha256 h;
  unsigned char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) h.update(buf, got);
  const bool ok = std::ferror(fp) == 0;
  std::fclose(fp);
  if (!ok || !h.finish(hex)) return false;
  bytes = h.bytes();
  return true;
}

TableSetLoad TableSet::load(const std::string& folder, TableOptions options) {
  std::shared_ptr<TableSet> set(new TableSet(folder, options, false));
  std::vector<std::string> opened;
  BackgroundHashes hashes;
  detail::LoadContext ctx{folder, options, &opened, {}};
  ctx.on_read = [&hashes](std::size_t file, const char* data, std::size_t n) { hashes.add(file, data, n); };
  TableSetLoad result;

  auto step = [&](int index, auto loader, auto tag) -> bool {
    using T = typename decltype(tag)::type;
    auto fam = detail::zeroed_family<T>();
    const std::size_t before = opened.size();
    const auto failure = records::capture_failure([&] { loader(ctx, *fam); });
    if (failure) {
      LoadError e;
      e.file = opened.size() > before ? opened.back() : std::string();
      e.path = e.file.empty() ? std::string() : ctx.path_of(e.file.c_str());
      e.where = failure->where;
      e.cause = failure->cause;
      result.error = std::move(e);
      return false;
    }
    for (std::size_t k = before; k < opened.size(); ++k) {
      TableFile f;
      f.name = opened[k];
      f.path = ctx.path_of(opened[k].c_str());
      if (!hashes.finish(k, f.bytes, f.sha256)) {
        result.error = LoadError{f.name, f.path, "hash of file \"" + f.path + "\"", "the SHA-256 could not be computed"};
        return false;
      }
      set->files_.push_back(std::move(f));
    }
    set->family_[index].store(fam.get(), std::memory_order_release);
    set->owned_[index] = std::move(fam);
    return true;
  };
  struct CMaxT { using type = CMaxFamily; };
  struct YT { using type = YvsClfFamily; };
  struct CLT { using type = ConfLevFamily; };
  struct CLNT { using type = ConfLevNewFamily; };
  struct CinfT { using type = CinfFamily; };
  const bool all = !options.interval_levels_only;
  // A folder of tables without the critical values of the deficit levels is refused here by
  // name, before anything is read, never read with the others (which would give other limits).
  // (A folder without "CMaxf.txt" fails on that file first, as before.)
  const auto readable = [](const std::string& path) {
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    if (fp != nullptr) std::fclose(fp);
    return fp != nullptr;
  };
  if (all && options.deficit_levels && readable(ctx.path_of(kTableFileNames[0])))
    for (const char* name : kDeficitTableFileNames) {
      const std::string path = ctx.path_of(name);
      if (readable(path)) continue;
      result.error = LoadError{name, path, "table file \"" + path + "\"",
                               "missing or unreadable: the critical values computed through the levels "
                               "near the whole range from their deficit (the general interface's "
                               "lookups); a folder of the seven files alone serves the specified level rule"};
      return result;
    }
  if ((all && !step(kCMax, detail::load_cmax, CMaxT{})) || (all && !step(kYvsClf, detail::load_y_vs_clf, YT{})) ||
      !step(kConfLev, detail::load_conflev, CLT{}) ||
      !step(kConfLevNew, detail::load_conflevnew, CLNT{}) || !step(kCinf, detail::load_cinf, CinfT{}))
    return result;
  result.tables = std::move(set);
  return result;
}

}  // namespace tables
