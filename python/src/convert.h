// Conversions between Python's arrays and dicts and the library's values, shared by the
// module's parts (module.cpp, combine.cpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scan/curves.h"
#include "upperlim/comparison.h"

namespace upperlim_python {

// A float64 array as the Python layer hands it over (contiguous; other kinds converted).
using Array = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
// A curve as two arrays: energies and values.
using CurveArrays = std::pair<Array, Array>;

// The values of a one-dimensional array, without a copy (valid while the array lives).
inline std::span<const double> View(const Array& a) {
  if (a.ndim() != 1) throw pybind11::value_error("internal: a one-dimensional array was expected");
  return {a.data(), static_cast<std::size_t>(a.shape(0))};
}

inline upperlim_scan::Curve CurveOf(const CurveArrays& xy) {
  upperlim_scan::Curve c;
  const auto x = View(xy.first), y = View(xy.second);
  c.x.assign(x.begin(), x.end());
  c.y.assign(y.begin(), y.end());
  return c;
}

// A new array holding v's values.
template <class T>
pybind11::array_t<T> ArrayOf(const std::vector<T>& v) {
  pybind11::array_t<T> a(static_cast<pybind11::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// The command line's JSON "comparison" object: per method its status, limit (None unless ok),
// background_excluded and, when not ok, message.
inline pybind11::dict ComparisonDict(const upperlim::Comparison& c) {
  pybind11::dict d;
  const std::pair<const char*, const upperlim::ComparisonLimit*> methods[] = {
      {"poisson", &c.poisson}, {"maximum_gap", &c.maximum_gap}, {"feldman_cousins", &c.feldman_cousins}};
  for (const auto& [name, l] : methods) {
    pybind11::dict e;
    const bool ok = l->status == upperlim::ComparisonStatus::ok;
    e["status"] = std::string(upperlim::comparison_status_name(l->status));
    e["limit"] = ok ? pybind11::object(pybind11::float_(l->limit)) : pybind11::object(pybind11::none());
    e["background_excluded"] = l->background_excluded;
    if (!l->message.empty()) e["message"] = l->message;
    d[name] = e;
  }
  return d;
}

}  // namespace upperlim_python
