// Tests of the generator's shared pieces: SHA-256, the manifest, column ranges, kept pieces.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/testing.h"
#include "tablegen/common/registry.h"
#include "common/sha256.h"
#include "tablegen/common/work.h"
#include "records/records.h"

namespace {

// (The digest itself is tested with the common library: common/common_test.cpp.)
// The file digest must agree with coreutils' sha256sum, an independent implementation.
TEST(Sha256, FileDigestAgreesWithSha256sum) {
  const common::testing::TempDir dir_tmp("tablegen_common_sum");
  const std::string dir = dir_tmp.path();
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7919 % 1013) + (i % 17 ? " " : "\n");
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/f.txt", text));
  const std::string cmd = "sha256sum '" + dir + "/f.txt' > '" + dir + "/sum.txt' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "sha256sum not available";
  std::string sum;
  ASSERT_TRUE(tablegen::read_file(dir + "/sum.txt", sum));
  EXPECT_EQ(tablegen::sha256_file(dir + "/f.txt"), sum.substr(0, 64));
  EXPECT_EQ(tablegen::sha256_file(dir + "/missing.txt"), "");
}

TEST(Manifest, ReplacesTheFilesLineAndKeepsTheOthers) {
  const common::testing::TempDir dir_tmp("tablegen_common_manifest");
  const std::string dir = dir_tmp.path();
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/A.txt", "alpha\n"));
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/B.txt", "beta\n"));
  tablegen::update_manifest(dir, "A.txt", {{"seed", "1"}});
  tablegen::update_manifest(dir, "B.txt", {{"seed", "2"}, {"note", "two words"}});
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/A.txt", "alpha, again\n"));
  tablegen::update_manifest(dir, "A.txt", {{"seed", "3"}});

  std::string m;
  ASSERT_TRUE(tablegen::read_file(dir + "/MANIFEST", m));
  // Two lines: A's replaced where it stood (new digest and fields), B's kept as it was.
  const auto nl = m.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first = m.substr(0, nl), second = m.substr(nl + 1, m.size() - nl - 2);
  EXPECT_EQ(m.back(), '\n');
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 2);
  EXPECT_EQ(first.rfind("A.txt sha256=" + common::sha256_hex("alpha, again\n") + " commit=", 0),
            0u)
      << m;
  EXPECT_NE(first.find(" seed=3"), std::string::npos) << m;
  EXPECT_EQ(first.find(" seed=1"), std::string::npos) << m;
  EXPECT_EQ(second.rfind("B.txt sha256=" + common::sha256_hex("beta\n") + " commit=", 0), 0u) << m;
  EXPECT_NE(second.find(" seed=2 note=two_words"), std::string::npos) << m;
}

TEST(Manifest, TakesACommitGivenByTheFamily) {
  const common::testing::TempDir dir_tmp("tablegen_common_commit");
  const std::string dir = dir_tmp.path();
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/C.txt", "gamma\n"));
  tablegen::update_manifest(dir, "C.txt", {{"seed", "5"}, {"commit", "0123abcd"}});
  std::string m;
  ASSERT_TRUE(tablegen::read_file(dir + "/MANIFEST", m));
  EXPECT_EQ(m, "C.txt sha256=" + common::sha256_hex("gamma\n") + " commit=0123abcd seed=5\n");
}

TEST(Manifest, RefreshesTheDigestOfAFileChangedInPlaceAndKeepsItsEntries) {
  const common::testing::TempDir dir_tmp("tablegen_common_refresh");
  const std::string dir = dir_tmp.path();
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/D.txt", "delta\n"));
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/E.txt", "epsilon\n"));
  tablegen::update_manifest(dir, "D.txt", {{"commit", "c1"}, {"seed", "9"}, {"trials", "100"}});
  tablegen::update_manifest(dir, "E.txt", {{"commit", "c2"}});
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/D.txt", "delta, summary filled\n"));
  EXPECT_TRUE(tablegen::refresh_manifest_digest(dir, "D.txt", {{"trials", "200"}, {"summary", "filled"}}));
  EXPECT_FALSE(tablegen::refresh_manifest_digest(dir, "F.txt", {}));
  std::string m;
  ASSERT_TRUE(tablegen::read_file(dir + "/MANIFEST", m));
  EXPECT_EQ(m, "D.txt sha256=" + common::sha256_hex("delta, summary filled\n") +
                   " commit=c1 seed=9 trials=200 summary=filled\nE.txt sha256=" +
                   common::sha256_hex("epsilon\n") + " commit=c2\n");
}

