// Writing a Python scan's files with the command line's own writers (scan/output.h): the same
// CSV, JSON record, HEPData YAML and plots as `upperlim scan --out PREFIX`, the JSON naming the
// Python call's settings where the command line's record names its command.
#include "python/src/scan_record.h"

#include <pybind11/stl.h>

#include <exception>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "scan/output.h"

namespace py = pybind11;

namespace upperlim_python {

// Bundles a finished scan into one Python-owned object and later writes that object's files as a
// single set. MakeScanRecord moves the results in and pairs each table's digest, as read, with the
// one in the folder's manifest. BindScanRecord exposes the type and write_scan, and has to run
// before MakeScanRecord can cast a record to Python. WriteScan joins the record with the details
// of the call, makes its argument checks while it still holds the GIL, then locks the prefix,
// fills the files and commits them last.
py::object MakeScanRecord(const upperlim::TableSet& tables, const std::string& folder,
                          upperlim_scan::PreparedScan prepared,
                          const upperlim_scan::ScanSettings& settings,
                          upperlim_scan::ScanResult result, double exposure, bool has_efficiency) {
  ScanRecord r;
  r.prepared = std::move(prepared);
  r.settings = settings;
  r.result = std::move(result);
  r.tables_folder = folder;
  const auto manifest = upperlim_scan::ReadManifest(folder);
  for (const auto& f : tables.files()) {
    upperlim_scan::TableFile t;
    t.name = f.name;
    t.sha256 = f.sha256;
    const auto it = manifest.find(f.name);
    // A table the manifest does not list is no error here: its manifest_sha256 keeps its default.
    if (it != manifest.end()) t.manifest_sha256 = it->second;
    r.tables.push_back(t);
  }
  r.exposure = exposure;
  r.has_efficiency = has_efficiency;
  return py::cast(std::move(r));
}

namespace {

// A type of its own, so that the translator in BindScanRecord can raise OSError for failed writes
// and leave other runtime errors alone.
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// PREFIX.csv, .json, .yaml, .submission.yaml and, with `plot`, .png and .svg: written to
// temporary files first and renamed into place together, as the command line does.
// inputs: (role, path, sha256) of each input file; units: (mass, sigma, energy).
void WriteScan(const ScanRecord& r, const std::string& prefix, const std::string& version,
               const std::string& call_json,
               const std::vector<std::tuple<std::string, std::string, std::string>>& inputs,
               const std::tuple<std::string, std::string, std::string>& units, bool plot,
               bool keep_pseudo,
               const std::vector<std::pair<std::string, std::string>>& qualifiers) {
  using namespace upperlim_scan;
  ScanMeta meta;
  meta.version = version;
  meta.call_json = call_json;
  for (const auto& [role, path, sha] : inputs) meta.inputs.push_back(InputFile{role, path, sha});
  meta.tables_folder = r.tables_folder;
  meta.tables = r.tables;
  std::tie(meta.mass_unit, meta.sigma_unit, meta.energy_unit) = units;
  meta.exposure = r.exposure;
  meta.has_efficiency = r.has_efficiency;
  meta.keep_pseudo = keep_pseudo;
  // The checks of --qualifier KEY=VALUE.
  for (const auto& [key, value] : qualifiers) {
    // A key holding '=' would make KEY=VALUE ambiguous: "a=b" with value "c" would read as a=b=c.
    if (key.empty() || key.find('=') != std::string::npos)
      throw py::value_error("qualifiers: \"" + key + "\" is not a qualifier's name");
    for (const char* own : kScanQualifiers)
      if (key == own) throw py::value_error("qualifiers: " + key + " is written by the scan itself");
  }
  meta.qualifiers = qualifiers;
  std::string message;
  // Tested before the prefix is locked, so a missing gnuplot leaves no files behind.
  if (plot && FindOnPath("gnuplot").empty())
    throw WriteError("gnuplot not found on PATH (Debian package gnuplot-nox); give plot=False "
                     "to skip the plot");
  const std::string yaml = prefix + ".yaml";
  // For prefix "out/run1" the slash is at 3 and data_name is "run1.yaml"; without a slash the
  // whole name is kept.
  const std::size_t slash = yaml.rfind('/');
  const std::string data_name = slash == std::string::npos ? yaml : yaml.substr(slash + 1);
  // Other Python threads may run during the writing and plotting, so nothing below may touch
  // Python objects. A throw takes the GIL back as the stack unwinds, before the exception is
  // translated.
  py::gil_scoped_release release;
  OutputSet set;
  if (!set.Lock(prefix, message)) throw WriteError(message);
  // A negative index marks a failed Add. Each later step passes the -1 on without calling Add, so
  // message still tells of the first failure.
  const int json = set.Add(prefix + ".json", message);
  const int csv = json < 0 ? -1 : set.Add(prefix + ".csv", message);
  const int table = csv < 0 ? -1 : set.Add(yaml, message);
  const int submission = table < 0 ? -1 : set.Add(prefix + ".submission.yaml", message);
  // Without a plot both take submission's index, so the single test svg >= 0 covers the whole
  // chain either way.
  int png = submission, svg = submission;
  if (plot && submission >= 0) {
    png = set.Add(prefix + ".png", message);
    svg = png < 0 ? -1 : set.Add(prefix + ".svg", message);
  }
  // The order matters: && stops at the first failure, and Commit comes only after gnuplot has
  // succeeded on the temporary image paths.
  const bool ok =
      svg >= 0 && set.Write(json, FormatScanJson(r.prepared, r.settings, r.result, meta), message) &&
      set.Write(csv, FormatScanCsv(r.prepared, r.settings, r.result, meta), message) &&
      set.Write(table, FormatHepdataTable(r.prepared, r.settings, r.result, meta), message) &&
      set.Write(submission, FormatHepdataSubmission(r.settings, meta, data_name), message) &&
      (!plot || RunGnuplot(PlotScript(r.settings, r.result, meta, set.temp_path(png),
                                      set.temp_path(svg)),
                           message)) &&
      set.Commit(message);
  if (!ok) throw WriteError(message);  // the temporary files are gone with `set`
}

}  // namespace

void BindScanRecord(py::module_& m) {
  py::class_<ScanRecord>(m, "ScanRecord", "A scan's results as its files are written from them.");
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      // An exception other than WriteError leaves this function again, and pybind11 hands it to
      // the next translator.
      if (p) std::rethrow_exception(p);
    } catch (const WriteError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });
  m.def("write_scan", &WriteScan, py::arg("record"), py::arg("prefix"), py::arg("version"),
        py::arg("call_json"), py::arg("inputs"), py::arg("units"), py::arg("plot"),
        py::arg("keep_pseudo"), py::arg("qualifiers"));
}

}  // namespace upperlim_python
