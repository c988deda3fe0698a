// The memo of the finite-mean lookups at recurring trial means.
#include "tables/lookup_memo.h"

#include <bit>
#include <cstring>


namespace tables {

namespace {

constexpr int kSlots = 2048;  // hash slots: at most a quarter filled
constexpr int kSeen = 4096;   // means seen but not memoised, by hash (a later mean may take the slot)
// Sightings before a mean is memoised. A root search that brackets a sign change of the scan
// starts at the two means the scan has just evaluated: those are seen twice and never again.
constexpr std::uint32_t kSightings = 3;

std::uint64_t key_of(double mu) { return std::bit_cast<std::uint64_t>(mu); }
std::uint32_t hash_of(std::uint64_t key) {
  return static_cast<std::uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 40);
}

}  // namespace

struct LookupMemo::Store {
  bool enabled = true;
  const TableSet* set = nullptr;
  std::uint64_t reloads = 0;
  std::uint64_t epoch = 0;
  std::unique_ptr<Mean[]> pool;  // kMaxMeans means, allocated at the first one (untouched until used)
  std::int64_t used = 0;
  Mean* last = nullptr;       // the memo found last
  std::int32_t slot[kSlots];  // index into the pool + 1, 0 empty
  std::uint64_t seen[kSeen];         // key + 1 of a mean seen, 0 empty
  std::uint32_t sightings[kSeen];    // how often it was seen
  Store() { reset(); }
  void reset() {
    ++epoch;
    used = 0;
    last = nullptr;
    std::memset(slot, 0, sizeof slot);
    std::memset(seen, 0, sizeof seen);
    std::memset(sightings, 0, sizeof sightings);
  }
};

LookupMemo::LookupMemo() : store_(std::make_unique<Store>()) {}
LookupMemo::~LookupMemo() = default;
LookupMemo::LookupMemo(LookupMemo&&) noexcept = default;
LookupMemo& LookupMemo::operator=(LookupMemo&&) noexcept = default;

void LookupMemo::clear() { store_->reset(); }
std::int64_t LookupMemo::means() const { return store_->used; }
std::uint64_t LookupMemo::epoch() const { return store_->epoch; }
void LookupMemo::set_enabled(bool on) { store_->enabled = on; }

LookupMemo::Mean* LookupMemo::find(const TableSet& t, double mu) {
  Store& s = *store_;
  if (!(mu > 0.0 && mu <= kHighestMean) || !s.enabled) return nullptr;
  const std::uint64_t reloads = t.reloads();
  if (s.set != &t || s.reloads != reloads) {
    if (s.set != nullptr) s.reset();  // a new memo is clean already
    s.set = &t;
    s.reloads = reloads;
  }
  const std::uint64_t key = key_of(mu);
  // A scan asks for the means of its grid in order: the successor of the last one, if it is mu.
  if (s.last != nullptr && s.last->next != nullptr && key_of(s.last->next->mu) == key) {
    s.last = s.last->next;
    return s.last;
  }
  const std::uint32_t h = hash_of(key);
  std::uint32_t i = h % kSlots;
  for (; s.slot[i] != 0; i = (i + 1) % kSlots) {
    Mean& m = s.pool[static_cast<std::size_t>(s.slot[i] - 1)];
    if (key_of(m.mu) == key) {
      if (s.last != nullptr) s.last->next = &m;
      s.last = &m;
      return &m;
    }
  }
  // Not memoised: count the sightings, memoise from the kSightings-th.
  const std::uint32_t k = h % kSeen;
  if (s.seen[k] != key + 1) {
    s.seen[k] = key + 1;
    s.sightings[k] = 1;
    return nullptr;
  }
  if (++s.sightings[k] < kSightings) return nullptr;
  if (s.used == kMaxMeans) return nullptr;
  if (!s.pool) s.pool.reset(new Mean[kMaxMeans]);
  Mean& m = s.pool[static_cast<std::size_t>(s.used)];
  m.start(mu);
  s.slot[i] = static_cast<std::int32_t>(++s.used);
  if (s.last != nullptr) s.last->next = &m;
  s.last = &m;
  return &m;
}

void detail::prepare_fine(const ConfLevNewFamily& fine, std::int64_t m, double mu, FinePrep& p) {
  prepare_level(fine.cltabnew, 20.0, m, mu, p);
}

void detail::prepare_coarse(const TableSet& t, std::int64_t m, double mu, CoarsePrep& p) {
  prepare_level(t.conflev().cltab, 10.0, m, mu, p);
}

MeanLevels::MeanLevels(const TableSet& t, double mu)
    : t_(t),
      in_range_(mu > 0.0 && mu <= LookupMemo::kHighestMean),
      memo_(std::make_unique<detail::MeanMemo<kSizes>>()),
      levels_(t, *memo_) {
  memo_->start(mu);
}

// The miss of cmaxinf: looked up and kept.
double LookupMemo::cmaxinf_kept(const TableSet& t, Mean& at, double cl, std::int64_t ifmin,
                                CMaxinfError& error) {
  const double v = tables::cmaxinf(t, cl, ifmin, at.mu, error);
  if (error == CMaxinfError::none) {
    at.has_cmax = true;
    at.cmax_cl = cl;
    at.cmax_ifmin = ifmin;
    at.cmax_value = v;
  }
  return v;
}

}  // namespace tables
