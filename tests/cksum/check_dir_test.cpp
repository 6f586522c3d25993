// Tests of NIMBCksumCheckDir / NIMBCksumVerify: list format, trailer, per-entry checks, paths
// that leave the directory, the reference output file and failures of the checksum tool.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/core/cksum/cksum.h"
#include "lib/core/error/error.h"
#include "sim/sandbox.h"
#include "tests/cksum/cksum_test_util.h"

namespace {

using cksum_test::EntryFor;
using cksum_test::Lines;
using cksum_test::ReadFile;
using cksum_test::Totals;
using cksum_test::TotalsOf;
using cksum_test::Trailer;
using cksum_test::WriteFile;

constexpr char kDir[] = "/volume1/boot";
// The list lives inside the directory it describes; each line is CRC, size, name, key and sum.
constexpr char kList[] = "/volume1/boot/checksum.nimb";
constexpr int kMismatch = NIMB_CKSUM_ERR_MISMATCH;

// 300 bytes stepping through the alphabet by 7 modulo 26 ('A', 'H', 'O', ...). The size 300 is
// what the 301 and 299 cases below are measured against.
std::string KernelImage() {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('A' + (i * 7) % 26);
  return text;
}

// The files outside the directory and in the sibling "boot2", whose name shares the "boot" prefix,
// exist so that the containment test has real targets.
sim::Scenario BootScenario() {
  sim::Scenario sc = cksum_test::CksumScenario();
  sc.files = {
      {"/volume1/boot/zImage", KernelImage()},
      {"/volume1/boot/small", "ab"},
      {"/volume1/boot/empty", ""},
      {"/volume1/boot/sub/rd.gz", "ramdisk contents\n"},
      {"/volume1/outside", "not part of the boot set"},
      {"/volume1/boot2/x", "sibling directory"},
  };
  return sc;
}

// Uses EXPECT rather than ASSERT, so a failed write still lets the remaining cases run.
int Check(const std::string& list, int trailer_required) {
  EXPECT_TRUE(WriteFile(kList, list));
  return NIMBCksumCheckDir(kDir, trailer_required);
}

// Matches LOG_ERR records only.
bool SyslogHas(const sim::Sandbox& sb, const std::string& text) {
  const auto records = sb.Syslog();
  return std::any_of(records.begin(), records.end(), [&](const sim::SyslogRecord& r) {
    return r.priority == LOG_ERR && r.text.find(text) != std::string::npos;
  });
}

TEST(CksumCheckDir, ListFormatAndTrailer) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(BootScenario(), [] {
    // Special files are listed by hand. The fifo and block device have CRC and size 0, and the
    // link's size of 9 is the length of its target "sub/rd.gz".
    ASSERT_EQ(mkfifo("/volume1/boot/fifo", 0600), 0);
    ASSERT_EQ(mknod("/volume1/boot/blk", S_IFBLK | 0600, makedev(7, 0)), 0);
    ASSERT_EQ(symlink("sub/rd.gz", "/volume1/boot/link"), 0);  // a link of size 9
    // A fifo whose name is 255 characters long.
    ASSERT_EQ(mkfifo(("/volume1/boot/" + std::string(255, 'n')).c_str(), 0600), 0);
    const std::vector<std::string> entries = {
        EntryFor(kDir, "zImage"), EntryFor(kDir, "small"), EntryFor(kDir, "empty"),
        EntryFor(kDir, "sub/rd.gz"), "0 0 fifo 51 1824", "0 0 blk 117 2552", "0 9 link 13 4"};
    // Stops here if any EntryFor call failed, since every case below is built from these entries.
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string all = Lines(entries);
    const Totals t = TotalsOf(entries);
    const std::string& first = entries[0];  // "CRC SIZE zImage KEY SUM"
    const auto f = cksum_test::Fields(first);
    ASSERT_EQ(f.size(), 5u);

    struct Case {
      const char* what;
      std::string list;
      int trailer_required;
      int expected;
    };
    // The trailer tag must be exactly "Nimbcksum" after '#', with optional blanks or tabs,
    // followed by all three totals. It ends the list. Comment lines, empty or blank lines and a
    // line starting with NUL all fail. A sample key that parses but is below the size (299 < 300)
    // gives NIMB_CKSUM_ERR_KEY rather than a mismatch.
    const Case cases[] = {
        {"entries, trailer optional", all, 0, 0},
        {"entries, trailer required", all, 1, kMismatch},
        {"entries and trailer", all + Trailer(t), 1, 0},
        {"trailer with tab, no blank after #", all + Trailer(t, "#\tNimbcksum\t"), 1, 0},
        {"trailer without blank after #", all + Trailer(t, "#Nimbcksum "), 1, 0},
        {"trailer ends the list", all + Trailer(t) + "not an entry\n\n", 1, 0},
        {"size total off by one", all + Trailer({t.sizes + 1, t.keys, t.sums}), 0, kMismatch},
        {"key total off by one", all + Trailer({t.sizes, t.keys - 1, t.sums}), 0, kMismatch},
        {"sum total off by one", all + Trailer({t.sizes, t.keys, t.sums + 1}), 0, kMismatch},
        {"tag case", all + Trailer(t, "# NimbCksum "), 0, kMismatch},
        {"tag longer", all + Trailer(t, "# Nimbcksums "), 0, kMismatch},
        {"trailer missing a total", all + "# Nimbcksum " + std::to_string(t.sizes) + " " +
                                        std::to_string(t.keys) + "\n", 0, kMismatch},
        {"trailer before the entries", Trailer({}) + all, 0, kMismatch},
        {"comment line", "# generated\n" + all, 0, kMismatch},
        {"comment after entries", all + "# generated\n", 0, kMismatch},
        {"empty list", "", 0, kMismatch},
        {"empty list, trailer required", "", 1, kMismatch},
        {"empty line", entries[0] + "\n\n" + entries[1] + "\n", 0, kMismatch},
        {"blank line", entries[0] + "\n \t\n", 0, kMismatch},
        {"line starting with NUL", entries[0] + "\n" + std::string(1, '\0') + entries[1] + "\n",
         0, kMismatch},
        {"no final line feed", entries[0] + "\n" + entries[1], 0, 0},
        {"blanks, tabs and text after field 5",
         " \t" + f[0] + "\t\t" + f[1] + "  " + f[2] + " " + f[3] + "\t" + f[4] + " extra words\n",
         0, 0},
        {"four fields", f[0] + " " + f[1] + " " + f[2] + " " + f[3] + "\n", 0, kMismatch},
        {"CRC wrong", "1" + f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4] + "\n", 0,
         kMismatch},
        {"size wrong", f[0] + " 301 " + f[2] + " " + f[3] + " " + f[4] + "\n", 0, kMismatch},
        {"sample sum wrong", f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " 1" + f[4] + "\n", 0,
         kMismatch},
        {"sample key not a number", f[0] + " " + f[1] + " " + f[2] + " x" + f[3] + " " + f[4] + "\n",
         0, kMismatch},
        {"negative sample key", f[0] + " " + f[1] + " " + f[2] + " -1 " + f[4] + "\n", 0, kMismatch},
        {"sample key below the size", f[0] + " " + f[1] + " " + f[2] + " 299 " + f[4] + "\n", 0,
         NIMB_CKSUM_ERR_KEY},
        {"size not a number", f[0] + " 300x " + f[2] + " " + f[3] + " " + f[4] + "\n", 0,
         kMismatch},
        // Fields hold at most 15 characters: the rest of a longer run is the next field.
        {"16-character run splits", "0 0 fifo 0000000000000511824\n", 0, 0},
        {"16-character run, trailer totals", "0 0 fifo 0000000000000511824\n# Nimbcksum 0 51 1824\n",
         1, 0},
        {"name of 255 characters", "0 0 " + std::string(255, 'n') + " 51 1824\n", 0, 0},
        {"longer name run splits", "0 0 " + std::string(255, 'n') + "51 1824\n", 0, 0},
        {"missing file", "0 0 nothing 51 1824\n", 0, kMismatch},
    };
    // Every case rewrites the list in place and checks the same directory.
    for (const Case& c : cases) {
      EXPECT_EQ(Check(c.list, c.trailer_required), c.expected) << c.what;
    }

    // Lines hold at most 511 characters; what follows the fifth field counts for the length.
    const std::string padded = first + " " + std::string(510 - first.size(), '#');
    ASSERT_EQ(padded.size(), 511u);
    EXPECT_EQ(Check(padded + "\n", 0), 0);
    EXPECT_EQ(Check(padded + "#\n", 0), kMismatch);
    EXPECT_EQ(Check(padded + "#", 0), kMismatch);

    // NIMBCksumVerify is the check with the trailer optional.
    ASSERT_TRUE(WriteFile(kList, all));
    EXPECT_EQ(NIMBCksumVerify(kDir), 0);
    // A trailing slash on the directory is accepted.
    EXPECT_EQ(NIMBCksumVerify("/volume1/boot/"), 0);
    ASSERT_TRUE(WriteFile(kList, ""));
    EXPECT_EQ(NIMBCksumVerify(kDir), kMismatch);
  });
}