TEST(ColumnSpec, AcceptsRangesAndSingleColumnsAndRejectsTheRest) {
  struct Case {
    const char* range_text;
    bool ok;
    std::int64_t first, last;
  };
  const Case cases[] = {{"1-41", true, 1, 41}, {"7", true, 7, 7},   {"3-3", true, 3, 3},
                        {"5-2", false, 0, 0},  {"0-4", false, 0, 0}, {"-4", false, 0, 0},
                        {"4-", false, 0, 0},   {"a-b", false, 0, 0}, {"", false, 0, 0},
                        {"1-2-3", false, 0, 0}};
  for (const auto& c : cases) {
    std::int64_t first = 0, last = 0;
    EXPECT_EQ(tablegen::parse_column_range(c.range_text, first, last), c.ok) << c.range_text;
    if (c.ok) {
      EXPECT_EQ(first, c.first) << c.range_text;
      EXPECT_EQ(last, c.last) << c.range_text;
    }
  }
  tablegen::GenOptions o;
  EXPECT_TRUE(tablegen::column_range(o, 41).full);
  o.first_column = 30;
  o.last_column = 45;
  EXPECT_FALSE(tablegen::column_range(o, 41).ok);
  o.last_column = 41;
  const auto r = tablegen::column_range(o, 41);
  EXPECT_TRUE(r.ok && !r.full && r.first == 30 && r.last == 41);
}

TEST(PieceStore, KeepsPiecesPerRecipeAndRejectsDamagedOnes) {
  tablegen::GenOptions o;
  const common::testing::TempDir pieces_tmp("tablegen_common_pieces");
  o.work_dir = pieces_tmp.path();
  const tablegen::PieceStore a(o, "T.txt", "seed=1"), b(o, "T.txt", "seed=2");
  EXPECT_NE(a.dir(), b.dir());
  tablegen::Packer p;
  p.put(std::int64_t{42});
  const double xs[3] = {0.1, -2.5e-300, 1e300};
  p.put_array(xs, 3);
  ASSERT_TRUE(a.save("n001", p.bytes()));
  EXPECT_FALSE(b.has("n001"));

  std::string payload;
  ASSERT_TRUE(a.load("n001", payload));
  tablegen::Unpacker u(payload);
  std::int64_t k = 0;
  double ys[3] = {};
  ASSERT_TRUE(u.get(k));
  ASSERT_TRUE(u.get_array(ys, 3));
  EXPECT_TRUE(u.at_end());
  EXPECT_EQ(k, 42);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ys[i], xs[i]);
  double extra;
  EXPECT_FALSE(u.get(extra));

  // Flip one byte of the stored piece: the trailer no longer matches and the piece is not used.
  std::string raw;
  ASSERT_TRUE(tablegen::read_file(a.path("n001"), raw));
  raw[12] ^= 1;
  ASSERT_TRUE(tablegen::write_file_atomic(a.path("n001"), raw));
  EXPECT_FALSE(a.load("n001", payload));
}

