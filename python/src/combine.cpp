// upperlim._core.combine: one limit from several data sets (upperlim/combine.h) for Python.
//
// Also upperlim._core.scan_combined: the combined mass scan of `upperlim scan --config`
// (scan/combined.h) on data sets already read by upperlim/_scan.py.
//
// The Python layer (upperlim/_combine.py) hands over, per data set, its name, sorted float64
// fractions (and background fractions), mu0 and background; the library's checks give the
// messages, raised as ValueError before any work.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "python/src/convert.h"
#include "scan/combined.h"
#include "upperlim/combine.h"

namespace py = pybind11;

namespace upperlim_python {

using SetOf = std::shared_ptr<const upperlim::TableSet> (*)(const py::capsule&);
// name, fractions, background fractions (or None), mu0, background
using DataSetTuple = std::tuple<std::string, Array, std::optional<Array>, double, double>;

namespace {

// name, energies, masses, spectra, efficiency, background spectrum, exposure, window,
// background_model_only
using ScanDataSetTuple =
    std::tuple<std::string, Array, std::vector<double>, std::vector<CurveArrays>,
               std::optional<CurveArrays>, std::optional<CurveArrays>, std::optional<double>,
               std::optional<std::pair<double, double>>, bool>;

}  // namespace

// Registers two Python functions on the module: one limit from several event lists, and the same
// combination repeated over a range of masses. Both take the table set out of a capsule through
// set_of, parse the method's name, fill the library's settings and have them checked while the
// interpreter's lock is held. The calculation then runs with the lock released, touching C++
// values and array buffers but no Python object. Once the lock is back, a refusal becomes
// ValueError and a good result is unpacked into dicts. Results are matched to their data sets by
// position throughout.
void AddCombine(py::module_& m, SetOf set_of) {
  m.def(
      "combine",
      [set_of](const py::capsule& tables, const std::vector<DataSetTuple>& sets,
               const std::string& method, double cl, std::int64_t fmin_index, std::int64_t trials,
               std::uint64_t seed, int threads) {
        // This shared pointer keeps the tables alive until the call returns, including the stretch
        // without the interpreter's lock.
        const auto set = set_of(tables);
        // These entries hold spans into the NumPy buffers, not copies, so the arrays in sets have
        // to stay alive until combine_limit returns.
        std::vector<upperlim::DataSet> ds;
        // A background of None becomes an empty span; View raises for an array that is not
        // one-dimensional.
        for (const auto& [name, fc, fb, mu0, background] : sets)
          ds.push_back({name, View(fc), fb ? View(*fb) : std::span<const double>(), mu0, background});
        upperlim::CombineProblem p;
        if (!upperlim::parse_method(method, p.method))
          throw py::value_error("method: unknown method \"" + method + "\" (concatenate or minimum)");
        // The problem only views ds, so ds must not grow or go out of scope while p is in use.
        p.datasets = ds;
        p.cl = cl;
        p.fmin_index = fmin_index;
        p.trials = trials;
        p.seed = seed;
        p.threads = threads;
        std::string message;
        // Passing this check does not settle the outcome: the calculation reports a status of its
        // own, tested again below.
        if (upperlim::check_combine_problem(p, message) != upperlim::CombineStatus::ok)
          throw py::value_error(message);
        upperlim::CombineResult r;
        {
          // Until this block closes, nothing may create, read or release a Python object; the
          // dicts are therefore built after it.
          py::gil_scoped_release release;
          upperlim::combine_limit(*set, p, r);
        }
        if (r.status != upperlim::CombineStatus::ok) throw py::value_error(r.message);
        py::dict d;
        d["method"] = std::string(upperlim::method_name(r.method));
        d["limit"] = r.limit;
        d["total_signal_limit"] = r.total_limit;
        d["uncertainty"] = r.uncertainty;
        d["limit_low"] = r.limit_low;
        d["limit_high"] = r.limit_high;
        d["trials"] = r.trials;
        d["seed"] = r.seed;
        d["iflag"] = r.flags;
        py::list per;
        // The name, events and limits come from the result but mu0 and background from the input,
        // so entry k of r.datasets has to describe ds[k].
        for (std::size_t k = 0; k < r.datasets.size(); ++k) {
          py::dict e;
          e["name"] = r.datasets[k].name;
          e["events"] = r.datasets[k].events;
          e["mu0"] = ds[k].mu0;
          e["background"] = ds[k].background;
          e["limit"] = r.datasets[k].limit;
          e["signal_limit"] = r.datasets[k].signal_limit;
          e["iflag"] = r.datasets[k].flags;
          per.append(e);
        }
        d["datasets"] = per;
        d["messages"] = r.messages;
        // The other methods on the strength, as the command line's JSON "comparison".
        d["comparison"] = ComparisonDict(r.comparison);
        return d;
      },
      py::arg("tables"), py::arg("datasets"), py::arg("method"), py::arg("cl"),
      py::arg("fmin_index"), py::arg("trials"), py::arg("seed"), py::arg("threads"));

  m.def(
      "scan_combined",
      [set_of](const py::capsule& tables, const std::vector<ScanDataSetTuple>& given,
               const std::string& method, double sigma0, double cl, std::int64_t fmin_index,
               std::int64_t trials, std::uint64_t seed, std::int64_t expected,
               std::uint64_t expected_seed, int threads) {
        const auto set = set_of(tables);
        upperlim_scan::CombinedSettings settings;
        if (!upperlim::parse_method(method, settings.combine.method))
          throw py::value_error("method: unknown method \"" + method + "\" (concatenate or minimum)");
        settings.combine.cl = cl;
        settings.combine.fmin_index = fmin_index;
        settings.combine.trials = trials;
        settings.combine.seed = seed;
        settings.combine.threads = threads;
        settings.sigma0 = sigma0;
        settings.expected = expected;
        settings.expected_seed = expected_seed;
        {
          // The settings' checks first, raised under the argument's name.
          const std::vector<double> none;
          // An empty data set with mu0 1 and background 0 lets the settings be checked before the
          // real data are converted. It views none, which is why none is declared first and in the
          // same block.
          const upperlim::DataSet probe{"probe", none, {}, 1.0, 0.0};
          // Working on a copy keeps settings.combine from being left with a span to probe, which
          // ends with this block.
          upperlim::CombineProblem p = settings.combine;
          p.datasets = std::span<const upperlim::DataSet>(&probe, 1);
          std::string message;
          const upperlim::CombineStatus st = upperlim::check_combine_problem(p, message);
          // The status picks the argument's name to put in front: too_few_trials, for example,
          // gives "trials: " and then the library's message. A status other than the three listed
          // is reported under "method".
          if (st != upperlim::CombineStatus::ok)
            throw py::value_error(std::string(st == upperlim::CombineStatus::cl_out_of_range          ? "cl"
                                              : st == upperlim::CombineStatus::fmin_index_out_of_range ? "fmin_index"
                                              : st == upperlim::CombineStatus::too_few_trials          ? "trials"
                                                                                                       : "method") +
                                  ": " + message);
        }
        std::vector<upperlim_scan::CombinedDataSet> sets;
        for (const auto& [name, energies, masses, spectra, efficiency, background, exposure, window,
                          model_only] : given) {
          // Unlike in combine, the energies and curves are copied here, so the scan works on its
          // own vectors. An optional input that is None leaves the problem's field at its default.
          upperlim_scan::CombinedDataSet d;
          d.name = name;
          d.background_model_only = model_only;
          const auto e = View(energies);
          d.problem.energies.assign(e.begin(), e.end());
          d.problem.masses = masses;
          for (const auto& xy : spectra) d.problem.spectra.push_back(CurveOf(xy));
          if (efficiency) d.problem.efficiency = CurveOf(*efficiency);
          if (background) d.problem.background = CurveOf(*background);
          if (exposure) d.problem.exposure = *exposure;
          if (window) {
            // The flag is set together with the bounds, so the scan can tell a given window from
            // an absent one.
            d.problem.window_given = true;
            d.problem.window_low = window->first;
            d.problem.window_high = window->second;
          }
          sets.push_back(std::move(d));
        }
        std::vector<upperlim_scan::PreparedDataSet> prepared;
        std::vector<upperlim_scan::CombinedRow> rows;
        std::string message;
        bool ok = false;
        {
          py::gil_scoped_release release;
          // The scan runs only on data sets that were prepared successfully; otherwise rows stays
          // empty and message holds the reason.
          ok = upperlim_scan::PrepareCombinedScan(sets, settings, prepared, message);
          if (ok) rows = upperlim_scan::RunCombinedScan(*set, prepared, settings);
        }
        if (!ok) {
          // rfind with position 0 tests for a prefix. Messages that already begin with "sigma0" or
          // "expected" (so "expected_seed" too) go out unchanged; the rest get "datasets: " in
          // front.
          const bool named = message.rfind("sigma0", 0) == 0 || message.rfind("expected", 0) == 0;
          throw py::value_error(named ? message : "datasets: " + message);
        }
        // The columns of `upperlim scan --config`'s PREFIX.csv, in its order.
        py::dict cols;
        // The rows are turned into columns, so index i means the same mass in each of them.
        std::vector<double> mass, sigma, unc;
        std::vector<std::string> status, messages;
        for (const auto& r : rows) {
          mass.push_back(r.mass);
          sigma.push_back(r.sigma_limit);
          unc.push_back(r.sigma_uncertainty);
          status.push_back(r.status);
          messages.push_back(r.message);
        }
        cols["mass"] = py::array(py::cast(mass));
        cols["sigma_limit"] = py::array(py::cast(sigma));
        cols["sigma_uncertainty"] = py::array(py::cast(unc));
        cols["status"] = status;
        // Each row must hold its per-set results in the order of prepared. The set's name forms
        // the dict keys: a set called "A" gives "A_sigma_limit", "A_events" and "A_mu0", so names
        // have to differ to keep their columns apart.
        for (std::size_t k = 0; k < prepared.size(); ++k) {
          std::vector<double> own, mu0;
          std::vector<std::int64_t> events;
          for (const auto& r : rows) {
            own.push_back(r.datasets[k].sigma_limit);
            events.push_back(r.datasets[k].events);
            mu0.push_back(r.datasets[k].mu0);
          }
          cols[py::str(prepared[k].name + "_sigma_limit")] = py::array(py::cast(own));
          cols[py::str(prepared[k].name + "_events")] = py::array(py::cast(events));
          cols[py::str(prepared[k].name + "_mu0")] = py::array(py::cast(mu0));
        }
        // Without pseudo-experiments these keys are absent altogether, not filled with NaN.
        if (expected > 0) {
          // Pairing each column name with a pointer to its band member lets one loop fill all five
          // columns.
          const std::pair<const char*, double upperlim_scan::ExpectedBand::*> parts[] = {
              {"expected_median", &upperlim_scan::ExpectedBand::median},
              {"expected_low68", &upperlim_scan::ExpectedBand::low68},
              {"expected_high68", &upperlim_scan::ExpectedBand::high68},
              {"expected_low95", &upperlim_scan::ExpectedBand::low95},
              {"expected_high95", &upperlim_scan::ExpectedBand::high95}};
          for (const auto& [name, member] : parts) {
            std::vector<double> v;
            // A row that is not "ok" still gets an entry, NaN, so the column stays as long as
            // "mass": statuses ok, not ok, ok give value, NaN, value.
            for (const auto& r : rows) v.push_back(r.status == "ok" ? r.band.*member : NAN);
            cols[name] = py::array(py::cast(v));
          }
          std::vector<std::int64_t> count;
          // An integer column cannot hold NaN, so 0 marks the rows without a band.
          for (const auto& r : rows) count.push_back(r.status == "ok" ? r.band.count : 0);
          cols["expected_count"] = py::array(py::cast(count));
        }
        py::dict out;
        out["columns"] = cols;
        // One message per row, in the order of "mass", kept outside the columns.
        out["messages"] = messages;
        // The names in the order of prepared, from which a caller can form the keys of the per-set
        // columns.
        py::list names;
        for (const auto& p : prepared) names.append(p.name);
        out["datasets"] = names;
        return out;
      },
      py::arg("tables"), py::arg("datasets"), py::arg("method"), py::arg("sigma0"), py::arg("cl"),
      py::arg("fmin_index"), py::arg("trials"), py::arg("seed"), py::arg("expected"),
      py::arg("expected_seed"), py::arg("threads"));
}

}  // namespace upperlim_python
