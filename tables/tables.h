// Statistical tables: loaders and interpolators of the precomputed table files.
//
// Contract
// - These are the lookups of tables/lookups.h on the default table set (tables/table_set.h): each
//   family loads from its files (by bare name, in the working directory, unless
//   set_default_table_folder named another folder first) on its first call whatever the
//   arguments, and is only read afterwards. usenewcmax and usenewconfl are the only operations
//   that make a family load again.
// - Lookups allocate nothing; bins are found arithmetically (the main CMax table's mean bin is
//   scanned from quarter positions).
// - Concurrent lookups from several threads are safe: a lookup only reads its family and writes
//   its own status argument, and a family's loading (its first call) runs once under a lock, the
//   other threads waiting for it. usenewcmax / usenewconfl must not be called while other threads
//   look up (the reload rewrites the tables they read).
// - A missing or unreadable table file, or a file whose counts do not fit the fixed arrays, ends
//   the run with the record layer's fatal stop (exit status 2), naming the file and the count:
//   nxcl above 22 ("CLtable.txt") or 44 ("CLtableNew.txt"); ncls outside 2 .. 40, nfmin outside
//   1 .. 7, more than 50 mean records or fewer than 4 mean columns ("CMaxf.txt"); more than 730
//   ("CMaxfLow.txt") or 840 ("CMaxflowNew.txt") column blocks; nf outside 2 .. 100
//   ("ymintable.txt", "y_vs_CLf.txt"); ntable outside 3 .. 2000 ("ymintable.txt").
// - Where the table grids leave a point undefined: CMaxinf's low-mean road takes the first column
//   (mean 1.6) for a mean below 1.6; y_vs_CLf at a level of exactly 0.975 uses the 0.975 row
//   itself; ConfLev / ConfLevNew keep their mean bin inside the table for a file whose last mean
//   lies beyond the grid; NaN arguments give meaningless values but never read outside a table.
//
// Where the specified routines live (this folder): each source holds the loader of its files
// (detail::load_*), the lookup on a table set (lookups.h) and the specified wrapper below.
//   CMaxinf, usenewcmax, cmaxinfcom   CMaxinfNew2.cpp: load_cmax, cmaxinf; record CMaxFamily
//   y_vs_CLf, y_vs_clfcom             y_vs_CLf2.cpp: load_y_vs_clf, y_vs_clf; record YvsClfFamily
//   ConfLev, cltab                    ConfLev2.cpp: load_conflev, conflev; record ConfLevFamily
//   ConfLevNew, usenewconfl, cltabnew ConfLevNew2.cpp: load_conflevnew, conflevnew; ConfLevNewFamily
//   Cinf, cinfcom                     Cinf2.cpp: load_cinf, cinf; record CinfFamily
//   the level-list interpolation      level_interp.h: level_lookup (ConfLev and ConfLevNew)
//   table grids and bin formulas      grids.h
//   table sets, default set, folders  table_set.h, table_set.cpp; the records in families.h
#pragma once

#include <cstdint>

// Critical value of CMax at confidence level cl, minimum-fraction plane ifmin (1..7) and mean mu.
// Never below cl. Files "CMaxf.txt", "CMaxfLow.txt", "CMaxflowNew.txt". Range errors in ifmin or cl
// print their message and stop the run normally.
double CMaxinf(const double& cl, const std::int64_t& ifmin, const double& mu);
// Switches the low-mean table on or off and forces a reload at the next CMaxinf call; returns 0.
double usenewcmax(const bool& use);

// Deviation y at confidence level clin for an interval holding the fraction fin of the total,
// in the large-mean limit. File "y_vs_CLf.txt". istat: 0 table, 1 mapped small fraction,
// 2 normal formula, 3..6 no value (result -10).
double y_vs_CLf(const double& clin, const double& fin, std::int64_t& istat);

// Confidence level C_m(x, mu). File "CLtable.txt". icode 0 table or exact, 1 outside the table,
// 2 invalid arguments (result -1).
double ConfLev(const std::int64_t& m, const double& x, const double& mu, std::int64_t& icode);
// The same from the finer table "CLtableNew.txt" for 1 <= mu <= 12 and m <= 5, else ConfLev.
double ConfLevNew(const std::int64_t& m, const double& x, const double& mu, std::int64_t& icode);
// Switches the finer table on or off and forces a new decision at the next ConfLevNew call; 0.
double usenewconfl(const std::int32_t& use);

// Large-mean confidence level of an interval with standardised excess y and fraction fin.
// File "ymintable.txt". istat 0..5.
double Cinf(const double& y, const double& fin, std::int64_t& istat);