// A piece is taken only as itself: the same bytes under another name, in another recipe's folder
// or in another file's store are foreign; a piece of modified sources is not taken by a run from
// committed ones (but the other way round is fine); an older piece format is damaged.
TEST(PieceStore, TakesAPieceOnlyUnderItsOwnFileRecipeAndName) {
  using State = tablegen::PieceStore::State;
  tablegen::GenOptions o;
  const common::testing::TempDir identity_tmp("tablegen_common_identity");
  o.work_dir = identity_tmp.path();
  o.commit = "abc";
  const tablegen::PieceStore a(o, "T.txt", "seed=1"), other_recipe(o, "T.txt", "seed=2"),
      other_file(o, "U.txt", "seed=1");
  ASSERT_TRUE(a.save("n001", "payload of n001"));
  std::string raw, payload;
  ASSERT_TRUE(tablegen::read_file(a.path("n001"), raw));
  struct Case {
    const tablegen::PieceStore* store;
    std::string name;
    State want;
  };
  const Case cases[] = {{&a, "n001", State::Ok},
                        {&a, "n002", State::Foreign},
                        {&other_recipe, "n001", State::Foreign},
                        {&other_file, "n001", State::Foreign},
                        {&a, "n003", State::Missing}};
  for (const auto& c : cases) {
    if (c.want != State::Missing && c.store->path(c.name) != a.path("n001")) {
      ASSERT_TRUE(tablegen::write_file_atomic(c.store->path(c.name), raw));
    }
    EXPECT_EQ(c.store->check(c.name, payload), c.want)
        << c.store->dir() << "/" << c.name << ": " << tablegen::piece_state_name(c.want);
  }
  ASSERT_TRUE(a.load("n001", payload));
  EXPECT_EQ(payload, "payload of n001");

  tablegen::GenOptions dirty = o;
  dirty.commit = "abc-dirty";
  const tablegen::PieceStore a_dirty(dirty, "T.txt", "seed=1");
  EXPECT_EQ(a_dirty.dir(), a.dir());
  EXPECT_EQ(a_dirty.check("n001", payload), State::Ok) << "a committed piece serves a modified run";
  ASSERT_TRUE(a_dirty.save("n004", "made from modified sources"));
  EXPECT_EQ(a_dirty.check("n004", payload), State::Ok);
  EXPECT_EQ(a.check("n004", payload), State::Modified);

  // The previous piece layout (magic, payload, trailer, no identity) is not taken.
  std::string old_layout = "TGPIECE2" + std::string("payload");
  old_layout += std::string(8, '\0');
  ASSERT_TRUE(tablegen::write_file_atomic(a.path("n005"), old_layout));
  EXPECT_EQ(a.check("n005", payload), State::Damaged);
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string this_host() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// The pid of a process that has ended (a child already reaped).
pid_t dead_pid() {
  const pid_t p = fork();
  if (p == 0) _exit(0);
  int st = 0;
  waitpid(p, &st, 0);
  return p;
}

// A writer killed between its write and its rename leaves path.tmp.HOST.PID.N behind: the next
// write of the same path removes those whose writer is gone (a process of this host that ended,
// or any file older than an hour), and leaves a live writer's and other paths' temporaries alone.
TEST(WriteFileAtomic, RemovesTemporariesOfWritersThatAreGone) {
  const common::testing::TempDir dir_tmp("tablegen_common_temps");
  const std::string dir = dir_tmp.path();
  const std::string host = this_host(), dead = std::to_string(dead_pid()),
                    live = std::to_string(getpid());
  const std::vector<std::string> gone = {"X.txt.tmp." + host + "." + dead + ".0",
                                         "X.txt.tmp.elsewhere.7.3"};  // made old below
  const std::vector<std::string> kept = {"X.txt.tmp." + host + "." + live + ".9",
                                         "X.txt.tmp.elsewhere.8.1",  // recent, another host
                                         "Y.txt.tmp." + host + "." + dead + ".0"};
  for (const auto& n : gone) ASSERT_TRUE(tablegen::write_file_atomic(dir + "/" + n, "half"));
  for (const auto& n : kept) ASSERT_TRUE(tablegen::write_file_atomic(dir + "/" + n, "half"));
  struct timeval old_times[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
  ASSERT_EQ(utimes((dir + "/" + gone[1]).c_str(), old_times), 0);

  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/X.txt", "whole"));
  std::vector<std::string> want = kept;
  want.push_back("X.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_dir(dir), want);

  // A piece store clears its whole folder of gone writers' temporaries when it opens.
  tablegen::GenOptions o;
  o.work_dir = dir + "/w";
  o.commit = "abc";
  const std::string store_dir = tablegen::PieceStore(o, "T.txt", "r").dir();
  const std::string stale = store_dir + "/n001.tmp." + host + "." + dead + ".4";
  ASSERT_TRUE(tablegen::write_file_atomic(stale, "half"));
  const tablegen::PieceStore again(o, "T.txt", "r");
  EXPECT_FALSE(tablegen::file_exists(stale));
  EXPECT_TRUE(tablegen::file_exists(store_dir + "/recipe.txt"));
}

// Descriptors 0-2 closed at start (tablegen's main calls the records library's helper first):
// without it the next open takes descriptor 0, 1 or 2, so messages would go into that file;
// with it, files get descriptors above 2.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
  const pid_t p = fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    close(0);
    close(1);
    close(2);
    const int before = open("/dev/null", O_RDONLY);  // what a file would get today
    if (before != 0) _exit(10);
    close(before);
    if (records::open_standard_descriptors() != 7u) _exit(11);
    for (int fd = 0; fd <= 2; ++fd)
      if (fcntl(fd, F_GETFD) == -1) _exit(12 + fd);
    const int next = open("/dev/null", O_RDONLY);
    _exit(next > 2 ? 0 : 20);
  }
  int st = 0;
  ASSERT_EQ(waitpid(p, &st, 0), p);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// The work folder stands beside the output folder unless one is given.
TEST(WorkDir, StandsBesideTheOutputFolderUnlessGiven) {
  struct Case {
    std::string out, work, want;
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const Case cases[] = {{"data/tables", "", "data/tables-work"},
                        {"/tmp/t/", "", "/tmp/t-work"},
                        {"/tmp/t", "/scratch/w", "/scratch/w"},
                        {".", "", std::string(cwd) + "-work"},
                        {"/", "", "/tablegen-work"}};
  for (const auto& c : cases) {
    tablegen::GenOptions o;
    o.out_dir = c.out;
    o.work_dir = c.work;
    EXPECT_EQ(tablegen::work_dir_of(o), c.want) << "--out " << c.out << " --work " << c.work;
  }
}

// The commit is marked modified exactly when tracked files under the generator's paths differ
// from it (checked on a small repository of its own through TABLEGEN_SOURCE_ROOT).
TEST(GeneratorCommit, IsMarkedDirtyOnlyForModifiedTrackedSources) {
  const common::testing::TempDir repo_tmp("tablegen_common_repo");
  const std::string repo = repo_tmp.path();
  const std::string git = "git -C '" + repo + "' ";
  if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git not available";
  ASSERT_TRUE(tablegen::make_dirs(repo + "/tablegen") && tablegen::make_dirs(repo + "/docs"));
  ASSERT_TRUE(tablegen::write_file_atomic(repo + "/tablegen/a.cpp", "int a;\n"));
  ASSERT_TRUE(tablegen::write_file_atomic(repo + "/docs/d.md", "d\n"));
  ASSERT_EQ(std::system((git + "init -q && " + git + "add . && " + git +
                         "-c user.name=t -c user.email=t@t commit -qm one").c_str()),
            0);
  setenv("TABLEGEN_SOURCE_ROOT", repo.c_str(), 1);
  const std::string clean = tablegen::generator_commit();
  EXPECT_EQ(clean.size(), 12u) << clean;
  EXPECT_FALSE(tablegen::is_modified_tree(clean));
  ASSERT_TRUE(tablegen::write_file_atomic(repo + "/docs/d.md", "changed\n"));
  EXPECT_EQ(tablegen::generator_commit(), clean) << "a change outside the generator's paths";
  ASSERT_TRUE(tablegen::write_file_atomic(repo + "/tablegen/b.cpp", "untracked\n"));
  EXPECT_EQ(tablegen::generator_commit(), clean) << "an untracked file";
  ASSERT_TRUE(tablegen::write_file_atomic(repo + "/tablegen/a.cpp", "int b;\n"));
  EXPECT_EQ(tablegen::generator_commit(), clean + "-dirty");
  EXPECT_TRUE(tablegen::is_modified_tree(clean + "-dirty"));
  unsetenv("TABLEGEN_SOURCE_ROOT");
}

TEST(Manifest, MarksAFileBuiltFromModifiedSources) {
  const common::testing::TempDir dir_tmp("tablegen_common_dirty");
  const std::string dir = dir_tmp.path();
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/A.txt", "a\n"));
  tablegen::update_manifest(dir, "A.txt", {{"commit", "0123abcd-dirty"}, {"seed", "1"}});
  std::string m;
  ASSERT_TRUE(tablegen::read_file(dir + "/MANIFEST", m));
  EXPECT_EQ(m, "A.txt sha256=" + tablegen::sha256_file(dir + "/A.txt") +
                   " commit=0123abcd-dirty tree=modified seed=1\n");
}

}  // namespace
