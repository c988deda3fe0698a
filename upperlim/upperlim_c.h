/* C interface of the upper-limit engine, for callers from C, Python's ctypes, Julia or R.
 *
 * Contract
 * - upl_open loads the seven table files of a folder into a table set; on failure it returns
 *   UPL_ERR_TABLES and writes the diagnostic (which file, where, why) into `message`.
 * - upl_limit computes one limit on an open table set into a caller-owned upl_result. It never
 *   prints and never ends the process: a bad argument gives a status other than UPL_OK with a
 *   message in result->message, and the caller goes on.
 * - Threads: one table set may be used by any number of threads at once; each thread keeps its
 *   own scratch space inside the library (nothing is allocated per call once a thread has seen
 *   its largest event list).
 * - Strings are NUL-terminated, cut to their buffer. No function throws or aborts.
 */
#ifndef UPPERLIM_UPPERLIM_C_H
#define UPPERLIM_UPPERLIM_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct upl_tables upl_tables; /* opaque table set */

/* Status codes. */
enum {
  UPL_OK = 0,
  UPL_ERR_TABLES = 1,               /* a table file could not be loaded */
  UPL_ERR_TOO_MANY_EVENTS = 2,      /* more than 149999 events */
  UPL_ERR_BACKGROUND_FRACTIONS = 3, /* mub != 0 without background fractions */
  UPL_ERR_CL = 4,                   /* cl outside [0.8, 0.995] */
  UPL_ERR_FMIN_INDEX = 5,           /* fmin index outside 1 .. 7 */
  UPL_ERR_CRITICAL_VALUE = 6,       /* the critical-value tables do not cover this cl / index */
  UPL_ERR_ARGUMENT = 7,             /* a null pointer or a negative count */
  UPL_ERR_INTERNAL = 8              /* out of memory or another internal failure */
};

/* Values added to the flag word (as the batch program writes it). */
enum {
  UPL_FLAG_LARGE_MEAN_NOT_CONVERGED = 1,
  UPL_FLAG_LARGE_MEAN_STATUS_1 = 4,
  UPL_FLAG_LARGE_MEAN_STATUS_2 = 8,
  UPL_FLAG_CHOSEN_SIZE_STATUS_1 = 16,
  UPL_FLAG_CHOSEN_SIZE_STATUS_2 = 32,
  UPL_FLAG_ROOT_SEARCH_FAILED = 64,       /* test with upl_has_flag: 192 contains this bit */
  UPL_FLAG_BACKGROUND_EXCLUDES_ALL = 192,
  UPL_FLAG_MULTIPLE_ROOTS = 256,
  UPL_FLAG_LATER_CROSSING = 512 /* last crossing: excluded ranges lie below the limit */
};

/* Root choice: the last crossing into exclusion (the largest mean not excluded; the default of
 * upl_limit) or the batch program's specified rule. */
enum { UPL_ROOTS_LAST = 0, UPL_ROOTS_SPECIFIED = 1 };

/* Which road gave the limit. */
enum {
  UPL_ROAD_NONE = 0,
  UPL_ROAD_CLOSED_FORM = 1,
  UPL_ROAD_LARGE_MEAN_ESTIMATE = 2,
  UPL_ROAD_ROOT_SEARCH = 3,
  UPL_ROAD_LOWER_BOUND_EXCLUDED = 4
};

#define UPL_MESSAGE_SIZE 256
#define UPL_MAX_EXCLUDED 4

typedef struct upl_result {
  int status;
  char message[UPL_MESSAGE_SIZE]; /* empty when status is UPL_OK */
  double limit;                   /* on the expected signal count, background not included */
  int64_t flags;
  int road;
  /* Optimum interval: indices into fc(0 .. n+1) with fc(0) = 0, fc(n+1) = 1. */
  int optimum_valid;
  int64_t optimum_low_index, optimum_high_index;
  double optimum_low_fraction, optimum_high_fraction;
  int64_t optimum_events_inside;
  /* Ranges of means (less the background) excluded below the limit (the first
   * UPL_MAX_EXCLUDED of them). */
  int excluded_count;
  double excluded_low[UPL_MAX_EXCLUDED], excluded_high[UPL_MAX_EXCLUDED];
} upl_result;

/* Level rules of a table set: C_m near the whole range from its deficit, with the critical values
 * of the folder's deficit/ subfolder (the default), or the rule of the batch program with the
 * seven files alone. */
enum { UPL_LEVELS_DEFICIT = 0, UPL_LEVELS_SPECIFIED = 1 };

/* Loads the tables of `folder` ("" or NULL: the working directory), with the deficit levels. */
int upl_open(const char* folder, upl_tables** tables, char* message, size_t message_size);
/* The same with a level rule (UPL_LEVELS_DEFICIT or UPL_LEVELS_SPECIFIED; another value:
 * UPL_ERR_ARGUMENT). */
int upl_open_levels(const char* folder, int levels, upl_tables** tables, char* message,
                    size_t message_size);
void upl_close(upl_tables* tables);

/* Number of files read, and the name, path and SHA-256 (64 hex digits) of file i. */
int upl_table_file_count(const upl_tables* tables);
int upl_table_file(const upl_tables* tables, int i, const char** name, const char** path,
                   const char** sha256);

/* The limit for n events at increasing cumulative signal fractions fc[0 .. n-1] (and, with
 * mub != 0, background fractions fb[0 .. n-1]; fb may be NULL when mub == 0), at confidence
 * level cl with minimum-fraction index fmin_index (1 .. 7). Returns result->status. */
int upl_limit(const upl_tables* tables, const double* fc, int64_t n, const double* fb, double mub,
              double cl, int64_t fmin_index, upl_result* result);
/* The same with a root choice (UPL_ROOTS_LAST or UPL_ROOTS_SPECIFIED). */
int upl_limit_roots(const upl_tables* tables, const double* fc, int64_t n, const double* fb,
                    double mub, double cl, int64_t fmin_index, int roots, upl_result* result);

/* 1 when the named flag is set in the flag word. */
int upl_has_flag(int64_t flags, int64_t flag);
/* Name of a status code, e.g. "cl_out_of_range". */
const char* upl_status_name(int status);

#ifdef __cplusplus
}
#endif

#endif /* UPPERLIM_UPPERLIM_C_H */
