// The C interface (upperlim_c.h) over the re-entrant engine.
#include "upperlim/upperlim_c.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "upperlim/engine.h"

// Wraps the C++ engine behind plain C functions, so errors come back as status codes and cut-off
// text instead of exceptions. A caller opens a table set, passes the handle to the limit and file
// queries, then closes it. A limit call checks its arguments, builds a Problem over the caller's
// arrays without copying them, runs compute_limit with scratch space owned by the thread, and
// copies the outcome into the caller's upl_result. The handle holds a shared pointer to a const
// set, so calls share the tables while their mutable state stays per thread.
struct upl_tables {
  std::shared_ptr<const upperlim::TableSet> set;
};

namespace {

// Cuts s to size - 1 bytes and always terminates it: 300 characters into a 256-byte buffer keep
// 255. Size 0 must return early, because size - 1 would wrap to a huge unsigned value.
void copy_text(const std::string& s, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  const std::size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

// There is no default case; a value outside the listed enumerators drops through to
// UPL_ERR_INTERNAL.
int code_of(upperlim::Status s) {
  switch (s) {
    case upperlim::Status::ok: return UPL_OK;
    case upperlim::Status::too_many_events: return UPL_ERR_TOO_MANY_EVENTS;
    case upperlim::Status::background_fractions_missing: return UPL_ERR_BACKGROUND_FRACTIONS;
    case upperlim::Status::cl_out_of_range: return UPL_ERR_CL;
    case upperlim::Status::fmin_index_out_of_range: return UPL_ERR_FMIN_INDEX;
    case upperlim::Status::critical_value_out_of_range: return UPL_ERR_CRITICAL_VALUE;
    case upperlim::Status::unsupported_setting: return UPL_ERR_ARGUMENT;
  }
  return UPL_ERR_INTERNAL;
}

// All-zero bytes also mean UPL_OK, UPL_ROAD_NONE and an excluded_count of 0, which the fill loop
// in upl_limit_roots counts up from.
void clear(upl_result* r) { std::memset(r, 0, sizeof *r); }

// Sets only status and message, so the result must have been cleared before.
int fail(upl_result* r, int code, const char* message) {
  r->status = code;
  copy_text(message, r->message, sizeof r->message);
  return code;
}

// One workspace and result per thread, reused by every call of that thread.
struct ThreadScratch {
  upperlim::Workspace workspace;
  upperlim::Result result;
};

}  // namespace

extern "C" {

int upl_open(const char* folder, upl_tables** tables, char* message, std::size_t message_size) {
  return upl_open_levels(folder, UPL_LEVELS_DEFICIT, tables, message, message_size);
}

int upl_open_levels(const char* folder, int levels, upl_tables** tables, char* message,
                    std::size_t message_size) {
  // Emptied first, so that a successful open leaves an empty message.
  copy_text("", message, message_size);
  if (tables == nullptr) {
    copy_text("upl_open: no place for the table set (null pointer)", message, message_size);
    return UPL_ERR_ARGUMENT;
  }
  *tables = nullptr;
  // The handle is already null here, so a failed open never leaves the caller a stale pointer.
  if (levels != UPL_LEVELS_DEFICIT && levels != UPL_LEVELS_SPECIFIED) {
    copy_text("upl_open_levels: levels " + std::to_string(levels) +
                  " is not UPL_LEVELS_DEFICIT (0) or UPL_LEVELS_SPECIFIED (1)",
              message, message_size);
    return UPL_ERR_ARGUMENT;
  }
  try {
    upperlim::TableOptions options;
    options.deficit_levels = levels == UPL_LEVELS_DEFICIT;
    auto load = upperlim::TableSet::load(folder != nullptr ? folder : "", options);
    if (!load) {
      copy_text(load.error->file + ": " + load.error->message(), message, message_size);
      return UPL_ERR_TABLES;
    }
    *tables = new upl_tables{std::move(load.tables)};
    return UPL_OK;
  } catch (...) {
    copy_text("upl_open: out of memory", message, message_size);
    return UPL_ERR_INTERNAL;
  }
}

// A null handle is harmless, as delete ignores it.
void upl_close(upl_tables* tables) { delete tables; }

int upl_table_file_count(const upl_tables* tables) {
  return tables == nullptr ? 0 : static_cast<int>(tables->set->files().size());
}

int upl_table_file(const upl_tables* tables, int i, const char** name, const char** path,
                   const char** sha256) {
  // The null and sign tests come before the cast to size_t; with seven files, i runs from 0 to 6.
  if (tables == nullptr || i < 0 || i >= upl_table_file_count(tables)) return UPL_ERR_ARGUMENT;
  const auto& f = tables->set->files()[static_cast<std::size_t>(i)];
  // Each output is optional. The pointers refer to strings of the table set, so the caller must
  // neither free them nor use them after upl_close.
  if (name != nullptr) *name = f.name.c_str();
  if (path != nullptr) *path = f.path.c_str();
  if (sha256 != nullptr) *sha256 = f.sha256.c_str();
  return UPL_OK;
}

int upl_limit(const upl_tables* tables, const double* fc, int64_t n, const double* fb, double mub,
              double cl, int64_t fmin_index, upl_result* result) {
  return upl_limit_roots(tables, fc, n, fb, mub, cl, fmin_index, UPL_ROOTS_LAST, result);
}

int upl_limit_roots(const upl_tables* tables, const double* fc, int64_t n, const double* fb,
                    double mub, double cl, int64_t fmin_index, int roots, upl_result* result) {
  // The one failure without a message, since there is nowhere to write it.
  if (result == nullptr) return UPL_ERR_ARGUMENT;
  clear(result);
  if (tables == nullptr) return fail(result, UPL_ERR_ARGUMENT, "no table set (null pointer)");
  // Must precede the cast to size_t below, which would turn -1 into an enormous count.
  if (n < 0) return fail(result, UPL_ERR_ARGUMENT, "the number of events is below 0");
  if (roots != UPL_ROOTS_LAST && roots != UPL_ROOTS_SPECIFIED)
    return fail(result, UPL_ERR_ARGUMENT, "unknown root choice");
  if (n > 0 && fc == nullptr) return fail(result, UPL_ERR_ARGUMENT, "no signal fractions (null pointer)");
  try {
    // Built on a thread's first pass, inside the try block so that a failing construction is
    // caught too.
    thread_local ThreadScratch scratch;
    upperlim::Problem p;
    const auto count = static_cast<std::size_t>(n);
    p.fc = std::span<const double>(fc, fc != nullptr ? count : 0);  // a span too long is never read
    // With mub != 0 and a null fb the span stays empty, leaving the engine to report the missing
    // fractions.
    if (mub != 0.0 && fb != nullptr) p.fb = std::span<const double>(fb, count);
    p.mub = mub;
    p.cl = cl;
    p.fmin_index = fmin_index;
    p.settings.root_choice =
        roots == UPL_ROOTS_SPECIFIED ? upperlim::RootChoice::Specified : upperlim::RootChoice::LastCrossing;
    upperlim::Result& r = scratch.result;
    upperlim::compute_limit(*tables->set, p, scratch.workspace, r);
    result->status = code_of(r.status);
    copy_text(r.message, result->message, sizeof result->message);
    // On failure the numeric fields keep their zeros from clear; r itself is reused and may hold
    // values of an earlier call.
    if (r.status != upperlim::Status::ok) return result->status;
    result->limit = r.limit;
    result->flags = r.flags;
    // The number passes through unchanged, so the UPL_ROAD_ constants must keep the same values as
    // the engine's enumerators.
    result->road = static_cast<int>(r.road);
    result->optimum_valid = r.optimum.valid ? 1 : 0;
    result->optimum_low_index = r.optimum.low_index;
    result->optimum_high_index = r.optimum.high_index;
    result->optimum_low_fraction = r.optimum.low_fraction;
    result->optimum_high_fraction = r.optimum.high_fraction;
    result->optimum_events_inside = r.optimum.events_inside;
    for (const auto& e : r.excluded) {
      // Tested before writing, so six ranges would store the first four and stop with a count of
      // 4.
      if (result->excluded_count == UPL_MAX_EXCLUDED) break;
      result->excluded_low[result->excluded_count] = e.low;
      result->excluded_high[result->excluded_count] = e.high;
      ++result->excluded_count;
    }
    return result->status;
  } catch (...) {
    return fail(result, UPL_ERR_INTERNAL, "out of memory");
  }
}

int upl_has_flag(int64_t flags, int64_t flag) {
  // Only an exact flag value matches; a sum of flags that is not itself a flag gives 0.
  for (upperlim::Flag f : upperlim::kAllFlags)
    if (static_cast<int64_t>(f) == flag) return upperlim::has_flag(flags, f) ? 1 : 0;
  return 0;
}

// Returns string literals, which stay valid for the whole run and must not be freed.
const char* upl_status_name(int status) {
  switch (status) {
    case UPL_OK: return "ok";
    case UPL_ERR_TABLES: return "tables";
    case UPL_ERR_TOO_MANY_EVENTS: return "too_many_events";
    case UPL_ERR_BACKGROUND_FRACTIONS: return "background_fractions_missing";
    case UPL_ERR_CL: return "cl_out_of_range";
    case UPL_ERR_FMIN_INDEX: return "fmin_index_out_of_range";
    case UPL_ERR_CRITICAL_VALUE: return "critical_value_out_of_range";
    case UPL_ERR_ARGUMENT: return "bad_argument";
    case UPL_ERR_INTERNAL: return "internal";
  }
  return "unknown";
}

}  // extern "C"
