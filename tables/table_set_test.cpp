// Provenance of a loaded table set: the size and SHA-256 it records for each file are those of
// the whole file as it lies on disk (coreutils' sha256sum is the outside reference), also where
// the loader stops reading before the end of the file.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tables/table_set.h"
#include "tables/test_support.h"
#include "tables/testing.h"

namespace {

namespace fs = std::filesystem;
namespace tt = tables::testing;

using tables::testing::sha256sum;

TEST(TableSetProvenance, EveryByteOfEachFileIsHashedAlsoThoseTheLoaderDoesNotNeed) {
  tt::ScopedTableDir dir;
  tt::write_all_simple_tables(dir.path());
  // The level tables are read up to their last mean and the large-mean table up to its last
  // column: what follows is never parsed. Long enough to span several of the reader's chunks.
  std::string tail;
  for (int i = 0; i < 20000; ++i) tail += "not part of the table, line " + std::to_string(i) + "\n";
  for (const char* name : {"CLtable.txt", "ymintable.txt"}) {
    const std::string path = dir.path() + "/" + name;
    tt::write_text_file(dir.path(), name, tables::testing::read_file(path) + tail);
  }
  // Hashed on a second thread while the files are parsed, and, on one CPU, as they are read.
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  for (const bool one_cpu : {false, true}) {
    SCOPED_TRACE(one_cpu ? "one CPU" : "as the test runs");
    if (one_cpu) {
      ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    }
    const auto load = tables::TableSet::load(dir.path());
    if (one_cpu) {
      ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    }
    ASSERT_TRUE(load) << load.error->message();
    ASSERT_EQ(load.tables->files().size(), 7u);
    for (const auto& f : load.tables->files()) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(f.path, dir.path() + "/" + f.name);
      EXPECT_EQ(f.bytes, fs::file_size(f.path));
      EXPECT_EQ(f.sha256, sha256sum(f.path));
    }
  }
  // An empty file hashes as no bytes (the large-mean header is then missing: the load fails,
  // and file_sha256 gives the well-known digest of nothing).
  tt::write_text_file(dir.path(), "ymintable.txt", "");
  EXPECT_FALSE(tables::TableSet::load(dir.path()));
  std::string hex;
  std::uint64_t bytes = 7;
  ASSERT_TRUE(tables::file_sha256(dir.path() + "/ymintable.txt", hex, bytes));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(hex, sha256sum(dir.path() + "/ymintable.txt"));
}

// Memos of values read from a set are keyed by its address and reloads(): a set made after
// another was destroyed (often at the same address) names other contents, and so does each set
// alive at once.
TEST(TableSetContents, ASetMadeAfterAnotherWasDestroyedHasAnotherReloadsValue) {
  tt::ScopedTableDir dir;
  tt::write_all_simple_tables(dir.path());
  auto a = tables::TableSet::load(dir.path());
  ASSERT_TRUE(a) << a.error->message();
  const std::uint64_t first = a.tables->reloads();
  a.tables.reset();
  auto b = tables::TableSet::load(dir.path());
  ASSERT_TRUE(b) << b.error->message();
  auto c = tables::TableSet::load(dir.path());
  ASSERT_TRUE(c) << c.error->message();
  EXPECT_NE(b.tables->reloads(), first);
  EXPECT_NE(c.tables->reloads(), b.tables->reloads());
  EXPECT_NE(c.tables->reloads(), first);
}

}  // namespace
