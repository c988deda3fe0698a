// Table sets: the lookups' lazily loading default set, the folder check, and what every load uses
// (the loaders' context, the families' memory). The eager load with hashing is table_load.cpp.
#include "tables/table_set.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "records/records.h"
#include "tables/families.h"

namespace tables {
namespace {

// Serves the table families to the lookups through atomic pointers. An accessor reads its family's
// pointer; when that is null, a lazy set loads the family under load_mutex_ and publishes it,
// while any other set ends the process. The indices below must follow the order of
// TableSet::Family, because lazy_family indexes by the enum value and the accessors and drop() by
// these constants. DefaultTablesAccess works on one process-wide lazy set: its folder can change
// until the first load begins, and a dropped family is loaded again on its next access.
constexpr int kCMax = 0, kYvsClf = 1, kConfLev = 2, kConfLevNew = 3, kCinf = 4;

template <class T>
using Loader = void (*)(const detail::LoadContext&, T&);

// One family into a fresh object (zeros, or a copy of `start`).
template <class T>
std::shared_ptr<T> fresh_family(const std::shared_ptr<void>& start) {
  auto t = detail::zeroed_family<T>();
  // A bytewise copy through void pointers: T must be trivially copyable, and `start` must really
  // hold a T, which only the fixed index of each family in stale_ ensures.
  if (start) std::memcpy(static_cast<void*>(t.get()), start.get(), sizeof(T));
  return t;
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMapAtLeast = std::size_t{1} << 20;

std::size_t mapped_length(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, n = 5000 gives 9095 / 4096 = 2 pages, 8192
  // bytes.
  return (n + page - 1) / page * page;
}

}  // namespace

// The caller owns the block and must return it through release_zeroed with the same n, since the
// size alone decides between free and munmap.
void* detail::map_zeroed(std::size_t n) {
  if (n < kMapAtLeast) {
    void* p = std::calloc(1, n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // Mapped 2 MiB longer than needed, then cut to start on a 2 MiB boundary, where huge pages fit.
  const std::size_t len = mapped_length(n);
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  // Rounds up to a multiple of 2 MiB, a power of two. A begin of 0x7f0000123000 gives
  // 0x7f0000200000, so 0xdd000 bytes are cut off in front.
  const std::uintptr_t start = (begin + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (start > begin) ::munmap(raw, start - begin);
  const std::uintptr_t end = begin + len + kHugePage;
  // Cutting the tail leaves exactly len mapped bytes, the length release_zeroed works out again
  // from n.
  if (end > start + len) ::munmap(reinterpret_cast<void*>(start + len), end - (start + len));
  ::madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);  // only a hint; refused is fine
  return reinterpret_cast<void*>(start);
}

void detail::release_zeroed(void* p, std::size_t n) noexcept {
  if (n < kMapAtLeast) std::free(p);
  else ::munmap(p, mapped_length(n));
}

std::string detail::LoadContext::path_of(const char* name) const {
  return folder.empty() ? std::string(name) : folder + "/" + name;
}

std::string detail::LoadContext::open(const char* name) const {
  // The name is noted before the file is opened, so the newest entry is the file being tried even
  // when opening it fails.
  if (opened != nullptr) opened->emplace_back(name);
  return path_of(name);
}

std::unique_ptr<records::InputFile> detail::LoadContext::open_input(const char* name) const {
  const std::string path = open(name);
  if (!on_read || opened == nullptr) return records::InputFile::open_existing(path);
  // open() has just appended the name, so this is the file's own index. The observer below holds
  // `this`: the context must outlive the reading.
  const std::size_t file = opened->size() - 1;
  return records::InputFile::open_existing(
      path, [this, file](const char* data, std::size_t n) { on_read(file, data, n); });
}

void detail::LoadContext::finish(records::InputFile& in) const {
  if (on_read) in.read_rest_for_observer();
}

std::string LoadError::message() const { return where + ": " + cause; }

namespace {
std::atomic<std::uint64_t> next_set_serial{1};  // serials of the sets made (reloads())
}  // namespace

// The serial fills the upper 32 bits and drop() counts in the lower ones: the first set starts at
// 4294967296 and stands at 4294967298 after two drops. Relaxed order is enough, as the serials
// need only differ.
TableSet::TableSet(std::string folder, TableOptions options, bool lazy)
    : folder_(std::move(folder)), options_(options), lazy_(lazy),
      reloads_(next_set_serial.fetch_add(1, std::memory_order_relaxed) << 32) {}

TableSet::~TableSet() = default;

// Default set: the family is loaded on first use under the lock; a failure is the fatal stop.
const void* TableSet::lazy_family(Family f) const {
  const int i = static_cast<int>(f);
  std::lock_guard<std::mutex> lock(load_mutex_);
  // Checked again under the lock: a thread that waited here finds the family already loaded.
  // Loading it twice would free tables the first thread is reading.
  if (const void* p = family_[i].load(std::memory_order_acquire)) return p;
  // drop() does not clear this, so the folder stays fixed even when no family is loaded any more.
  used_ = true;
  const detail::LoadContext ctx{folder_, options_, nullptr, {}};
  std::shared_ptr<void> fam;
  switch (f) {
    case Family::cmax: {
      // After a switch the load starts from the previous contents, so entries it does not write
      // keep their old values; after a reset it starts from zeros.
      auto t = fresh_family<CMaxFamily>(stale_[i]);
      detail::load_cmax(ctx, *t);
      fam = t;
      break;
    }
    case Family::y_vs_clf: {
      auto t = fresh_family<YvsClfFamily>(stale_[i]);
      detail::load_y_vs_clf(ctx, *t);
      fam = t;
      break;
    }
    case Family::conflev: {
      auto t = fresh_family<ConfLevFamily>(stale_[i]);
      detail::load_conflev(ctx, *t);
      fam = t;
      break;
    }
    case Family::conflevnew: {
      auto t = fresh_family<ConfLevNewFamily>(stale_[i]);
      detail::load_conflevnew(ctx, *t);
      fam = t;
      break;
    }
    case Family::cinf: {
      auto t = fresh_family<CinfFamily>(stale_[i]);
      detail::load_cinf(ctx, *t);
      fam = t;
      break;
    }
  }
  stale_[i].reset();
  owned_[i] = fam;
  // Published last. The release pairs with the acquire in the accessors, so a thread that sees the
  // pointer also sees the filled tables.
  family_[i].store(fam.get(), std::memory_order_release);
  return fam.get();
}

namespace {

// The return type only lets the call stand in the accessor's conditional expression; the function
// does not return.
[[noreturn]] const void* missing_family(const char* family) {
  std::fprintf(stderr, "tables: the %s lookup used on a table set loaded without its tables\n", family);
  std::abort();
}

}  // namespace

// A loaded family costs one atomic read and no lock. `index` and `family` must mean the same
// family, because the cast to Type is unchecked.
#define UPPERLIM_FAMILY_ACCESSOR(Type, method, index, family)                          \
  const Type& TableSet::method() const {                                               \
    const void* p = family_[index].load(std::memory_order_acquire);                    \
    if (p == nullptr) p = lazy_ ? lazy_family(Family::family) : missing_family(#method); \
    return *static_cast<const Type*>(p);                                               \
  }
UPPERLIM_FAMILY_ACCESSOR(CMaxFamily, cmax, kCMax, cmax)
UPPERLIM_FAMILY_ACCESSOR(YvsClfFamily, y_vs_clf, kYvsClf, y_vs_clf)
UPPERLIM_FAMILY_ACCESSOR(ConfLevFamily, conflev, kConfLev, conflev)
UPPERLIM_FAMILY_ACCESSOR(ConfLevNewFamily, conflevnew, kConfLevNew, conflevnew)
UPPERLIM_FAMILY_ACCESSOR(CinfFamily, cinf, kCinf, cinf)
#undef UPPERLIM_FAMILY_ACCESSOR

FolderCheck check_table_folder(const std::string& folder) {
  FolderCheck check;
  const detail::LoadContext ctx{folder, {}, nullptr, {}};
  int present = 0;
  for (const char* name : kTableFileNames) {
    const std::string path = ctx.path_of(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0)
      ++present;
    else
      check.missing.emplace_back(name);
  }
  check.content = present == 7 ? FolderContent::all : present == 0 ? FolderContent::none : FolderContent::some;
  return check;
}

// ---- the lookups' default set ----

TableSet& DefaultTablesAccess::set() {
  // The specified lookups: C_m as the rule specifies it (no deficit form).
  static TableSet* const set = new TableSet(std::string(), TableOptions{.deficit_levels = false}, true);  // never freed
  return *set;
}

const TableSet& default_tables() { return DefaultTablesAccess::set(); }

bool set_default_table_folder(const std::string& folder) { return DefaultTablesAccess::set_folder(folder); }

std::string default_table_folder() { return DefaultTablesAccess::folder(); }

bool DefaultTablesAccess::set_folder(const std::string& folder) {
  TableSet& t = set();
  std::lock_guard<std::mutex> lock(t.load_mutex_);
  // lazy_family holds this lock throughout a load, so the folder cannot change under a running
  // one.
  if (t.used_) return false;
  t.folder_ = folder;
  return true;
}

std::string DefaultTablesAccess::folder() {
  TableSet& t = set();
  std::lock_guard<std::mutex> lock(t.load_mutex_);
  // Copied while the lock is held; a reference could be read while set_folder writes.
  return t.folder_;
}

void DefaultTablesAccess::drop(int index, bool keep_stale) {
  TableSet& t = set();
  std::lock_guard<std::mutex> lock(t.load_mutex_);
  // Two switches without a lookup between them find owned_ empty the second time; the test keeps
  // the earlier copy instead of replacing it with null.
  if (keep_stale && t.owned_[index]) t.stale_[index] = t.owned_[index];
  if (!keep_stale) t.stale_[index].reset();
  t.family_[index].store(nullptr, std::memory_order_release);
  t.owned_[index].reset();
  t.reloads_.fetch_add(1, std::memory_order_acq_rel);
}

// The option has to change before the drop, so that the next load sees it. It is written outside
// the lock: no lookup may run meanwhile.
void DefaultTablesAccess::switch_low_mean_cmax(bool use) {
  set().options_.low_mean_cmax = use;
  drop(kCMax, true);
}

void DefaultTablesAccess::switch_fine_levels(bool use) {
  set().options_.fine_levels = use;
  drop(kConfLevNew, true);
}

void DefaultTablesAccess::reset_cmax() {
  set().options_.low_mean_cmax = true;
  drop(kCMax, false);
}
void DefaultTablesAccess::reset_y_vs_clf() { drop(kYvsClf, false); }
void DefaultTablesAccess::reset_conflev() { drop(kConfLev, false); }
void DefaultTablesAccess::reset_conflevnew() {
  set().options_.fine_levels = true;
  drop(kConfLevNew, false);
}
void DefaultTablesAccess::reset_cinf() { drop(kCinf, false); }

}  // namespace tables