// The reference line written for each kind of file.
TEST(CksumCheckDir, ReferenceOutputPerKindOfFile) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(BootScenario(), [] {
    ASSERT_EQ(mkfifo("/volume1/boot/fifo", 0600), 0);
    ASSERT_EQ(symlink("sub/rd.gz", "/volume1/boot/link"), 0);
    const std::string entry = EntryFor(kDir, "sub/rd.gz");
    const auto f = cksum_test::Fields(entry);
    ASSERT_EQ(f.size(), 5u);
    struct Case {
      std::string list;
      std::string reference;
    };
    const Case cases[] = {
        {"0 0 fifo 51 1824\n", "0 0\n"},
        {"0 9 link 9 0\n", "0 9\n"},
        {entry + "\n", f[0] + " 17 /volume1/boot/sub/rd.gz\n"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(Check(c.list, 0), 0) << c.list;
      EXPECT_EQ(ReadFile("/tmp/cksum.tmp"), c.reference) << c.list;
    }
  });
}

TEST(CksumCheckDir, OneChangedByteFailsTheCheck) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(BootScenario(), [] {
    const std::string path = "/volume1/boot/zImage";
    const std::string original = KernelImage();
    const std::string entry = EntryFor(kDir, "zImage");
    const auto f = cksum_test::Fields(entry);
    ASSERT_EQ(f.size(), 5u);
    // The list stores the sample key as size plus offset, so subtracting the 300-byte size gives
    // where the four-byte window starts.
    const std::int64_t start = std::stoll(f[3]) - static_cast<std::int64_t>(original.size());
    ASSERT_GE(start, 0);
    ASSERT_LE(start + 4, static_cast<std::int64_t>(original.size()));
    ASSERT_TRUE(WriteFile(kList, entry + "\n"));
    ASSERT_EQ(NIMBCksumVerify(kDir), 0);

    // Inside the window the sample sum catches it; outside, the CRC does.
    const std::int64_t outside = start >= 10 ? 0 : static_cast<std::int64_t>(original.size()) - 1;
    for (const std::int64_t pos : {start, start + 3, outside}) {
      std::string changed = original;
      // Flips the lowest bit of one byte; each position is tested from a fresh copy of the
      // original.
      changed[static_cast<size_t>(pos)] ^= 0x01;
      ASSERT_TRUE(WriteFile(path, changed));
      EXPECT_EQ(NIMBCksumVerify(kDir), kMismatch) << "byte " << pos << " window " << start;
    }
    // Two bytes of the window swapped keep the sample sum: the CRC still differs.
    std::string swapped = original;
    std::swap(swapped[static_cast<size_t>(start)], swapped[static_cast<size_t>(start + 1)]);
    // Skipped when the two bytes are equal, since swapping them changes nothing.
    if (swapped != original) {
      ASSERT_TRUE(WriteFile(path, swapped));
      EXPECT_EQ(NIMBCksumVerify(kDir), kMismatch);
      const auto ref = cksum_test::Fields(ReadFile("/tmp/cksum.tmp"));
      ASSERT_FALSE(ref.empty());
      EXPECT_NE(ref[0], f[0]);
    }
    ASSERT_TRUE(WriteFile(path, original));
    EXPECT_EQ(NIMBCksumVerify(kDir), 0);
    // A stale entry line after a valid one still fails the whole list.
    ASSERT_TRUE(WriteFile(path, original + "x"));
    const std::string other = EntryFor(kDir, "small");
    ASSERT_TRUE(WriteFile(kList, other + "\n" + entry + "\n"));
    EXPECT_EQ(NIMBCksumVerify(kDir), kMismatch);
  });
}

