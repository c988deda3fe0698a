// Shared pieces of the fuzz targets (see harness.h).
#include "fuzz/harness.h"

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "records/records.h"

namespace fuzz {
namespace {

// Turns record-layer stops into exceptions, keeps a private working folder, and gives the targets
// file access and C library reference conversions. The hook must be installed before code that may
// stop, and the folder entered before files are written by relative name.
void throw_stop(int status, std::string_view where, std::string_view cause) {
  throw RunStopped{status, std::string(where), std::string(cause)};
}

std::string g_work_dir;

void remove_work_dir() {
  if (g_work_dir.empty()) return;
  std::error_code ec;
  // Steps out of the folder before deleting it; the error_code overloads keep a failure from
  // throwing inside an exit handler.
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(g_work_dir, ec);
}

}  // namespace

void install_stop_hook() { records::set_stop_hook(throw_stop); }

const std::string& enter_work_dir() {
  if (!g_work_dir.empty()) return g_work_dir;
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/upperlim-fuzz-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) fail("cannot create a working folder under " + tmpl);
  g_work_dir = tmpl;
  std::filesystem::current_path(g_work_dir);
  // Registered after g_work_dir is constructed, so the handler runs before that string is
  // destroyed; abort() in fail skips it, leaving the folder behind.
  std::atexit(remove_work_dir);
  return g_work_dir;
}

void write_file(const std::string& name, std::string_view bytes) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) fail("cannot write " + name);
  // Empty input skips fwrite, but fopen has already truncated the file.
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail("short write of " + name);
  std::fclose(f);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

int reference_double(const std::string& canonical, bool nonzero_digits, double& out) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(canonical.c_str(), &end);
  if (end != canonical.c_str() + canonical.size()) fail("reference conversion rejects " + canonical);
  // With nonzero digits, 1e-400 becomes 0 and returns 2, while 0e5 is a true zero and returns 0.
  if (std::isinf(v) || (nonzero_digits && v == 0.0)) return 2;
  out = v;
  return 0;
}

int reference_float(const std::string& canonical, bool nonzero_digits, float& out) {
  errno = 0;
  char* end = nullptr;
  // strtof rounds once, straight to float; 1e39 overflows here though it fits a double.
  const float v = std::strtof(canonical.c_str(), &end);
  if (end != canonical.c_str() + canonical.size()) fail("reference conversion rejects " + canonical);
  if (std::isinf(v) || (nonzero_digits && v == 0.0f)) return 2;
  out = v;
  return 0;
}

}  // namespace fuzz
