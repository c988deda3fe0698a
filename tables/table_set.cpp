// Table sets: eager loading with failures as values, the lookups' lazily loading default set, and
// the folder check.
#include "tables/table_set.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "records/records.h"
#include "tables/families.h"

namespace tables {
namespace {

constexpr int kCMax = 0, kYvsClf = 1, kConfLev = 2, kConfLevNew = 3, kCinf = 4;

// SHA-256 and size of a file, read in blocks; false when it cannot be read.
bool hash_file(const std::string& path, std::string& hex, std::uint64_t& bytes) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  unsigned char buf[1 << 16];
  bytes = 0;
  std::size_t got;
  while (ok && (got = std::fread(buf, 1, sizeof buf, fp)) > 0) {
    ok = EVP_DigestUpdate(ctx, buf, got) == 1;
    bytes += got;
  }
  ok = ok && std::ferror(fp) == 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  std::fclose(fp);
  if (!ok) return false;
  static const char* digits = "0123456789abcdef";
  hex.clear();
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(digits[md[i] >> 4]);
    hex.push_back(digits[md[i] & 15]);
  }
  return true;
}

template <class T>
using Loader = void (*)(const detail::LoadContext&, T&);

// One family into a fresh object (zeros, or a copy of `start`).
template <class T>
std::shared_ptr<T> fresh_family(const std::shared_ptr<void>& start) {
  if (start) return std::make_shared<T>(*static_cast<const T*>(start.get()));
  return std::make_shared<T>();
}

}  // namespace

bool file_sha256(const std::string& path, std::string& hex, std::uint64_t& bytes) {
  return hash_file(path, hex, bytes);
}

std::string detail::LoadContext::path_of(const char* name) const {
  return folder.empty() ? std::string(name) : folder + "/" + name;
}

std::string detail::LoadContext::open(const char* name) const {
  if (opened != nullptr) opened->emplace_back(name);
  return path_of(name);
}

std::string LoadError::message() const { return where + ": " + cause; }

TableSet::TableSet(std::string folder, TableOptions options, bool lazy)
    : folder_(std::move(folder)), options_(options), lazy_(lazy) {}

TableSet::~TableSet() = default;

TableSetLoad TableSet::load(const std::string& folder, TableOptions options) {
  std::shared_ptr<TableSet> set(new TableSet(folder, options, false));
  std::vector<std::string> opened;
  const detail::LoadContext ctx{folder, options, &opened};
  TableSetLoad result;

  auto step = [&](int index, auto loader, auto tag) -> bool {
    using T = typename decltype(tag)::type;
    auto fam = std::make_shared<T>();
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
      if (!hash_file(f.path, f.sha256, f.bytes)) {
        result.error = LoadError{f.name, f.path, "hash of file \"" + f.path + "\"",
                                 "cannot be read again after loading"};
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
  if ((all && !step(kCMax, detail::load_cmax, CMaxT{})) || (all && !step(kYvsClf, detail::load_y_vs_clf, YT{})) ||
      !step(kConfLev, detail::load_conflev, CLT{}) ||
      !step(kConfLevNew, detail::load_conflevnew, CLNT{}) || !step(kCinf, detail::load_cinf, CinfT{}))
    return result;
  result.tables = std::move(set);
  return result;
}

// Default set: the family is loaded on first use under the lock; a failure is the fatal stop.
const void* TableSet::lazy_family(Family f) const {
  const int i = static_cast<int>(f);
  std::lock_guard<std::mutex> lock(load_mutex_);
  if (const void* p = family_[i].load(std::memory_order_acquire)) return p;
  used_ = true;
  const detail::LoadContext ctx{folder_, options_, nullptr};
  std::shared_ptr<void> fam;
  switch (f) {
    case Family::cmax: {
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
  family_[i].store(fam.get(), std::memory_order_release);
  return fam.get();
}

namespace {

[[noreturn]] const void* missing_family(const char* family) {
  std::fprintf(stderr, "tables: the %s lookup used on a table set loaded without its tables\n", family);
  std::abort();
}

}  // namespace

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
  const detail::LoadContext ctx{folder, {}, nullptr};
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
  static TableSet* const set = new TableSet(std::string(), TableOptions{}, true);  // never freed
  return *set;
}

const TableSet& default_tables() { return DefaultTablesAccess::set(); }

bool set_default_table_folder(const std::string& folder) { return DefaultTablesAccess::set_folder(folder); }

std::string default_table_folder() { return DefaultTablesAccess::folder(); }

bool DefaultTablesAccess::set_folder(const std::string& folder) {
  TableSet& t = set();
  std::lock_guard<std::mutex> lock(t.load_mutex_);
  if (t.used_) return false;
  t.folder_ = folder;
  return true;
}

std::string DefaultTablesAccess::folder() {
  TableSet& t = set();
  std::lock_guard<std::mutex> lock(t.load_mutex_);
  return t.folder_;
}

void DefaultTablesAccess::drop(int index, bool keep_stale) {
  TableSet& t = set();
  std::lock_guard<std::mutex> lock(t.load_mutex_);
  if (keep_stale && t.owned_[index]) t.stale_[index] = t.owned_[index];
  if (!keep_stale) t.stale_[index].reset();
  t.family_[index].store(nullptr, std::memory_order_release);
  t.owned_[index].reset();
  t.reloads_.fetch_add(1, std::memory_order_acq_rel);
}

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
