// Command-line parsing of the tool's programs, with CLI11.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace upperlim_tool {

// --cl and --fmin-index as every program of the tool declares them; their texts are checked by
// CheckOptions (tools/input.h) once the command line is read.
struct LevelOptions {
  CLI::Option* cl;
  CLI::Option* fmin_index;
};
inline LevelOptions AddLevelOptions(CLI::App& app, std::string& cl_text, std::string& fmin_text) {
  CLI::Option* cl = app.add_option("--cl", cl_text, "confidence level, 0.8 to 0.995 (default 0.9)")
                        ->type_name("X");
  CLI::Option* fmin_index =
      app.add_option("--fmin-index", fmin_text,
                     "minimum interval fraction 1..7: 0, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5 (default 1)")
          ->type_name("K");
  return {cl, fmin_index};
}

// Parses argv into app. Returns nothing when the run goes on; otherwise the exit status to
// return: CLI11's own after --help (and after any parse error CLI11 gives status 0, which it
// prints itself), fail(message)'s after a bad command line.
template <class Fail>
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv, Fail fail) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return fail(std::string(e.what()));
  }
  return std::nullopt;
}

}  // namespace upperlim_tool
