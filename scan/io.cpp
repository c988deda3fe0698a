// Reading the scan's input files.
#include "scan/io.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/events.h"
#include "common/text.h"
#include "upperlim/engine.h"
#include "common/text.h"
#include "scan/table.h"

namespace upperlim_scan {
namespace {

// Turns the text of input files into vectors of numbers, stopping at the first fault with a
// message that names the source. ReadWholeFile fetches the bytes; each parser that takes text
// builds a TextTable and hands it to its partner that takes the table, so a caller already holding
// a table can start there. Outputs are filled row by row and count only when the function returns
// true.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // Only s is lowered, so the prefix must already be in lower case.
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& text, std::string& message) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) {
    message = "cannot open \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  // Lines are bounded as in the events reader of `upperlim`, so that an endless input without
  // line feeds (/dev/zero, a wrong device) is refused after 1 MiB instead of filling memory.
  char buf[65536];
  std::size_t got;
  // Kept across reads, so a line split between two chunks is still measured whole. The line feed
  // is not counted: exactly kMaxLineLength characters pass, one more is refused.
  std::size_t line_length = 0;  // of the line being read so far
  std::int64_t line = 1;
  text.clear();
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) {
    for (std::size_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        ++line;
        line_length = 0;
      } else if (++line_length > common::kMaxLineLength) {
        std::fclose(fp);
        message = path + ": line " + std::to_string(line) + ": line longer than " +
                  std::to_string(common::kMaxLineLength) + " characters";
        text.clear();
        return false;
      }
    }
    text.append(buf, got);
  }
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart and must
  // be asked before fclose ends the stream.
  const bool ok = std::ferror(fp) == 0;
  std::fclose(fp);
  if (!ok) {
    message = "cannot read \"" + path + "\"";
    return false;
  }
  return true;
}

bool ParseEvents(std::string_view source, std::string_view text, const std::string& energy_column,
                 std::vector<double>& energies, std::string& message) {
  TextTable t;
  if (!ReadTextTable(source, text, t, message)) return false;
  return ParseEventsTable(t, energy_column, energies, message);
}

// The column is the named one, else the first header starting with "energy" in any case, else the
// first: headers id, Energy_keV give column 1 (counted from 0), headers id, e give column 0.
// Energies keep the file's order and duplicates; nothing is sorted here.
bool ParseEventsTable(const TextTable& t, const std::string& energy_column,
                      std::vector<double>& energies, std::string& message) {
  int col = -1;
  if (!energy_column.empty()) {
    col = FindColumn(t, energy_column);
    if (col < 0) {
      message = t.source + ": no column named \"" + energy_column + "\" (--energy-column)";
      return false;
    }
  } else {
    for (std::size_t i = 0; i < t.header.size() && col < 0; ++i)
      if (StartsWithNoCase(t.header[i], "energy")) col = static_cast<int>(i);
    if (col < 0) col = 0;
  }
  energies.clear();
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    double e;
    if (!CellReal(t, r, static_cast<std::size_t>(col), e, message)) return false;
    if (e < 0.0) {
      message = CellWhere(t, r, static_cast<std::size_t>(col)) + "negative energy " + t.rows[r][col];
      return false;
    }
    energies.push_back(e);
  }
  return true;
}

bool ParseSpectra(std::string_view source, std::string_view text, std::vector<double>& masses,
                  std::vector<Curve>& spectra, std::string& message) {
  TextTable t;
  if (!ReadTextTable(source, text, t, message)) return false;
  return ParseSpectraTable(t, masses, spectra, message);
}

