// Eager loading of a table set, failures as values, with the SHA-256 of every file read computed
// from the very bytes that are parsed; and the SHA-256 of a file by name.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "records/records.h"
#include "tables/families.h"
#include "tables/sha256.h"
#include "tables/table_set.h"

namespace tables {
namespace {

using detail::Sha256;

constexpr int kCMax = 0, kYvsClf = 1, kConfLev = 2, kConfLevNew = 3, kCinf = 4;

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
  std::vector<std::unique_ptr<Sha256>> hashes;  // by index in `opened`
  auto hash_of = [&hashes](std::size_t file) -> Sha256& {
    if (hashes.size() <= file) hashes.resize(file + 1);
    if (!hashes[file]) hashes[file] = std::make_unique<Sha256>();
    return *hashes[file];
  };
  detail::LoadContext ctx{folder, options, &opened, {}};
  ctx.on_read = [&hash_of](std::size_t file, const char* data, std::size_t n) { hash_of(file).update(data, n); };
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
      Sha256& h = hash_of(k);  // a file of no bytes has had no read to report
      f.bytes = h.bytes();
      if (!h.finish(f.sha256)) {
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
  if ((all && !step(kCMax, detail::load_cmax, CMaxT{})) || (all && !step(kYvsClf, detail::load_y_vs_clf, YT{})) ||
      !step(kConfLev, detail::load_conflev, CLT{}) ||
      !step(kConfLevNew, detail::load_conflevnew, CLNT{}) || !step(kCinf, detail::load_cinf, CinfT{}))
    return result;
  result.tables = std::move(set);
  return result;
}

}  // namespace tables