// Each entry's checksums match the real outside file, so only the location check can refuse it.
// "../boot2/x" resolves to /volume1/boot2/x, which starts with the text "/volume1/boot" and is
// still refused.
TEST(CksumCheckDir, PathsMustStayInsideTheDirectory) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(BootScenario(), [](sim::Sandbox& sb) {
    ASSERT_EQ(symlink("/volume1/outside", "/volume1/boot/escape"), 0);
    ASSERT_EQ(symlink("/volume1/boot", "/volume1/bootlink"), 0);
    // Entries made from the outside files by a writer that did not care: contents match, so
    // only the location check can refuse them.
    const std::string outside = EntryFor("/volume1", "outside");
    const std::string sibling = EntryFor("/volume1", "boot2/x");
    auto renamed = [](const std::string& entry, const std::string& name) {
      auto f = cksum_test::Fields(entry);
      return f[0] + " " + f[1] + " " + name + " " + f[3] + " " + f[4] + "\n";
    };
    struct Case {
      const char* what;
      std::string list;
    };
    const Case cases[] = {
        {"parent reference", renamed(outside, "../outside")},
        {"sibling with the same prefix", renamed(sibling, "../boot2/x")},
        {"link leading out", renamed(outside, "escape")},
        {"absolute-looking name", renamed(outside, "/../outside")},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(Check(c.list, 0), kMismatch) << c.what;
    }
    EXPECT_TRUE(SyslogHas(sb, "Realpath is not compatible with input path"));

    EXPECT_EQ(Check("0 0 nothing 51 1824\n", 0), kMismatch);
    // A missing file fails at path resolution, and the logged code names that step.
    EXPECT_TRUE(SyslogHas(sb, "Failed to get realpath[0x0900 cksum_check_dir.cpp:"));

    // A name that stays inside after "..", and a directory reached through a link, are fine.
    const std::string small = EntryFor(kDir, "small");
    EXPECT_EQ(Check(renamed(small, "sub/../small"), 0), 0);
    ASSERT_TRUE(WriteFile(kList, small + "\n"));
    // The directory may itself be reached through a link.
    EXPECT_EQ(NIMBCksumVerify("/volume1/bootlink"), 0);
  });
}

