// upperlim._core.combine: one limit from several data sets (upperlim/combine.h) for Python.
//
// The Python layer (upperlim/_combine.py) hands over, per data set, its name, sorted float64
// fractions (and background fractions), mu0 and background; the library's checks give the
// messages, raised as ValueError before any work.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "upperlim/combine.h"

namespace py = pybind11;

namespace upperlim_python {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using SetOf = std::shared_ptr<const upperlim::TableSet> (*)(const py::capsule&);
// name, fractions, background fractions (or None), mu0, background
using DataSetTuple = std::tuple<std::string, Array, std::optional<Array>, double, double>;

namespace {

std::span<const double> View(const Array& a) {
  if (a.ndim() != 1) throw py::value_error("internal: a one-dimensional array was expected");
  return {a.data(), static_cast<std::size_t>(a.shape(0))};
}

}  // namespace

void AddCombine(py::module_& m, SetOf set_of) {
  m.def(
      "combine",
      [set_of](const py::capsule& tables, const std::vector<DataSetTuple>& sets,
               const std::string& method, double cl, std::int64_t fmin_index, std::int64_t trials,
               std::uint64_t seed, int threads) {
        const auto set = set_of(tables);
        std::vector<upperlim::DataSet> ds;
        for (const auto& [name, fc, fb, mu0, background] : sets)
          ds.push_back({name, View(fc), fb ? View(*fb) : std::span<const double>(), mu0, background});
        upperlim::CombineProblem p;
        if (!upperlim::parse_method(method, p.method))
          throw py::value_error("method: unknown method \"" + method + "\" (concatenate or minimum)");
        p.datasets = ds;
        p.cl = cl;
        p.fmin_index = fmin_index;
        p.trials = trials;
        p.seed = seed;
        p.threads = threads;
        std::string message;
        if (upperlim::check_combine_problem(p, message) != upperlim::CombineStatus::ok)
          throw py::value_error(message);
        upperlim::CombineResult r;
        {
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
        py::dict cmp;
        const std::pair<const char*, const upperlim::ComparisonLimit*> methods[] = {
            {"poisson", &r.comparison.poisson},
            {"maximum_gap", &r.comparison.maximum_gap},
            {"feldman_cousins", &r.comparison.feldman_cousins}};
        for (const auto& [name, c] : methods) {
          py::dict e;
          const bool ok = c->status == upperlim::ComparisonStatus::ok;
          e["status"] = std::string(upperlim::comparison_status_name(c->status));
          e["limit"] = ok ? py::object(py::float_(c->limit)) : py::object(py::none());
          e["background_excluded"] = c->background_excluded;
          if (!c->message.empty()) e["message"] = c->message;
          cmp[name] = e;
        }
        d["comparison"] = cmp;
        return d;
      },
      py::arg("tables"), py::arg("datasets"), py::arg("method"), py::arg("cl"),
      py::arg("fmin_index"), py::arg("trials"), py::arg("seed"), py::arg("threads"));
}

}  // namespace upperlim_python
