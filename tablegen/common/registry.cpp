// Subcommand registry and the manifest of shipped tables (see registry.h).
#include "tablegen/common/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "common/sha256.h"
#include "tablegen/common/work.h"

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
  common::Sha256 h;
  char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) h.update(buf, got);
  const bool ok = std::ferror(fp) == 0;
  std::fclose(fp);
  std::string hex;
  return ok && h.finish(hex) ? hex : "";
}

namespace {

// Read-modify-write of out_dir/MANIFEST under a lock. edit gets the file's current line ("" when
// there is none) and returns its new line ("" to leave the manifest unchanged). Several generator
// processes (one per family) may finish at the same time, so the whole edit holds an exclusive
// lock on the directory itself (no lock file is left behind).
bool edit_manifest(const std::string& out_dir, const std::string& file,
                   const std::function<std::string(const std::string&)>& edit) {
  const std::string manifest = out_dir + "/MANIFEST";
  const int lock = open(out_dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (lock >= 0) flock(lock, LOCK_EX);

  std::string old;
  std::vector<std::string> lines;
  std::size_t mine = std::string::npos;
  if (read_file(manifest, old)) {
    std::size_t pos = 0;
    while (pos < old.size()) {
      std::size_t end = old.find('\n', pos);
      if (end == std::string::npos) end = old.size();
      std::string cur = old.substr(pos, end - pos);
      pos = end + 1;
      if (cur.empty()) continue;
      if (cur.substr(0, cur.find(' ')) == file) {
        if (mine != std::string::npos) continue;  // a duplicate line: drop it
        mine = lines.size();
      }
      lines.push_back(std::move(cur));
    }
  }
  const std::string line = edit(mine == std::string::npos ? std::string() : lines[mine]);
  bool ok = !line.empty();
  if (ok) {
    if (mine == std::string::npos)
      lines.push_back(line);
    else
      lines[mine] = line;
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    ok = write_file_atomic(manifest, text);
    if (!ok) std::fprintf(stderr, "tablegen: cannot write %s\n", manifest.c_str());
  }
  if (lock >= 0) {
    flock(lock, LOCK_UN);
    close(lock);
  }
  return ok;
}

}  // namespace

void update_manifest(const std::string& out_dir, const std::string& file,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
  edit_manifest(out_dir, file, [&](const std::string&) {
    std::string commit;
    for (const auto& [k, v] : fields)
      if (k == "commit") commit = v;
    if (commit.empty()) commit = generator_commit();
    std::string line = token(file);
    line += " sha256=";
    line += sha256_file(out_dir + "/" + file);
    line += " commit=";
    line += token(commit);
    // A file built from modified sources cannot be traced to its commit: the line says so.
    if (is_modified_tree(commit)) line += " tree=modified";
    for (const auto& [k, v] : fields) {
      if (k == "commit") continue;
      line += ' ';
      line += token(k);
      line += '=';
      line += token(v);
    }
    return line;
  });
}

bool refresh_manifest_digest(const std::string& out_dir, const std::string& file,
                             const std::vector<std::pair<std::string, std::string>>& fields) {
  return edit_manifest(out_dir, file, [&](const std::string& old) -> std::string {
    if (old.empty()) return "";
    std::vector<std::pair<std::string, std::string>> kv;
    std::size_t pos = old.find(' ');
    while (pos != std::string::npos) {
      const std::size_t start = pos + 1;
      pos = old.find(' ', start);
      const std::string word = old.substr(start, pos == std::string::npos ? pos : pos - start);
      if (word.empty()) continue;
      const std::size_t eq = word.find('=');
      kv.emplace_back(word.substr(0, eq), eq == std::string::npos ? "" : word.substr(eq + 1));
    }
    auto set = [&](const std::string& k, const std::string& v) {
      for (auto& e : kv)
        if (e.first == k) {
          e.second = v;
          return;
        }
      kv.emplace_back(k, v);
    };
    set("sha256", sha256_file(out_dir + "/" + file));
    for (const auto& [k, v] : fields) set(token(k), token(v));
    std::string line = token(file);
    for (const auto& [k, v] : kv) {
      line += ' ';
      line += k;
      line += '=';
      line += v;
    }
    return line;
  });
}

}  // namespace tablegen
