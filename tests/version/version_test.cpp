// Version records: what each reader accepts, the codes of its refusals, and the computed fields.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scratch_dir.h"
#include "updater/version.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch directory holding an etc.defaults folder. The installed-record
// reader is given files under etc.defaults, while the incoming-record reader is given VERSION
// straight in the directory.
class VersionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Valid());
    fs::create_directories(dir_ + "/etc.defaults");
  }
  // The temporary stream truncates and is closed at the end of the statement, so each call
  // replaces the whole file before the reader runs.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ + "/" + rel) << text; }
  oxn_test::ScratchDir scratch_{"scratch-version"};
  // dir_ refers to the scratch object's path, so it must stay declared after scratch_, since
  // members are initialized in declaration order.
  const std::string& dir_ = scratch_.Path();
};

// Shared installed-version text. The letter build phase "GM" and the three-digit minor number are
// both accepted, and the fields test expects 623 as the computed version from them.
const std::string kSysVersion =
    "majorversion=\"6\"\nminorversion=\"123\"\nbuildphase=\"GM\"\nbuildnumber=\"25556\"\nproductversion=\"6.2\"\n";
const std::string kPatchSizes =
    "extractsize=\"1048576\"\npackageextractsize=\"5000000000\"\nindexdbextractsize=\"7\"\n"
    "nimbhdpackimgextractsize=\"8\"\n";

// The installed record is read from two files: unique comes from nimbinfo.conf and the version
// fields from VERSION. os_name is expected as "OXN" although neither file names it.
TEST_F(VersionFiles, InstalledRecordFields) {
  Write("etc.defaults/nimbinfo.conf", "unique=\"nimb_x86_64_ds1\"\n");
  Write("etc.defaults/VERSION", kSysVersion);
  SYSTEM_VERSION_INFO v{};
  int code = 0;
  ASSERT_EQ(UPDTSysVersionGet(dir_.c_str(), &v, &code), 0);
  EXPECT_EQ(v.majorversion, 6);
  EXPECT_EQ(v.minorversion, 123);
  EXPECT_EQ(v.oxnVersion, 623);
  EXPECT_EQ(v.buildnumber, 25556);
  EXPECT_EQ(v.buildphase, 0);  // letters convert to 0 and are accepted
  EXPECT_STREQ(v.productversion, "6.2");
  EXPECT_STREQ(v.unique, "nimb_x86_64_ds1");
  EXPECT_STREQ(v.os_name, "OXN");
}

TEST_F(VersionFiles, InstalledRecordRefusals) {
  struct Case {
    std::string name;
    std::string info;
    std::string version;
    int code;
  };
  const std::string unique = "unique=\"m\"\n";
  const std::vector<Case> cases = {
      {"no model identifier", "os_name=\"X\"\n", kSysVersion, 8},
      {"no VERSION", unique, "", 6},
      {"build number 0", unique, "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"0\"\n", 6},
      {"version 99", unique, "majorversion=\"0\"\nminorversion=\"99\"\nbuildphase=\"0\"\nbuildnumber=\"5\"\n", 6},
      {"major too long", unique, "majorversion=\"12345\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"5\"\n", 6},
      {"no build phase", unique, "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"5\"\n", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("etc.defaults/nimbinfo.conf", c.info);
    Write("etc.defaults/VERSION", c.version);
    SYSTEM_VERSION_INFO v{};
    int code = 0;
    EXPECT_EQ(UPDTSysVersionGet(dir_.c_str(), &v, &code), -1);
    EXPECT_EQ(code, c.code);
  }
  // nimbinfo.conf still holds the unique line written by the last case, and this success case
  // relies on it; only VERSION is rewritten.
  Write("etc.defaults/VERSION", "majorversion=\"1\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"5\"\n");
  SYSTEM_VERSION_INFO v{};
  int code = 0;
  EXPECT_EQ(UPDTSysVersionGet(dir_.c_str(), &v, &code), 0);  // 100 is the lowest valid number
  // A null directory is refused with -1; the code is not checked here.
  EXPECT_EQ(UPDTSysVersionGet(nullptr, &v, &code), -1);
}

// The incoming VERSION carries the model identifier and the extract sizes in one file. 5000000000
// is beyond the 32-bit range, so its check shows packageextractsize keeps the full value.
TEST_F(VersionFiles, IncomingRecordFields) {
  Write("VERSION", "unique=\"nimb_x86_64_ds1\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"3\"\n"
                   "buildnumber=\"64570\"\n" + kPatchSizes);
  PATCH_VERSION_INFO v{};
  int code = 0;
  ASSERT_EQ(UPDTPatchVersionGet(dir_.c_str(), &v, &code), 0);  // no productversion is fine
  EXPECT_STREQ(v.productversion, "");
  EXPECT_EQ(v.oxnVersion, 702);
  EXPECT_EQ(v.buildphase, 3);
  EXPECT_EQ(v.buildnumber, 64570);
  EXPECT_EQ(v.extractsize, 1048576);
  EXPECT_EQ(v.packageextractsize, 5000000000LL);
  EXPECT_EQ(v.nimbhdpackimgextractsize, 8);
}

// Incoming refusals give 9 when unique is missing and 7 otherwise. The "no model identifier" text
// also lacks every size yet gives 9, so the identifier is checked before the sizes.
TEST_F(VersionFiles, IncomingRecordRefusals) {
  const std::string base =
      "unique=\"m\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"64570\"\n";
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    int code;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 0644, 7},
      {"readable only by group and others", base + kPatchSizes, 0044, 7},
      {"no model identifier", "majorversion=\"7\"\n", 0644, 9},
      {"no extract size", base + "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\nnimbhdpackimgextractsize=\"1\"\n",
       0644, 7},
      {"build number 0", "unique=\"m\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"0\"\n" +
                             kPatchSizes, 0644, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first lets Write create a fresh file even after the 0044 case left one whose owner
    // has no write bit.
    fs::remove_all(dir_ + "/VERSION");
    Write("VERSION", c.text);
    // The mode is applied after writing; 0044 clears every owner bit.
    ASSERT_EQ(chmod((dir_ + "/VERSION").c_str(), c.mode), 0);
    PATCH_VERSION_INFO v{};
    int code = 0;
    EXPECT_EQ(UPDTPatchVersionGet(dir_.c_str(), &v, &code), -1);
    EXPECT_EQ(code, c.code);
  }
  fs::remove_all(dir_ + "/VERSION");
  // A folder named VERSION must also give code 7.
  fs::create_directory(dir_ + "/VERSION");
  PATCH_VERSION_INFO v{};
  int code = 0;
  EXPECT_EQ(UPDTPatchVersionGet(dir_.c_str(), &v, &code), -1);
  EXPECT_EQ(code, 7);
}

// VERSION with only majorversion fails. The preset 42 surviving shows the reader does not fill the
// caller's record partway before refusing.
TEST_F(VersionFiles, FailedReadLeavesTheRecordAsPassed) {
  Write("etc.defaults/nimbinfo.conf", "unique=\"m\"\n");
  Write("etc.defaults/VERSION", "majorversion=\"6\"\n");
  SYSTEM_VERSION_INFO v{};
  v.majorversion = 42;
  int code = 0;
  EXPECT_EQ(UPDTSysVersionGet(dir_.c_str(), &v, &code), -1);
  EXPECT_EQ(v.majorversion, 42);
}

}  // namespace
