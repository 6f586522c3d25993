// Volume paths: classification by prefix and reduction to the volume root, as two tables.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/error/error.h"
#include "lib/storage/volume/volume.h"
#include "sim/sandbox.h"

namespace {

struct ClassCase {
  std::string path;
  int result;
  int volNum;
  int location;
};

// Each row gives the expected return of NIMBVolumePathParse, and the number and location it should
// report when that return is 1. For example, "/volume12" gives 12 with VOL_LOC_INTERNAL, while
// "/volume1a" is refused because a letter follows the digits.
TEST(VolumePath, Classification) {
  const std::vector<ClassCase> cases = {
      {"/volume1/homes/a", 1, 1, VOL_LOC_INTERNAL},
      {"/volume", 1, 0, VOL_LOC_INTERNAL},
      {"/volume/", 1, 0, VOL_LOC_INTERNAL},
      {"/volume12", 1, 12, VOL_LOC_INTERNAL},
      {"/volumes", 0, 0, 0},
      {"/volume1.snap_2", 0, 0, 0},
      {"/volume1a", 0, 0, 0},
      {"/volumeX3/share", 1, 3, VOL_LOC_EUNIT},
      {"/volumeX", 1, 0, VOL_LOC_EUNIT},
      {"/volumeXy", 0, 0, 0},
      {"/volumeUSB2", 1, 2, VOL_LOC_USB},
      {"/volumeUSB1/usbshare1-2", 1, 1, VOL_LOC_USB},
      {"/volumeUSBxyz", 1, 0, VOL_LOC_USB},
      {"/volumeSATA1/satashare", 1, 1, VOL_LOC_ESATA},
      {"/volumeSATA/satashare", 1, 0, VOL_LOC_ESATA},
      {"/volumeGluster", 1, 0, VOL_LOC_GLUSTER},
      {"/volumeGluster4/x", 1, 4, VOL_LOC_GLUSTER},
      {"/mnt/volume1", 0, 0, 0},
      {"volume1", 0, 0, 0},
      {"", 0, 0, 0},
  };
  sim::RunInSandbox(sim::Scenario{}, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      // The -7 prefill shows whether a refused path writes to info: a rejected path must leave
      // both fields as they were.
      VOL_PATH_INFO info{-7, -7};
      // ASSERT returns from the lambda, so a wrong return code ends the remaining rows instead of
      // checking fields that were never set.
      ASSERT_EQ(NIMBVolumePathParse(c.path.c_str(), &info), c.result);
      if (c.result == 1) {
        EXPECT_EQ(info.volNum, c.volNum);
        EXPECT_EQ(info.location, c.location);
      } else {
        EXPECT_EQ(info.volNum, -7);  // untouched
        EXPECT_EQ(info.location, -7);
      }
    }
    // A null path returns -1 and sets NLIBC_ERR_BAD_PARAM. A null output pointer also returns -1.
    VOL_PATH_INFO info{};
    EXPECT_EQ(NIMBVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    EXPECT_EQ(NIMBVolumePathParse("/volume1", nullptr), -1);
  });
}

// An empty root marks a path whose reduction must return -1.
struct RootCase {
  std::string path;
  std::string root;  // empty: no root (-1)
  int location;
};

// Roots keep a numeric snapshot suffix (".snap_7") but drop a non-numeric one. USB and eSATA roots
// take in their share component, and a bare "/volume" or "/volumeGluster" has no root.
TEST(VolumePath, RootReduction) {
  const std::vector<RootCase> cases = {
      {"/volume3.snap_7/x", "/volume3.snap_7", VOL_LOC_INTERNAL},
      {"/volume3.snap_7", "/volume3.snap_7", VOL_LOC_INTERNAL},
      {"/volume3.snap_x", "/volume3", VOL_LOC_INTERNAL},
      {"/volume1", "/volume1", VOL_LOC_INTERNAL},
      {"/volume1/", "/volume1", VOL_LOC_INTERNAL},
      {"/volume1/homes/admin", "/volume1", VOL_LOC_INTERNAL},
      {"/volume12abc", "/volume12", VOL_LOC_INTERNAL},
      {"/volume", "", 0},
      {"/volumeGluster2/brick", "/volumeGluster2", VOL_LOC_GLUSTER},
      {"/volumeGluster", "", 0},
      {"/volumeX4/a", "/volumeX4", VOL_LOC_EUNIT},
      {"/volumeUSB1/usbshare1-2/dir", "/volumeUSB1/usbshare1-2", VOL_LOC_USB},
      {"/volumeUSB1/usbshare1/dir", "/volumeUSB1/usbshare1", VOL_LOC_USB},
      {"/volumeUSB1/usbshareabc", "/volumeUSB1/usbshareabc", VOL_LOC_USB},
      {"/volumeUSB1/other", "", 0},
      {"/volumeUSB1/", "", 0},
      {"/volumeUSB1", "", 0},
      {"/volumeSATA1/satashare1-2/x", "/volumeSATA1/satashare1-2", VOL_LOC_ESATA},
      {"/volumeSATA1/satashare/x", "/volumeSATA1/satashare", VOL_LOC_ESATA},
      {"/volumeSATA1/satashare", "/volumeSATA1/satashare", VOL_LOC_ESATA},
      {"/volumeSATA1/satashare1/x", "", 0},
      {"/volumeSATA/satashare2-3/x", "/volumeSATA/satashare2-3", VOL_LOC_ESATA},
      {"/volumeSATA/satashare", "/volumeSATA/satashare", VOL_LOC_ESATA},
      {"/volumeSATA/satashare9", "/volumeSATA/satashare", VOL_LOC_ESATA},
      {"/etc", "", 0},
      // A number beyond int names no volume; a root that does not fit 128 bytes is refused.
      {"/volume99999999999/x", "", 0},
      {"/volumeUSB1/usbshare" + std::string(120, 'u') + "/x", "", 0},
  };
  // This lambda takes the sandbox so that the syslog records written during the run can be read
  // afterwards.
  sim::RunInSandbox(sim::Scenario{}, [&](sim::Sandbox& box) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      // The error code is preset so the failure branch can show that a refused path sets no code
      // of its own.
      NLIBC_ERR_SET(0x4200);
      // Zero-initialising the struct means the empty-path check holds only if a failed reduction
      // leaves szPath empty.
      VOL_ROOT_INFO root{};
      if (c.root.empty()) {
        EXPECT_EQ(NIMBVolumePathParseRoot(c.path.c_str(), &root), -1);
        EXPECT_EQ(NLIBCErrorGetCode(), 0x4200);  // no error code of its own
        EXPECT_EQ(root.szPath[0], '\0');
      } else {
        ASSERT_EQ(NIMBVolumePathParseRoot(c.path.c_str(), &root), 0);
        EXPECT_EQ(std::string(root.szPath), c.root);
        EXPECT_EQ(root.location, c.location);
      }
    }
    // The 120-character USB share name exceeds 128 bytes, so its refusal must appear in the
    // syslog, and not only as the -1 return.
    bool refused = false;
    for (const auto& record : box.Syslog()) {
      refused = refused || record.text.find("does not fit 128 bytes") != std::string::npos;
    }
    EXPECT_TRUE(refused);
    VOL_ROOT_INFO root{};
    EXPECT_EQ(NIMBVolumePathParseRoot(nullptr, &root), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    EXPECT_EQ(NIMBVolumePathParseRoot("/volume1", nullptr), -1);
  });
}

}  // namespace
