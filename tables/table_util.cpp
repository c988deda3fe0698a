// Rejection of table files whose counts do not fit the fixed arrays.
#include "tables/table_util.h"

#include <string>

#include "records/records.h"

namespace tables::detail {

void reject_count(const char* file, const char* what, std::int64_t value, std::int64_t lo,
                  std::int64_t hi) {
  records::fatal_stop(std::string("reading table file ") + file,
                      std::string(what) + " = " + std::to_string(value) + " does not fit the table (allowed " +
                          std::to_string(lo) + " .. " + std::to_string(hi) + ")");
}

}  // namespace tables::detail
