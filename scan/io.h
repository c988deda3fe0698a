// Reading the scan's input files into the in-memory problem of scan/core.h.
//
// File shapes (all: a header row, commas or blanks, '#' comments; scan/table.h)
// - Events: one row per event. The energy is the column named by `energy_column`, else the first
//   column whose name starts with "energy" (any case, e.g. "Energy_keV"), else the first column.
//   Further columns are ignored. A header with no rows means no events.
// - Spectra, long form: columns named mass, energy and rate (any order, any case; further
//   columns ignored), rows of one mass in increasing energy. Wide form: the first column the
//   energy, then one column per mass with the mass as its header; an empty cell means that mass
//   has no point at that energy.
// - Curves (efficiency, background spectrum): energy in the first column, the value in the
//   second.
// - Fractions: columns mass, sigma0, mu0, fs and optionally fb; one row per event, rows of a
//   mass together or not; a mass without events is one row with fs (and fb) empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scan/core.h"
#include "scan/table.h"

namespace upperlim_scan {

bool ReadWholeFile(const std::string& path, std::string& text, std::string& message);

bool ParseEvents(std::string_view source, std::string_view text, const std::string& energy_column,
                 std::vector<double>& energies, std::string& message);
bool ParseSpectra(std::string_view source, std::string_view text, std::vector<double>& masses,
                  std::vector<Curve>& spectra, std::string& message);
bool ParseCurve(std::string_view source, std::string_view text, Curve& curve,
                std::string& message);
bool ParseFractions(std::string_view source, std::string_view text,
                    std::vector<FractionsMass>& masses, std::string& message);

// The same readers on a table already split into cells (a file read by ReadTextTable, or
// columns handed over by Python): the same checks and messages.
bool ParseEventsTable(const TextTable& table, const std::string& energy_column,
                      std::vector<double>& energies, std::string& message);
bool ParseSpectraTable(const TextTable& table, std::vector<double>& masses,
                       std::vector<Curve>& spectra, std::string& message);
bool ParseCurveTable(const TextTable& table, Curve& curve, std::string& message);
bool ParseFractionsTable(const TextTable& table, std::vector<FractionsMass>& masses,
                         std::string& message);

}  // namespace upperlim_scan