// On success masses[i] and spectra[i] belong together. The long form needs all three named
// columns; a table lacking one is read as wide, so a misspelt long header typically ends in the
// message that a header is not a mass.
bool ParseSpectraTable(const TextTable& t, std::vector<double>& masses,
                       std::vector<Curve>& spectra, std::string& message) {
  masses.clear();
  spectra.clear();
  const int cm = FindColumn(t, "mass"), ce = FindColumn(t, "energy"), cr = FindColumn(t, "rate");
  if (cm >= 0 && ce >= 0 && cr >= 0) {  // long form
    // Maps a mass to its place, so rows of different masses may alternate and places follow first
    // appearance: rows of mass 50, 10, 50 give masses {50, 10} and two points in spectra[0].
    std::map<double, std::size_t> index;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      double m, e, rate;
      if (!CellReal(t, r, static_cast<std::size_t>(cm), m, message) ||
          !CellReal(t, r, static_cast<std::size_t>(ce), e, message) ||
          !CellReal(t, r, static_cast<std::size_t>(cr), rate, message))
        return false;
      auto it = index.find(m);
      if (it == index.end()) {
        it = index.emplace(m, masses.size()).first;
        masses.push_back(m);
        spectra.emplace_back();
      }
      // Taken after emplace_back, since growing the vector could leave an earlier reference
      // dangling.
      Curve& c = spectra[it->second];
      // Compared only within the same mass, so energies may drop where another mass starts. An
      // equal energy is refused too, as it would make a cell of zero width.
      if (!c.x.empty() && !(e > c.x.back())) {
        message = t.source + ": line " + std::to_string(t.lines[r]) + ": energies of mass " +
                  t.rows[r][cm] + " not increasing (" + common::ShortestReal(c.x.back()) +
                  " then " + t.rows[r][ce] + ")";
        return false;
      }
      c.x.push_back(e);
      c.y.push_back(rate);
    }
    if (masses.empty()) {
      message = t.source + ": no spectrum rows";
      return false;
    }
    return true;
  }
  // Wide form.
  if (t.header.size() < 2) {
    message = t.source + ": the header names neither mass, energy and rate (long form) nor an "
              "energy column and mass columns (wide form)";
    return false;
  }
  // Column 0 holds the energies and its name is not checked; column c fills spectra[c - 1].
  for (std::size_t c = 1; c < t.header.size(); ++c) {
    double m;
    if (!common::ParseReal(t.header[c], m)) {
      message = t.source + ": line " + std::to_string(t.header_line) + ", column " +
                std::to_string(c + 1) + ": header \"" + t.header[c] +
                "\" is not a mass (wide form: an energy column, then one column per mass "
                "named by its mass; long form: columns mass, energy, rate)";
      return false;
    }
    masses.push_back(m);
    spectra.emplace_back();
  }
  double previous = 0.0;
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    double e;
    if (!CellReal(t, r, 0, e, message)) return false;
    if (r > 0 && !(e > previous)) {
      message = t.source + ": line " + std::to_string(t.lines[r]) +
                ": energies not increasing (" + t.rows[r - 1][0] + " then " + t.rows[r][0] + ")";
      return false;
    }
    previous = e;
    for (std::size_t c = 1; c < t.header.size(); ++c) {
      // An empty cell leaves this energy out of this mass's grid instead of counting as rate 0:
      // energies 1, 2, 3 with a gap at 2 give x = {1, 3}, and the interpolant runs straight
      // between them. The order was checked on the full energy column, so each thinned grid still
      // increases.
      if (t.rows[r][c].empty()) continue;
      double rate;
      if (!CellReal(t, r, c, rate, message)) return false;
      spectra[c - 1].x.push_back(e);
      spectra[c - 1].y.push_back(rate);
    }
  }
  return true;
}

bool ParseCurve(std::string_view source, std::string_view text, Curve& curve,
                std::string& message) {
  TextTable t;
  if (!ReadTextTable(source, text, t, message)) return false;
  return ParseCurveTable(t, curve, message);
}

// Columns are taken by position, whatever their names, and further ones are ignored. Energy order
// and value ranges are not tested here; they are the subject of CheckCurve.
bool ParseCurveTable(const TextTable& t, Curve& curve, std::string& message) {
  if (t.header.size() < 2) {
    message = t.source + ": two columns are needed (energy, value)";
    return false;
  }
  curve = Curve{};
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    double e, v;
    if (!CellReal(t, r, 0, e, message) || !CellReal(t, r, 1, v, message)) return false;
    curve.x.push_back(e);
    curve.y.push_back(v);
  }
  return true;
}

bool ParseFractions(std::string_view source, std::string_view text,
                    std::vector<FractionsMass>& masses, std::string& message) {
  TextTable t;
  if (!ReadTextTable(source, text, t, message)) return false;
  return ParseFractionsTable(t, masses, message);
}

