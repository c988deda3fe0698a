// Tests of the generator's shared pieces: SHA-256, the manifest, column ranges, kept pieces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/registry.h"
#include "common/sha256.h"
#include "common/work.h"

namespace {

// Gives each test an empty directory of its own. The process id keeps test programs running at the
// same time apart; ids are reused, though, so the old tree goes first, as a leftover MANIFEST or
// kept piece would be read by the code under test.
std::string fresh_dir(const std::string& name) {
  std::string dir = ::testing::TempDir() + "tablegen_common_" + name + "_" + std::to_string(getpid());
  std::system(("rm -rf '" + dir + "'").c_str());
  EXPECT_TRUE(tablegen::make_dirs(dir));
  return dir;
}

// Digests published with FIPS 180-2 (appendix B) and its one-million-'a' example.
TEST(Sha256, MatchesThePublishedTestVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // The lengths are chosen for the padding. The 56-byte message needs 1 marker byte and 8 length
  // bytes more, 65 in all, so it spills into a second 64-byte block. One million bytes are exactly
  // 15625 blocks, so the padding fills a block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tablegen::sha256_hex(c.message), c.digest) << "message length " << c.message.size();
}

// Feeding the bytes in pieces of every size across the 64-byte block boundary must not change
// the digest: this is where the buffering can go wrong.
TEST(Sha256, GivesTheSameDigestWhateverTheChunking) {
  std::string msg;
  // The factor 37 is odd, so the byte values repeat only after 256 steps and a block that is
  // dropped or swapped changes the digest.
  for (int i = 0; i < 300; ++i) msg += static_cast<char>((i * 37 + 11) & 0xff);
  const std::string whole = tablegen::sha256_hex(msg);
  // Sizes 1 to 130 pass below, at and above one block (63, 64, 65) and two blocks (127, 128, 129).
  // The 300 bytes end in a partial block of 44.
  for (std::size_t chunk = 1; chunk <= 130; ++chunk) {
    // A hasher gives its digest once, so each chunk size needs a new one.
    tablegen::Sha256 h;
    for (std::size_t p = 0; p < msg.size(); p += chunk)
      h.update(msg.data() + p, std::min(chunk, msg.size() - p));
    EXPECT_EQ(tablegen::to_hex(h.digest()), whole) << "chunk " << chunk;
  }
}

// The file digest must agree with coreutils' sha256sum, an independent implementation.
TEST(Sha256, FileDigestAgreesWithSha256sum) {
  const std::string dir = fresh_dir("sum");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7919 % 1013) + (i % 17 ? " " : "\n");
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/f.txt", text));
  const std::string cmd = "sha256sum '" + dir + "/f.txt' > '" + dir + "/sum.txt' 2>/dev/null";
  // A machine without the tool skips the test instead of failing it.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "sha256sum not available";
  std::string sum;
  ASSERT_TRUE(tablegen::read_file(dir + "/sum.txt", sum));
  // The tool prints the 64 hex digits first and the file name after them.
  EXPECT_EQ(tablegen::sha256_file(dir + "/f.txt"), sum.substr(0, 64));
  EXPECT_EQ(tablegen::sha256_file(dir + "/missing.txt"), "");
}

TEST(Manifest, ReplacesTheFilesLineAndKeepsTheOthers) {
  const std::string dir = fresh_dir("manifest");
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/A.txt", "alpha\n"));
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/B.txt", "beta\n"));
  tablegen::update_manifest(dir, "A.txt", {{"seed", "1"}});
  tablegen::update_manifest(dir, "B.txt", {{"seed", "2"}, {"note", "two words"}});
  // The file must change before the second update, because the digest is taken from the bytes on
  // disk at the time of the call.
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/A.txt", "alpha, again\n"));
  tablegen::update_manifest(dir, "A.txt", {{"seed", "3"}});

  std::string m;
  ASSERT_TRUE(tablegen::read_file(dir + "/MANIFEST", m));
  // Two lines: A's replaced where it stood (new digest and fields), B's kept as it was.
  const auto nl = m.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The second line starts at nl + 1, and the count leaves out the newline that ends the file.
  const std::string first = m.substr(0, nl), second = m.substr(nl + 1, m.size() - nl - 2);
  EXPECT_EQ(m.back(), '\n');
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 2);
  // The comparison stops after "commit=" because the value there depends on the checkout the test
  // runs in.
  EXPECT_EQ(first.rfind("A.txt sha256=" + tablegen::sha256_hex("alpha, again\n") + " commit=", 0),
            0u)
      << m;
  EXPECT_NE(first.find(" seed=3"), std::string::npos) << m;
  EXPECT_EQ(first.find(" seed=1"), std::string::npos) << m;
  EXPECT_EQ(second.rfind("B.txt sha256=" + tablegen::sha256_hex("beta\n") + " commit=", 0), 0u) << m;
  // The blank in "two words" must have become an underscore, since a manifest line is split on
  // blanks.
  EXPECT_NE(second.find(" seed=2 note=two_words"), std::string::npos) << m;
}

