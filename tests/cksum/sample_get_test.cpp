// Tests of NIMBCksumSampleGet: the sampling table, the window rule and the writer/verifier
// round trip.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "lib/core/cksum/cksum.h"
#include "lib/core/error/error.h"
#include "sim/sandbox.h"
#include "tests/cksum/cksum_test_util.h"

namespace {

using cksum_test::ScratchDir;

// Outcome of one call: rc, plus the three values the function writes. key is both input and
// output.
struct Sample {
  int rc;
  std::int64_t key, sum, size;
};

Sample SampleOf(const std::string& path, std::int64_t key) {
  // sum and size start at -7, so a call that never writes them cannot pass as zero. key carries
  // the requested key in.
  Sample s{0, key, -7, -7};
  s.rc = NIMBCksumSampleGet(path.c_str(), &s.key, &s.sum, &s.size);
  return s;
}

// Independent reference sum over [start, start + count). Bytes are taken as unsigned, and the
// caller keeps the range inside text.
std::int64_t ByteSum(const std::string& text, std::int64_t start, std::int64_t count) {
  std::int64_t sum = 0;
  for (std::int64_t i = start; i < start + count; ++i) sum += static_cast<unsigned char>(text[i]);
  return sum;
}

TEST(CksumSampleGet, WindowOfGivenKey) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  // Bytes '0'..'9' = 48..57; "\xff\x80" checks that bytes are summed unsigned.
  ASSERT_TRUE(cksum_test::WriteFile(dir / "ten", "0123456789"));
  ASSERT_TRUE(cksum_test::WriteFile(dir / "five", "ABCDE"));
  ASSERT_TRUE(cksum_test::WriteFile(dir / "three", "abc"));
  ASSERT_TRUE(cksum_test::WriteFile(dir / "high", "\xff\x80"));
  struct Case {
    const char* name;
    std::int64_t key_in;
    std::int64_t start;  // window start = key out
    std::int64_t sum;
    std::int64_t size;
  };
  // The key minus the size gives an offset, and the window is four bytes. If offset + 4 fits, the
  // window starts at the offset. Otherwise it starts at offset - 4 when the offset is above 3, and
  // at size - 4 when it is not. For "ten" with key 17, the offset is 7; 11 passes 10, so the
  // window starts at 3. For "five" with key 7, the offset is 2, so the start is 5 - 4 = 1. A file
  // under four bytes is summed whole from 0.
  const Case cases[] = {
      {"ten", 10, 0, 48 + 49 + 50 + 51, 10},   // offset 0
      {"ten", 16, 6, 54 + 55 + 56 + 57, 10},   // offset 6: window ends at the end
      {"ten", 17, 3, 51 + 52 + 53 + 54, 10},   // offset 7: window would pass the end, start 3
      {"ten", 19, 5, 53 + 54 + 55 + 56, 10},   // offset 9 (last byte)
      {"five", 7, 1, 66 + 67 + 68 + 69, 5},    // offset 2, not above 3: the last four bytes
      {"five", 9, 0, 65 + 66 + 67 + 68, 5},    // offset 4, above 3: start 0
      {"three", 3, 0, 97 + 98 + 99, 3},        // smaller than a window: the whole file
      {"three", 5, 0, 97 + 98 + 99, 3},
      {"high", 3, 0, 255 + 128, 2},
  };
  for (const Case& c : cases) {
    const Sample s = SampleOf(dir / c.name, c.key_in);
    EXPECT_EQ(s.rc, 0) << c.name << " " << c.key_in;
    EXPECT_EQ(s.key, c.start) << c.name << " " << c.key_in;
    EXPECT_EQ(s.sum, c.sum) << c.name << " " << c.key_in;
    EXPECT_EQ(s.size, c.size) << c.name << " " << c.key_in;
  }
}

TEST(CksumSampleGet, KeyErrors) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  ASSERT_TRUE(cksum_test::WriteFile(dir / "ten", "0123456789"));
  ASSERT_EQ(symlink("0123456789", (dir / "link").c_str()), 0);
  // Keys below the size, including 0, are refused. The link's text "0123456789" also gives it size
  // 10, so the same rule refuses key 9 for the link.
  EXPECT_EQ(SampleOf(dir / "ten", 9).rc, NIMB_CKSUM_ERR_KEY);  // key below the size
  EXPECT_EQ(SampleOf(dir / "ten", 0).rc, NIMB_CKSUM_ERR_KEY);
  EXPECT_EQ(SampleOf(dir / "link", 9).rc, NIMB_CKSUM_ERR_KEY);
  // A window far beyond the end cannot be read in full.
  EXPECT_EQ(SampleOf(dir / "ten", 40).rc, NIMB_CKSUM_ERR_SHORT_READ);
  EXPECT_EQ(SampleOf(dir / "missing", 10).rc, NLIBC_ERR_STAT);

  std::int64_t key = 10, sum = 0, size = 0;
  const std::string path = dir / "ten";
  // Each null argument on its own gives NLIBC_ERR_BAD_PARAM.
  EXPECT_EQ(NIMBCksumSampleGet(nullptr, &key, &sum, &size), NLIBC_ERR_BAD_PARAM);
  EXPECT_EQ(NIMBCksumSampleGet(path.c_str(), nullptr, &sum, &size), NLIBC_ERR_BAD_PARAM);
  EXPECT_EQ(NIMBCksumSampleGet(path.c_str(), &key, nullptr, &size), NLIBC_ERR_BAD_PARAM);
  EXPECT_EQ(NIMBCksumSampleGet(path.c_str(), &key, &sum, nullptr), NLIBC_ERR_BAD_PARAM);
}

