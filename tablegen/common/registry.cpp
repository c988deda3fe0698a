// Subcommand registry and the manifest of shipped tables (see registry.h).
#include "registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "sha256.h"
#include "work.h"

namespace tablegen {
namespace {

// Function-local static: registrations run during static initialisation of other translation
// units, in an unspecified order, so the list must be constructed on first use.
std::vector<Subcommand>& registry() {
  static std::vector<Subcommand> list;
  return list;
}

// Manifest values are single tokens: blanks become underscores so a line splits on blanks.
std::string token(std::string s) {
  for (char& c : s)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
  return s;
}

}  // namespace

bool register_subcommand(Subcommand cmd) {
  registry().push_back(std::move(cmd));
  return true;
}

std::vector<Subcommand> subcommands() {
  std::vector<Subcommand> list = registry();
  std::stable_sort(list.begin(), list.end(),
                   [](const Subcommand& a, const Subcommand& b) { return a.order < b.order; });
  return list;
}

std::string sha256_file(const std::string& path) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return "";
  Sha256 h;
  char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) h.update(buf, got);
  const bool ok = std::ferror(fp) == 0;
  std::fclose(fp);
  return ok ? to_hex(h.digest()) : "";
}

void update_manifest(const std::string& out_dir, const std::string& file,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string manifest = out_dir + "/MANIFEST";
  // Several generator processes (one per family) may finish at the same time: serialise the
  // read-modify-write with an exclusive lock on the directory itself (no lock file left behind).
  const int lock = open(out_dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (lock >= 0) flock(lock, LOCK_EX);

  std::string commit;
  for (const auto& [k, v] : fields)
    if (k == "commit") commit = v;
  if (commit.empty()) commit = generator_commit();
  std::string line = token(file) + " sha256=" + sha256_file(out_dir + "/" + file) +
                     " commit=" + token(commit);
  for (const auto& [k, v] : fields) {
    if (k == "commit") continue;
    line += ' ';
    line += token(k);
    line += '=';
    line += token(v);
  }

  std::string old, text;
  bool replaced = false;
  if (read_file(manifest, old)) {
    std::size_t pos = 0;
    while (pos < old.size()) {
      std::size_t end = old.find('\n', pos);
      if (end == std::string::npos) end = old.size();
      const std::string cur = old.substr(pos, end - pos);
      pos = end + 1;
      const std::string first = cur.substr(0, cur.find(' '));
      if (first == file) {
        if (!replaced) text += line + "\n";
        replaced = true;
      } else if (!cur.empty()) {
        text += cur + "\n";
      }
    }
  }
  if (!replaced) text += line + "\n";
  if (!write_file_atomic(manifest, text))
    std::fprintf(stderr, "tablegen: cannot write %s\n", manifest.c_str());

  if (lock >= 0) {
    flock(lock, LOCK_UN);
    close(lock);
  }
}

}  // namespace tablegen