// "/tmp/cksum.tmp" is replaced, never written through, whatever is found under that name.
TEST(CksumCheckDir, TemporaryFileIsReplaced) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(BootScenario(), [] {
    const std::string entry = EntryFor(kDir, "small");
    ASSERT_TRUE(WriteFile(kList, entry + "\n"));

    ASSERT_TRUE(WriteFile("/tmp/victim", "keep me"));
    ::unlink("/tmp/cksum.tmp");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/cksum.tmp"), 0);
    EXPECT_EQ(NIMBCksumVerify(kDir), 0);
    EXPECT_EQ(ReadFile("/tmp/victim"), "keep me");
    struct stat st;
    ASSERT_EQ(lstat("/tmp/cksum.tmp", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const auto f = cksum_test::Fields(entry);
    EXPECT_EQ(ReadFile("/tmp/cksum.tmp"), f[0] + " 2 /volume1/boot/small\n");

    // A directory (with a link to a file outside in it) is removed, not followed.
    ASSERT_EQ(unlink("/tmp/cksum.tmp"), 0);
    // The directory holds a link to the victim, so writing through it would change the victim's
    // contents.
    ASSERT_EQ(mkdir("/tmp/cksum.tmp", 0700), 0);
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/cksum.tmp/link"), 0);
    EXPECT_EQ(NIMBCksumVerify(kDir), 0);
    EXPECT_EQ(ReadFile("/tmp/victim"), "keep me");
    ASSERT_EQ(lstat("/tmp/cksum.tmp", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // No temporary files are left behind.
    int leftovers = 0;
    for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
      leftovers += e.path().filename().string().rfind("cksum.tmp.", 0) == 0;
    }
    EXPECT_EQ(leftovers, 0);
  });
}

TEST(CksumCheckDir, ChecksumToolFailure) {
  SIM_REQUIRE_ROOT();
  sim::Scenario sc = BootScenario();
  // The first stub, the checksum tool, is made to exit with status 1.
  sc.stubs[0].answer.exit_status = 1;
  sim::RunInSandbox(sc, [](sim::Sandbox& sb) {
    // The tool prints its line but ends with status 1.
    std::int64_t key = -1, sum = 0, size = 0;
    // The real key, sum and size make the line's sample fields correct. The CRC field "1" is never
    // reached, because the tool's failure wins.
    ASSERT_EQ(NIMBCksumSampleGet("/volume1/boot/small", &key, &sum, &size), 0);
    const std::string line = "1 2 small " + std::to_string(size + key) + " " + std::to_string(sum) + "\n";
    // The tool's status 1 surfaces as NLIBC_ERR_SYSCALL, not as a mismatch.
    EXPECT_EQ(Check(line, 0), NLIBC_ERR_SYSCALL);
    const auto calls = sb.Calls("/usr/bin/cksum");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().argv,
              (std::vector<std::string>{"/usr/bin/cksum", "-o", "3", "/volume1/boot/small"}));
  });
}

// Failures found before any listed file is looked at; these touch nothing under /tmp.
TEST(CksumCheckDir, ListNotReadable) {
  // Needs no root: every failure here happens before any listed file is opened, inside a scratch
  // directory.
  cksum_test::ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  EXPECT_EQ(NIMBCksumVerify(nullptr), NIMB_CKSUM_ERR_NO_DIR);
  EXPECT_EQ(NIMBCksumVerify(""), NIMB_CKSUM_ERR_NO_DIR);
  EXPECT_EQ(NIMBCksumCheckDir(nullptr, 0), NIMB_CKSUM_ERR_NO_DIR);
  EXPECT_EQ(NIMBCksumCheckDir(dir.Path().c_str(), 0), NLIBC_ERR_OPEN);  // no list
  EXPECT_EQ(NIMBCksumVerify((dir / "missing").c_str()), NLIBC_ERR_OPEN);

  // "<directory>/checksum.nimb" must fit 256 bytes; a longer one is not cut and opened.
  ASSERT_LT(dir.Path().size(), 200u);
  // long_dir is dir + "/" + (240 - dir length) 'd's, so 241 characters. Adding "/checksum.nimb"
  // (14) makes 255, which fits 256 bytes with the terminator.
  const std::string long_dir = dir.Path() + "/" + std::string(255 - dir.Path().size() - 15, 'd');
  ASSERT_EQ((long_dir + "/checksum.nimb").size(), 255u);
  ASSERT_TRUE(std::filesystem::create_directory(long_dir));
  ASSERT_TRUE(WriteFile(long_dir + "/checksum.nimb", ""));
  EXPECT_EQ(NIMBCksumVerify(long_dir.c_str()), NIMB_CKSUM_ERR_MISMATCH);  // opened: empty list
  // One more 'd' makes the list path 256 characters, which does not fit with its terminator, so it
  // is refused as NLIBC_ERR_OPEN instead of being cut.
  const std::string longer_dir = long_dir + "d";
  ASSERT_TRUE(std::filesystem::create_directory(longer_dir));
  ASSERT_TRUE(WriteFile(longer_dir + "/checksum.nimb", ""));
  EXPECT_EQ(NIMBCksumVerify(longer_dir.c_str()), NLIBC_ERR_OPEN);

  // A list that cannot be read is a failure, not an empty list.
  ASSERT_TRUE(std::filesystem::create_directory(dir / "checksum.nimb"));
  // A directory named checksum.nimb can be opened but not read as a list, and is reported as
  // NLIBC_ERR_WRITE.
  EXPECT_EQ(NIMBCksumVerify(dir.Path().c_str()), NLIBC_ERR_WRITE);
}

}  // namespace
