/* The C interface from C: a table set opened and closed, limits checked against the batch program's
 * ULoutput for the same hypotheses, bad arguments and a bad folder as values.
 *
 *   c_interface_test TABLES_DIR ULINPUT ULOUTPUT
 *
 * ULOUTPUT is VORAXUpper's output for ULINPUT on TABLES_DIR (one hypothesis per line of ULINPUT,
 * fourteen numbers). Each limit, written as F8.3 (columns 28-35), and the flag word (columns
 * 20-23) must be those of the batch record. Exit status 0 when every check holds. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "upperlim/upperlim_c.h"

static int failures = 0;

#define CHECK(cond, ...)                                 \
  do {                                                   \
    if (!(cond)) {                                       \
      ++failures;                                        \
      fprintf(stderr, "c_interface_test: line %d: ", __LINE__); \
      fprintf(stderr, __VA_ARGS__);                      \
      fputc('\n', stderr);                               \
    }                                                    \
  } while (0)

static void batch_hypotheses(const upl_tables* t, const char* input, const char* output) {
  FILE* in = fopen(input, "r");
  FILE* out = fopen(output, "r");
  CHECK(in != NULL && out != NULL, "cannot open %s or %s", input, output);
  if (in == NULL || out == NULL) return;
  char line[512], rec[128];
  int count = 0;
  while (fgets(line, sizeof line, in) != NULL) {
    double v[14];
    char* p = line;
    int k;
    for (k = 0; k < 14; ++k) {
      char* end;
      v[k] = strtod(p, &end);
      if (end == p) break;
      p = end;
    }
    if (k < 14) continue;
    CHECK(fgets(rec, sizeof rec, out) != NULL, "ULoutput ends before hypothesis %d", count + 1);
    /* Event count as the driver takes it: the first fraction above 0.9999f, else eleven. */
    int64_t n = 11;
    for (int i = 1; i <= 11; ++i)
      if (v[2 + i] > (double)0.9999f) {
        n = i;
        break;
      }
    upl_result r;
    CHECK(upl_limit_roots(t, v + 3, n, NULL, 0.0, 0.9, 1, UPL_ROOTS_SPECIFIED, &r) == UPL_OK, "hypothesis %d: %s",
          count + 1, r.message);
    /* The default root choice, the last crossing, never lies below the specified limit (less the
     * root accuracy), and lists excluded ranges exactly when it says a later crossing moved it. */
    upl_result last;
    CHECK(upl_limit(t, v + 3, n, NULL, 0.0, 0.9, 1, &last) == UPL_OK, "hypothesis %d: %s", count + 1, last.message);
    CHECK(last.limit >= r.limit - 2e-4 * (1.0 + r.limit), "hypothesis %d: last crossing %g below %g", count + 1,
          last.limit, r.limit);
    CHECK(upl_has_flag(last.flags, UPL_FLAG_LATER_CROSSING) == (last.excluded_count > 0),
          "hypothesis %d: later crossing without excluded ranges", count + 1);
    char want[16], got[16], flags[8];
    memcpy(want, rec + 27, 8);
    want[8] = '\0';
    snprintf(got, sizeof got, "%8.3f", r.limit);
    memcpy(flags, rec + 19, 4);
    flags[4] = '\0';
    CHECK(strcmp(want, got) == 0, "hypothesis %d: limit %s, batch %s", count + 1, got, want);
    CHECK(atoll(flags) == r.flags, "hypothesis %d: flags %lld, batch %s", count + 1, (long long)r.flags, flags);
    CHECK(r.road == UPL_ROAD_ROOT_SEARCH, "hypothesis %d: road %d", count + 1, r.road);
    CHECK(r.optimum_valid && r.optimum_high_index - r.optimum_low_index - 1 == r.optimum_events_inside,
          "hypothesis %d: optimum interval", count + 1);
    CHECK(upl_has_flag(r.flags, UPL_FLAG_MULTIPLE_ROOTS) == (r.excluded_count > 0), "hypothesis %d: excluded ranges",
          count + 1);
    ++count;
  }
  CHECK(count > 0, "no hypothesis in %s", input);
  fclose(in);
  fclose(out);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: c_interface_test TABLES_DIR ULINPUT ULOUTPUT\n");
    return 2;
  }
  char message[512];
  upl_tables* t = NULL;

  /* A folder without tables: an error value naming the first file, and nothing opened. */
  CHECK(upl_open("/nonexistent-folder", &t, message, sizeof message) == UPL_ERR_TABLES, "bad folder opened");
  CHECK(t == NULL, "a table set for a bad folder");
  CHECK(strstr(message, "CMaxf.txt") != NULL && strstr(message, "No such file") != NULL, "message: %s", message);

  /* The default level rule reads the critical values below 54.5 from deficit/. */
  CHECK(upl_open(argv[1], &t, message, sizeof message) == UPL_OK, "open %s: %s", argv[1], message);
  if (t == NULL) return 1;
  CHECK(upl_table_file_count(t) == 7, "%d files", upl_table_file_count(t));
  const char *name, *path, *sha;
  CHECK(upl_table_file(t, 1, &name, &path, &sha) == UPL_OK && strcmp(name, "deficit/CMaxfLow.txt") == 0,
        "second file of the deficit levels");
  upl_tables* deficit = t;
  CHECK(upl_open_levels(argv[1], 7, &t, message, sizeof message) == UPL_ERR_ARGUMENT && t == NULL,
        "a level rule 7 opened");
  /* The batch program's rule: the seven files, and the batch program's limits. */
  CHECK(upl_open_levels(argv[1], UPL_LEVELS_SPECIFIED, &t, message, sizeof message) == UPL_OK, "open %s: %s",
        argv[1], message);
  if (t == NULL) return 1;
  CHECK(upl_table_file_count(t) == 7, "%d files", upl_table_file_count(t));
  CHECK(upl_table_file(t, 0, &name, &path, &sha) == UPL_OK && strcmp(name, "CMaxf.txt") == 0 && strlen(sha) == 64,
        "first file");
  CHECK(upl_table_file(t, 1, &name, &path, &sha) == UPL_OK && strcmp(name, "CMaxfLow.txt") == 0,
        "second file of the specified levels");

  /* No events: the closed form ln(1/(1 - cl)). */
  upl_result r;
  CHECK(upl_limit(t, NULL, 0, NULL, 0.0, 0.9, 1, &r) == UPL_OK, "n = 0: %s", r.message);
  CHECK(r.limit == log(1.0 / (1.0 - 0.9)) && r.road == UPL_ROAD_CLOSED_FORM && r.flags == 0, "n = 0: %.17g", r.limit);

  batch_hypotheses(t, argv[2], argv[3]);

  /* Bad arguments: a status and a message each, and the next call works. */
  const double three[3] = {0.2, 0.5, 0.9};
  struct {
    double cl;
    int64_t ifmin;
    double mub;
    int64_t n;
    const double* fc;
    int status;
  } bad[] = {
      {0.5, 1, 0.0, 3, three, UPL_ERR_CL},          {0.9, 0, 0.0, 3, three, UPL_ERR_FMIN_INDEX},
      {0.9, 8, 0.0, 3, three, UPL_ERR_FMIN_INDEX},  {0.9, 1, 1.0, 3, three, UPL_ERR_BACKGROUND_FRACTIONS},
      {0.9, 1, 0.0, 150000, three, UPL_ERR_TOO_MANY_EVENTS}, {0.9, 1, 0.0, -1, three, UPL_ERR_ARGUMENT},
      {0.9, 1, 0.0, 3, NULL, UPL_ERR_ARGUMENT},
  };
  upl_result good;
  CHECK(upl_limit(t, three, 3, NULL, 0.0, 0.9, 1, &good) == UPL_OK, "three events: %s", good.message);
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    const int s = upl_limit(t, bad[i].fc, bad[i].n, NULL, bad[i].mub, bad[i].cl, bad[i].ifmin, &r);
    CHECK(s == bad[i].status && r.status == s, "bad case %zu: status %d (%s)", i, s, upl_status_name(s));
    CHECK(r.message[0] != '\0', "bad case %zu: no message", i);
    upl_result again;
    CHECK(upl_limit(t, three, 3, NULL, 0.0, 0.9, 1, &again) == UPL_OK && again.limit == good.limit,
          "after bad case %zu", i);
  }
  CHECK(upl_limit(NULL, three, 3, NULL, 0.0, 0.9, 1, &r) == UPL_ERR_ARGUMENT, "null table set");
  upl_close(t);
  upl_close(deficit);
  upl_close(NULL);
  if (failures == 0) printf("c_interface_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