// What a writer stores (size + window start of a random window) must give the verifier the
// same window and sum, for every size and every possible offset.
TEST(CksumSampleGet, WriterKeyGivesTheSameWindowBack) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  const std::string content = "\x01\x7f\x80\xfe\x10\x20\x30\x40\x50\x60\x70";
  for (std::int64_t size = 1; size <= static_cast<std::int64_t>(content.size()); ++size) {
    const std::string path = dir / ("f" + std::to_string(size));
    const std::string text = content.substr(0, static_cast<size_t>(size));
    ASSERT_TRUE(cksum_test::WriteFile(path, text));
    // A window is four bytes, or the whole file when the file is smaller. Every returned start
    // must leave room for it.
    const std::int64_t width = std::min<std::int64_t>(size, 4);
    for (std::int64_t offset = 0; offset < size; ++offset) {
      // size + offset is what a writer stores. The start the function returns must then, fed back
      // as size + start, give the same window and sum. Without that, a verifier would sample
      // different bytes from the writer.
      const Sample first = SampleOf(path, size + offset);
      ASSERT_EQ(first.rc, 0) << size << "/" << offset;
      EXPECT_GE(first.key, 0);
      EXPECT_LE(first.key + width, size) << size << "/" << offset;
      EXPECT_EQ(first.sum, ByteSum(text, first.key, width)) << size << "/" << offset;
      const Sample again = SampleOf(path, size + first.key);
      EXPECT_EQ(again.rc, 0);
      EXPECT_EQ(again.key, first.key) << size << "/" << offset;
      EXPECT_EQ(again.sum, first.sum) << size << "/" << offset;
    }
    for (int i = 0; i < 20; ++i) {
      // A key of -1 asks for a random window. Its start must still fit the window and must
      // round-trip like a stored key.
      const Sample random = SampleOf(path, -1);
      ASSERT_EQ(random.rc, 0);
      EXPECT_GE(random.key, 0);
      EXPECT_LE(random.key + width, size);
      EXPECT_EQ(random.sum, ByteSum(text, random.key, width));
      EXPECT_EQ(random.size, size);
      const Sample back = SampleOf(path, size + random.key);
      EXPECT_EQ(back.key, random.key);
      EXPECT_EQ(back.sum, random.sum);
    }
  }
}

TEST(CksumSampleGet, RandomWindowsVary) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  // All 4096 bytes are equal, so every sum is the same, and only the starts are compared. Twenty
  // further draws all matching the first would point to a fixed choice.
  ASSERT_TRUE(cksum_test::WriteFile(dir / "big", std::string(4096, 'x')));
  std::int64_t first = SampleOf(dir / "big", -1).key;
  bool varied = false;
  for (int i = 0; i < 20 && !varied; ++i) varied = SampleOf(dir / "big", -1).key != first;
  EXPECT_TRUE(varied);
}

TEST(CksumSampleGet, LinksEmptyFilesAndFifos) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  const std::string target = "a-target-name";  // the link's size is its text's length: 13
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_TRUE(cksum_test::WriteFile(dir / "empty", ""));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The path is sampled as the link itself: size 13, offset 5, start 5. The test expects the sum
  // to equal the start for a link, not a sum of the text's bytes.
  Sample s = SampleOf(dir / "link", 13 + 5);  // the link itself, not its (missing) target
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.key, 5);
  EXPECT_EQ(s.sum, 5);
  EXPECT_EQ(s.size, 13);
  s = SampleOf(dir / "link", -1);
  EXPECT_EQ(s.rc, 0);
  EXPECT_GE(s.key, 0);
  EXPECT_LT(s.key, 13);
  // For a random window on the link too, the sum must equal the chosen start.
  EXPECT_EQ(s.sum, s.key);

  // Empty files and fifos give the same fixed start and sum whatever key comes in. That includes 0
  // and 99, which the size rule would refuse or shift for a regular file.
  for (const std::int64_t key : {-1, 0, 99}) {
    s = SampleOf(dir / "empty", key);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.key, 0);
    EXPECT_EQ(s.sum, 2767);
    EXPECT_EQ(s.size, 0);
    s = SampleOf(dir / "fifo", key);  // never opened: this would block
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.key, 51);
    EXPECT_EQ(s.sum, 1824);
    EXPECT_EQ(s.size, 0);
  }
}

TEST(CksumSampleGet, Devices) {
  // Making a block node needs root, so the test builds it inside the sandbox. Each device path
  // gets its own fixed start and sum, with size 0, even for a random key.
  SIM_REQUIRE_ROOT();
  sim::Scenario sc;
  sc.install_updater = false;
  sim::RunInSandbox(sc, [] {
    ASSERT_EQ(mknod("/tmp/blk", S_IFBLK | 0600, makedev(7, 0)), 0);
    struct Case {
      const char* path;
      std::int64_t key, sum;
    };
    for (const Case& c : {Case{"/dev/null", 130, 1814}, Case{"/tmp/blk", 117, 2552}}) {
      const Sample s = SampleOf(c.path, -1);
      EXPECT_EQ(s.rc, 0) << c.path;
      EXPECT_EQ(s.key, c.key) << c.path;
      EXPECT_EQ(s.sum, c.sum) << c.path;
      EXPECT_EQ(s.size, 0) << c.path;
    }
  });
}

}  // namespace
