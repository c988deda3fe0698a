// Command-line parsing of the tool's programs, with CLI11.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace upperlim_tool {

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