// Rows of one mass need not be adjacent. On success fb is either empty or as long as fs for each
// mass, with fb[i] belonging to fs[i]. Both keep the file's order, unsorted, while ComputeLimit
// expects sorted fractions.
bool ParseFractionsTable(const TextTable& t, std::vector<FractionsMass>& masses,
                         std::string& message) {
  const int cm = FindColumn(t, "mass"), cs = FindColumn(t, "sigma0"), cu = FindColumn(t, "mu0"),
            cf = FindColumn(t, "fs"), cb = FindColumn(t, "fb");
  if (cm < 0 || cs < 0 || cu < 0 || cf < 0) {
    message = t.source + ": a fractions file needs the columns mass, sigma0, mu0 and fs "
              "(and optionally fb)";
    return false;
  }
  masses.clear();
  std::map<double, std::size_t> index;
  std::vector<bool> empty_row;  // per mass: given as one row without events
  std::vector<std::int64_t> first_line;
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    double m, s0, mu0;
    if (!CellReal(t, r, static_cast<std::size_t>(cm), m, message) ||
        !CellReal(t, r, static_cast<std::size_t>(cs), s0, message) ||
        !CellReal(t, r, static_cast<std::size_t>(cu), mu0, message))
      return false;
    auto it = index.find(m);
    // Must be taken before the iterator moves to the new entry, after which the mass would no
    // longer look new.
    const bool is_new = it == index.end();
    if (is_new) {
      it = index.emplace(m, masses.size()).first;
      FractionsMass fm;
      fm.mass = m;
      fm.sigma0 = s0;
      fm.mu0 = mu0;
      masses.push_back(fm);
      empty_row.push_back(false);
    }
    FractionsMass& fm = masses[it->second];
    const std::string where = t.source + ": line " + std::to_string(t.lines[r]) + ": ";
    // The comparison is exact: later rows must repeat values that parse to the same doubles.
    if (fm.sigma0 != s0 || fm.mu0 != mu0) {
      message = where + "mass " + t.rows[r][cm] + " has another sigma0 or mu0 than on its first row";
      return false;
    }
    const bool no_fs = t.rows[r][cf].empty();
    const bool no_fb = cb < 0 || t.rows[r][cb].empty();
    if (no_fs) {
      if (!no_fb) {
        message = where + "fb given without fs";
        return false;
      }
      // Not new means an earlier row of this mass, with events or without. The opposite order, an
      // event after an empty row, is caught further down.
      if (!is_new || empty_row[it->second]) {
        message = where + "an empty fs (a mass without events) must be the mass's only row";
        return false;
      }
      empty_row[it->second] = true;
      continue;
    }
    if (empty_row[it->second]) {
      message = where + "mass " + t.rows[r][cm] +
                " was given as a mass without events (empty fs) on an earlier row";
      return false;
    }
    double fs;
    if (!CellReal(t, r, static_cast<std::size_t>(cf), fs, message)) return false;
    fm.fs.push_back(fs);
    if (!no_fb) {
      double fb;
      if (!CellReal(t, r, static_cast<std::size_t>(cb), fb, message)) return false;
      // fs already holds this event, so fb must be exactly one shorter. A first row without fb and
      // a second with it give 0 + 1 against 2 and are refused; fb first and then none ends in the
      // branch below.
      if (fm.fb.size() + 1 != fm.fs.size()) {
        message = where + "fb given for some events of mass " + t.rows[r][cm] + " but not all";
        return false;
      }
      fm.fb.push_back(fb);
    } else if (!fm.fb.empty()) {
      message = where + "fb given for some events of mass " + t.rows[r][cm] + " but not all";
      return false;
    }
  }
  for (const FractionsMass& fm : masses)
    if (!fm.fb.empty() && fm.fb.size() != fm.fs.size()) {
      message = t.source + ": fb given for some events of mass " +
                common::ShortestReal(fm.mass) + " but not all";
      return false;
    }
  if (masses.empty()) {
    message = t.source + ": no rows";
    return false;
  }
  return true;
}

}  // namespace upperlim_scan
