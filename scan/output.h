// Writing a scan's results: the table (CSV), the full record with provenance (JSON), the HEPData
// record (YAML), the exclusion plot (PNG and SVG through gnuplot), and the fractions file.
//
// Contract
// - Every real is written with the shortest text that reads back to the same double (no fixed
//   column widths, no Fortran exponents); a value that does not exist (no limit at a mass whose
//   signal is 0, no band without pseudo-experiments) is an empty CSV cell, a JSON null and the
//   HEPData missing value '-'. YAML reals always carry a decimal point and a signed exponent
//   ("1.0e-45"), so that YAML 1.1 readers (PyYAML, hence HEPData) read them as numbers.
// - OutputSet makes the files appear whole or not at all: each output first goes to a temporary
//   file beside its final name (created at once, so an unwritable folder is found before any
//   work), and all are renamed into place only when every one was written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scan/core.h"

namespace upperlim_scan {

struct InputFile {
  std::string role;  // "events", "spectra", "efficiency", "background-spectrum", "fractions"
  std::string path;
  std::string sha256;
};

struct TableFile {
  std::string name;
  std::string sha256;           // of the file as read
  std::string manifest_sha256;  // as the folder's MANIFEST lists it ("" when not listed)
};

// The qualifiers the HEPData table writes itself (a user's qualifier may not take these names).
inline constexpr const char* kScanQualifiers[] = {
    "CL", "Method", "Exclusion type", "Tables", "Known background", "Pseudo-experiments per mass"};

struct ScanMeta {
  std::string version;
  std::vector<std::string> command;
  // A scan run from Python: its call's settings as a JSON object, written as "call" in place of
  // "command" ("" for the command line).
  std::string call_json;
  std::vector<InputFile> inputs;
  std::string tables_folder;
  std::vector<TableFile> tables;
  std::string mass_unit = "GeV", sigma_unit = "cm^2", energy_unit = "keV";
  double exposure = 1.0;
  bool has_efficiency = false;
  bool keep_pseudo = false;  // write each pseudo-experiment's limit into the JSON
  // The user's HEPData qualifiers (--qualifier KEY=VALUE), after the scan's own on every
  // dependent variable; kept in the JSON record.
  std::vector<std::pair<std::string, std::string>> qualifiers;
  // The record's date, ISO 8601 in UTC; empty: the time of writing.
  std::string date;
};

// The digests a table folder's MANIFEST lists ("NAME sha256=HEX ..." lines), by file name; empty
// when the folder has no MANIFEST.
std::map<std::string, std::string> ReadManifest(const std::string& folder);

// A method compared with the optimum interval (upperlim/comparison.h), as the outputs name it.
struct ComparedMethod {
  const char* key;     // JSON key and CSV column suffix: "poisson", "maximum_gap", "feldman_cousins"
  const char* option;  // its word in --compare: "poisson", "maximum-gap", "feldman-cousins"
  const char* title;   // plot legend and HEPData name: "Poisson", "Maximum gap", "Feldman-Cousins"
  upperlim::ComparisonLimit upperlim::Comparison::*limit;  // r.comparison.*limit
  double MassResult::*sigma;                               // r.*sigma
};
// The methods chosen by settings.compare, in the order poisson, maximum gap, Feldman-Cousins.
std::vector<ComparedMethod> ComparedMethods(const upperlim::ComparisonChoice& choice);
// The choice of a --compare text: "none", or a comma-separated list of "poisson",
// "maximum-gap", "feldman-cousins" (each at most once). False with a message otherwise.
bool ParseComparedMethods(const std::string& text, upperlim::ComparisonChoice& choice,
                          std::string& message);

// Real as written in CSV and JSON text ("" for NaN).
std::string CsvReal(double v);
// Real as a YAML 1.1 float ("1.0e-45", "12.5", "10.0"); "-" for NaN.
std::string YamlReal(double v);

// The columns of the scan's table, one entry a column in the CSV's order: the one table that the
// CSV writer and Python's scan result read. A column holds one kind of value per mass: reals
// (NaN where the CSV cell is empty), integers (with present false where it is empty) or texts.
struct ScanColumn {
  enum class Unit { none, mass, sigma, energy };
  enum class Kind { real, integer, text };
  std::string name;  // without its unit: "mass", "sigma_limit", "expected_median", ...
  Unit unit = Unit::none;
  Kind kind = Kind::real;
  std::vector<double> reals;
  std::vector<std::int64_t> integers;
  std::vector<bool> present;  // integers: whether the cell has a value
  std::vector<std::string> texts;
};
std::vector<ScanColumn> ScanColumns(const PreparedScan& prepared, const ScanSettings& settings,
                                    const ScanResult& result);

// The CSV: one row per mass; a column with a unit carries it in its name, NAME_UNIT (the unit
// as given, each character other than a letter, a digit or one of ^/*.+-()_ written as _):
// mass_GeV, sigma_limit_cm^2, interval_low_energy_keV, ... The flag words are `flag_words`.
std::string FormatScanCsv(const PreparedScan& prepared, const ScanSettings& settings,
                          const ScanResult& result, const ScanMeta& meta);
// NAME_UNIT as above (NAME alone for an empty unit).
std::string CsvColumn(const std::string& name, const std::string& unit);
std::string FormatScanJson(const PreparedScan& prepared, const ScanSettings& settings,
                           const ScanResult& result, const ScanMeta& meta);
// The HEPData data file and the submission document that points at it (data_file_name).
std::string FormatHepdataTable(const PreparedScan& prepared, const ScanSettings& settings,
                               const ScanResult& result, const ScanMeta& meta);
std::string FormatHepdataSubmission(const ScanSettings& settings, const ScanMeta& meta,
                                    const std::string& data_file_name);
// The fractions file of the scan (mass,sigma0,mu0,fs[,fb]), readable back by --fractions.
std::string FormatFractions(const PreparedScan& prepared);
// A gnuplot script that draws the exclusion plot into png_path and svg_path (data inline).
std::string PlotScript(const ScanSettings& settings, const ScanResult& result,
                       const ScanMeta& meta, const std::string& png_path,
                       const std::string& svg_path);
// Runs `gnuplot` (found on PATH) on a script; false with a message when it cannot run or fails.
bool RunGnuplot(const std::string& script, std::string& message);
// The gnuplot program on PATH ("" when there is none).
std::string FindOnPath(const std::string& program);

class OutputSet {
 public:
  OutputSet() = default;
  ~OutputSet();  // removes what was not committed and releases the lock
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  // Takes the lock of the outputs PREFIX.* (PREFIX.lock, held with flock until the set is
  // destroyed; the file is removed then), so that two runs with one prefix cannot mix their
  // files; false with a message when another run holds it. With the lock held, Add also removes
  // the temporary files that a stopped run left beside its final name.
  bool Lock(const std::string& prefix, std::string& message);
  // Checks now that `final_path` can be written (its folder takes a new file and it is no
  // folder itself), leaving no file behind; returns its index, or -1 with a message. The
  // temporary file is created when written (or by the program given temp_path).
  int Add(const std::string& final_path, std::string& message);
  const std::string& temp_path(int i) const { return files_[static_cast<std::size_t>(i)].temp; }
  const std::string& final_path(int i) const { return files_[static_cast<std::size_t>(i)].final; }
  bool Write(int i, const std::string& content, std::string& message);
  // Puts every file into place, the JSON files last (a complete JSON record marks a complete
  // set): each earlier file is first kept as a hard link, so that when any step fails every
  // final name is back as it was (earlier file, or none) and false is returned.
  bool Commit(std::string& message);

 private:
  struct File {
    std::string final, temp;
  };
  std::vector<File> files_;
  bool committed_ = false;
  int lock_fd_ = -1;
  std::string lock_path_;
};

}  // namespace upperlim_scan
