// The scan's door to the engine, over the engine's serial interface: the engine keeps its
// problem in module state and opens its tables by bare name in the working directory, so calls
// are serialised by one lock and run inside the table folder (the working directory is restored
// after each call).
#include "tools/scan_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "records/records.h"
#include "tools/report.h"
#include "tools/table_folder.h"
#include "upperlim/upperlim.h"

namespace upperlim_scan {

// Turns one mass's sorted fractions into an upper limit by calling UpperLim from inside the table
// folder. OpenLimitEngine checks the folder and hands its descriptor to a LimitEngine, which
// closes it when the last shared pointer goes; copying is deleted because two owners would close
// it twice. ComputeLimit pads the fractions, takes the lock, changes folder, calls the engine and
// copies what it needs from the engine's shared record before the lock is released.
class LimitEngine {
 public:
  explicit LimitEngine(int folder_fd) : folder_fd_(folder_fd) {}
  ~LimitEngine() { ::close(folder_fd_); }
  LimitEngine(const LimitEngine&) = delete;
  LimitEngine& operator=(const LimitEngine&) = delete;
  int folder_fd() const { return folder_fd_; }

 private:
  int folder_fd_;
};

namespace {
std::mutex g_engine_lock;  // the engine's module state is one for the whole process
}

std::shared_ptr<const LimitEngine> OpenLimitEngine(const std::string& table_folder,
                                                   std::string& message) {
  if (!upperlim_tool::CheckTableFolder(table_folder, message)) return nullptr;
  const int fd = ::open(table_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    message = "cannot open table folder \"" + table_folder + "\"";
    return nullptr;
  }
  return std::make_shared<const LimitEngine>(fd);
}

// The lock in ComputeLimit lets one call through at a time, so more threads do not shorten the
// engine's own part.
bool EngineIsParallel(const LimitEngine&) { return false; }

LimitResult ComputeLimit(const LimitEngine& engine, std::span<const double> fs,
                         std::span<const double> fb, const LimitSettings& settings,
                         LimitWorkspace& ws) {
  const std::int64_t n = static_cast<std::int64_t>(fs.size());
  // Two slots more than events: the events occupy 1 to n, and slots 0 and n + 1 stand for the ends
  // of the range.
  const std::size_t used = fs.size() + 2;
  ws.fc.assign(used, 0.0);
  ws.fb.assign(settings.mub != 0.0 ? used : 0, 0.0);
  for (std::size_t i = 0; i < fs.size(); ++i) ws.fc[i + 1] = fs[i];
  if (settings.mub != 0.0)
    for (std::size_t i = 0; i < fs.size(); ++i) ws.fb[i + 1] = fb[i];

  LimitResult r;
  std::int64_t low = 0, high = 1;
  {
    std::lock_guard lock(g_engine_lock);
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::fchdir(engine.folder_fd()) != 0) {
      if (here >= 0) ::close(here);
      // A folder that cannot be entered is reported with the same flag value as a failed root
      // search, and the limit stays 0.
      r.iflag = 64;
      return r;
    }
    r.limit = UpperLim(settings.cl, settings.ifmin, n, std::span<double>(ws.fc),
                       settings.mub, std::span<double>(ws.fb), r.iflag);
    records::standard_output().flush();
    if (here >= 0) {
      if (::fchdir(here) != 0) {
      }
      ::close(here);
    }
    // This refers to the engine's module state, which the next call overwrites, so it is read
    // while the lock is still held.
    const UpperLimCom& rec = upperlimcom();
    if (n > 0) {
      low = rec.endpoints[1];
      high = rec.endpoints[2];
    }
    if ((r.iflag & 256) != 0) {
      r.has_excluded = true;
      r.excluded_low = rec.exclude_low[1];
      r.excluded_high = rec.exclude_low[2];
    }
  }
  r.low_index = low;
  r.high_index = high;
  if (low >= 0 && high <= n + 1 && low < high) {
    r.low_fraction = ws.fc[static_cast<std::size_t>(low)];
    r.high_fraction = ws.fc[static_cast<std::size_t>(high)];
    // The end points themselves are not counted: low = 2 and high = 5 enclose events 3 and 4, and
    // 5 - 2 - 1 = 2.
    r.events_inside = high - low - 1;
  }
  return r;
}

std::vector<std::string> FlagWords(std::int64_t iflag) {
  upperlim_tool::FlagInfo flags[upperlim_tool::kMaxFlagInfos];
  const std::size_t n = upperlim_tool::DecodeFlags(iflag, flags);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < n; ++i) words.push_back(flags[i].word);
  return words;
}

bool SearchFailed(std::int64_t iflag) { return upperlim_tool::SearchFailed(iflag); }

}  // namespace upperlim_scan
