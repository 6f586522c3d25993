// Tests of NIMBCksumCompareOutput against the reference output file "/tmp/cksum.tmp".
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/core/cksum/cksum.h"
#include "lib/core/error/error.h"
#include "sim/sandbox.h"
#include "tests/cksum/cksum_test_util.h"

namespace {

// Each case rewrites this fixed path before the call, because NIMBCksumCompareOutput takes only
// the expected CRC and size and reads the file by itself.
constexpr char kTmp[] = "/tmp/cksum.tmp";

TEST(CksumCompareOutput, FirstTwoFieldsOfTheFirstLine) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(cksum_test::CksumScenario(), [] {
    struct Case {
      const char* content;
      const char* crc;
      const char* size;
      int expected;
    };
    // The cases pin down the rule. Only the first line counts. It is split on blanks and tabs, and
    // its first two fields must equal crc and size as strings. So "06" is not "6", a prefix or an
    // extra digit does not match, and a first line with a single field, an empty file or a null
    // argument all give a mismatch.
    const Case cases[] = {
        {"3015617425 6 /boot/zImage\n", "3015617425", "6", 0},
        {" \t3015617425\t 6\n", "3015617425", "6", 0},  // leading blanks, tabs, no name
        {"3015617425 6", "3015617425", "6", 0},          // no line feed
        {"3015617425 6 x\n", "301561742", "6", NIMB_CKSUM_ERR_MISMATCH},  // compared as strings
        {"3015617425 6 x\n", "30156174250", "6", NIMB_CKSUM_ERR_MISMATCH},
        {"3015617425 6 x\n", "3015617425", "06", NIMB_CKSUM_ERR_MISMATCH},
        {"3015617425 6 x\n", "3015617425", "7", NIMB_CKSUM_ERR_MISMATCH},
        {"3015617425\n6 x\n", "3015617425", "6", NIMB_CKSUM_ERR_MISMATCH},  // one field only
        {"1 2 a\n3015617425 6 b\n", "3015617425", "6", NIMB_CKSUM_ERR_MISMATCH},
        {"", "0", "0", NIMB_CKSUM_ERR_MISMATCH},
        {"\n", "", "", NIMB_CKSUM_ERR_MISMATCH},
        {"0 0\n", nullptr, "0", NIMB_CKSUM_ERR_MISMATCH},
        {"0 0\n", "0", nullptr, NIMB_CKSUM_ERR_MISMATCH},
    };
    for (const Case& c : cases) {
      ASSERT_TRUE(cksum_test::WriteFile(kTmp, c.content));
      EXPECT_EQ(NIMBCksumCompareOutput(c.crc, c.size), c.expected) << '"' << c.content << '"';
    }

    // Once the file is gone, the open fails, and that is reported as NLIBC_ERR_OPEN rather than as
    // a mismatch.
    ASSERT_EQ(unlink(kTmp), 0);
    EXPECT_EQ(NIMBCksumCompareOutput("0", "0"), NLIBC_ERR_OPEN);
    // A link planted under the fixed name is not read through.
    ASSERT_TRUE(cksum_test::WriteFile("/tmp/planted", "0 0\n"));
    // The planted target holds "0 0", which would match. An open error here therefore shows that
    // the fixed path is not read through a symbolic link.
    ASSERT_EQ(symlink("/tmp/planted", kTmp), 0);
    EXPECT_EQ(NIMBCksumCompareOutput("0", "0"), NLIBC_ERR_OPEN);
  });
}

}  // namespace