TEST(Manifest, TakesACommitGivenByTheFamily) {
  const std::string dir = fresh_dir("commit");
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/C.txt", "gamma\n"));
  tablegen::update_manifest(dir, "C.txt", {{"seed", "5"}, {"commit", "0123abcd"}});
  std::string m;
  ASSERT_TRUE(tablegen::read_file(dir + "/MANIFEST", m));
  // With the commit given, the whole line is predictable: the commit moves in front of seed
  // although it was passed after it, and it is not repeated among the other fields.
  EXPECT_EQ(m, "C.txt sha256=" + tablegen::sha256_hex("gamma\n") + " commit=0123abcd seed=5\n");
}

TEST(Manifest, RefreshesTheDigestOfAFileChangedInPlaceAndKeepsItsEntries) {
  const std::string dir = fresh_dir("refresh");
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/D.txt", "delta\n"));
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/E.txt", "epsilon\n"));
  tablegen::update_manifest(dir, "D.txt", {{"commit", "c1"}, {"seed", "9"}, {"trials", "100"}});
  tablegen::update_manifest(dir, "E.txt", {{"commit", "c2"}});
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/D.txt", "delta, summary filled\n"));
  EXPECT_TRUE(tablegen::refresh_manifest_digest(dir, "D.txt", {{"trials", "200"}, {"summary", "filled"}}));
  // F.txt has no line, so the call must return false and leave the manifest as it is, which the
  // full comparison below confirms.
  EXPECT_FALSE(tablegen::refresh_manifest_digest(dir, "F.txt", {}));
  std::string m;
  ASSERT_TRUE(tablegen::read_file(dir + "/MANIFEST", m));
  // An existing key keeps its position (trials goes from 100 to 200 in place), while the new key
  // summary goes to the end of the line.
  EXPECT_EQ(m, "D.txt sha256=" + tablegen::sha256_hex("delta, summary filled\n") +
                   " commit=c1 seed=9 trials=200 summary=filled\nE.txt sha256=" +
                   tablegen::sha256_hex("epsilon\n") + " commit=c2\n");
}

TEST(ColumnSpec, AcceptsRangesAndSingleColumnsAndRejectsTheRest) {
  struct Case {
    const char* range_text;
    bool ok;
    std::int64_t first, last;
  };
  // Text is split at the first dash: "-4" has an empty first half, and "1-2-3" leaves "2-3", which
  // is not a whole number. "0-4" fails because columns count from 1.
  const Case cases[] = {{"1-41", true, 1, 41}, {"7", true, 7, 7},   {"3-3", true, 3, 3},
                        {"5-2", false, 0, 0},  {"0-4", false, 0, 0}, {"-4", false, 0, 0},
                        {"4-", false, 0, 0},   {"a-b", false, 0, 0}, {"", false, 0, 0},
                        {"1-2-3", false, 0, 0}};
  for (const auto& c : cases) {
    std::int64_t first = 0, last = 0;
    EXPECT_EQ(tablegen::parse_column_range(c.range_text, first, last), c.ok) << c.range_text;
    // Bounds are compared only for accepted text, since a rejected one such as "5-2" may already
    // have overwritten them.
    if (c.ok) {
      EXPECT_EQ(first, c.first) << c.range_text;
      EXPECT_EQ(last, c.last) << c.range_text;
    }
  }
  tablegen::GenOptions o;
  EXPECT_TRUE(tablegen::column_range(o, 41).full);
  // Column 45 of 41 makes the range invalid; it is not cut down to 41.
  o.first_column = 30;
  o.last_column = 45;
  EXPECT_FALSE(tablegen::column_range(o, 41).ok);
  o.last_column = 41;
  const auto r = tablegen::column_range(o, 41);
  EXPECT_TRUE(r.ok && !r.full && r.first == 30 && r.last == 41);
}

TEST(PieceStore, KeepsPiecesPerRecipeAndRejectsDamagedOnes) {
  tablegen::GenOptions o;
  o.work_dir = fresh_dir("pieces");
  const tablegen::PieceStore a(o, "T.txt", "seed=1"), b(o, "T.txt", "seed=2");
  EXPECT_NE(a.dir(), b.dir());
  tablegen::Packer p;
  p.put(std::int64_t{42});
  // These values would show a loss of precision or range, so the copies are compared with exact
  // equality below.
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
  // A read past the last stored value must fail, not return leftover bytes.
  double extra;
  EXPECT_FALSE(u.get(extra));

  // Flip one byte of the stored piece: the trailer no longer matches and the piece is not used.
  std::string raw;
  ASSERT_TRUE(tablegen::read_file(a.path("n001"), raw));
  // Bytes 0 to 7 are the magic and 8 to 11 the identity length, so byte 12 is the first character
  // of the identity. The hash covers it, and the damage is found before the identity is compared.
  raw[12] ^= 1;
  ASSERT_TRUE(tablegen::write_file_atomic(a.path("n001"), raw));
  EXPECT_FALSE(a.load("n001", payload));
}

TEST(ParallelFor, RunsEveryItemExactlyOnce) {
  // Each item increments its own element, so no lock is needed. A skipped item would leave 0 and a
  // repeated one 2, and either lowers the count of ones.
  std::vector<int> hits(1000, 0);
  tablegen::parallel_for(1000, 4, [&](std::int64_t k) { hits[k] += 1; });
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 1000);
}

}  // namespace
