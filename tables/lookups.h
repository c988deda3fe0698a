// The lookups as functions of a table set: re-entrant, no stop, no message.
//
// Each gives exactly the value and status of the specified lookup of the same name
// (tables/tables.h) on the tables of `t`; the specified ones are these on the default set.
// Thread-safe on any set (a default-set family loads once, under a lock, on first use).
#pragma once

#include <cstdint>
#include <string>

#include "tables/table_set.h"

namespace tables {

// Range errors of CMaxinf, which the specified CMaxinf reports with a message and the normal stop.
enum class CMaxinfError { none, fmin_index_out_of_range, cl_out_of_range };

// Critical value of CMax at confidence level cl, minimum-fraction plane ifmin and mean mu. On a
// range error the result is 0 and `error` says which; else `error` is none.
double cmaxinf(const TableSet& t, double cl, std::int64_t ifmin, double mu, CMaxinfError& error);
// The one-record message of the specified CMaxinf for a range error (without line feed).
std::string cmaxinf_message(CMaxinfError error, double cl, std::int64_t ifmin);

double y_vs_clf(const TableSet& t, double clin, double fin, std::int64_t& istat);
double conflev(const TableSet& t, std::int64_t m, double x, double mu, std::int64_t& icode);
double conflevnew(const TableSet& t, std::int64_t m, double x, double mu, std::int64_t& icode);
double cinf(const TableSet& t, double y, double fin, std::int64_t& istat);

}  // namespace tables
