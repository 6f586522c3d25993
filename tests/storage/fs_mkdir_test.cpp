// NIMBFSMkdirP: parents created, non-directories in the way, the failure position, mode,
// ownership and the file-creation mask. Runs in a scratch directory under the build tree.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/core/error/error.h"
#include "lib/storage/fs/fs.h"
#include "tests/scratch_dir.h"

namespace {

class FsMkdirP : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Valid());
    oldMask_ = umask(022);
  }
  void TearDown() override { umask(oldMask_); }
  [[nodiscard]] std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void MakeFile(const std::string& rel) {
    std::ofstream out(P(rel));
    out << "keep";
    ASSERT_TRUE(out.good()) << rel;
  }
  [[nodiscard]] static bool IsDir(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  [[nodiscard]] static struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  [[nodiscard]] static mode_t CurrentUmask() {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }

  oxn_test::ScratchDir scratch_{"fs_mkdir"};
  const std::string& root_ = scratch_.Path();
  mode_t oldMask_ = 022;
};

TEST_F(FsMkdirP, CreatesParentsAndReportsTheEnd) {
  struct Case {
    const char* rel;      // path under the scratch directory
    const char* check;    // directory that must exist afterwards
    size_t endFromBack;   // failPos distance from the end of the whole path
  };
  const Case cases[] = {
      {"a/b/c", "a/b/c", 0},
      {"d/e/", "d/e", 1},           // a final "/": failPos points at it
      {"f//g///h", "f/g/h", 0},     // repeated slashes
      {"i/j//", "i/j", 2},          // the end of the last component
      {"a/b", "a/b", 0},            // already there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = P(c.rel);
    const char* failPos = nullptr;
    ASSERT_EQ(NIMBFSMkdirP(path.c_str(), &failPos, 0, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir(P(c.check)));
    EXPECT_EQ(failPos, path.c_str() + path.size() - c.endFromBack);
  }
  // failPos is optional.
  EXPECT_EQ(NIMBFSMkdirP(P("k/l").c_str(), nullptr, 0, -1, -1, -1), 0);
  EXPECT_TRUE(IsDir(P("k/l")));
}

TEST_F(FsMkdirP, RejectsMissingOrEmptyPath) {
  const char* failPos = "untouched";
  const char* const before = failPos;
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    NLIBCErrorSet(0, nullptr, 0);
    errno = 0;
    EXPECT_EQ(NIMBFSMkdirP(path, &failPos, 1, 0, 0, 0755), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(failPos, before);
  }
}

// A non-directory in the way: refused, or replaced when asked to.
TEST_F(FsMkdirP, NonDirectoryInTheWay) {
  struct Case {
    const char* name;
    const char* rel;       // requested path; "x" is the obstacle, set up by `setup`
    int kind;              // 0 regular file, 1 link to a file, 2 dangling link
    int replace;
    int result;
    int err;               // errno on failure
    int code;              // recorded code on failure
    size_t failAt;         // failPos offset into rel (on failure)
  };
  const Case cases[] = {
      {"file in the middle", "x/c", 0, 0, -1, ENOTDIR, NIMB_FS_ERR_NOT_DIR_PARENT, 1},
      {"file at the end", "x", 0, 0, -1, EEXIST, NIMB_FS_ERR_NOT_DIR_LAST, 1},
      {"file before a final slash", "x/", 0, 0, -1, EEXIST, NIMB_FS_ERR_NOT_DIR_LAST, 1},
      {"link to a file in the middle", "x/c", 1, 0, -1, ENOTDIR, NIMB_FS_ERR_NOT_DIR_PARENT, 1},
      {"dangling link at the end", "x", 2, 0, -1, EEXIST, NIMB_FS_ERR_NOT_DIR_LAST, 1},
      {"file in the middle replaced", "x/c", 0, 1, 0, 0, 0, 0},
      {"file at the end replaced", "x", 0, 1, 0, 0, 0, 0},
      {"link to a file replaced", "x/c", 1, 1, 0, 0, 0, 0},
      {"dangling link replaced", "x/c", 2, 1, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = P(c.name);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string obstacle = dir + "/x";
    const std::string target = dir + "/target";
    switch (c.kind) {
      case 0: MakeFile(std::string(c.name) + "/x"); break;
      case 1:
        MakeFile(std::string(c.name) + "/target");
        ASSERT_EQ(symlink(target.c_str(), obstacle.c_str()), 0);
        break;
      default: ASSERT_EQ(symlink((dir + "/nowhere").c_str(), obstacle.c_str()), 0); break;
    }
    const std::string path = dir + "/" + c.rel;
    const char* failPos = nullptr;
    NLIBCErrorSet(0, nullptr, 0);
    errno = 0;
    ASSERT_EQ(NIMBFSMkdirP(path.c_str(), &failPos, c.replace, -1, -1, -1), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(IsDir(dir + "/" + c.rel));
      EXPECT_TRUE(IsDir(obstacle));
      if (c.kind == 1) {  // the link went, the file it pointed to stays
        EXPECT_TRUE(S_ISREG(Stat(target).st_mode));
      }
      continue;
    }
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(NLIBCErrorGetCode(), c.code);
    EXPECT_EQ(failPos, path.c_str() + dir.size() + 1 + c.failAt);
    EXPECT_FALSE(IsDir(obstacle));  // left as it was
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(dir + "/x/c", ec));
  }
}

TEST_F(FsMkdirP, LinkToADirectoryIsFollowed) {
  ASSERT_EQ(mkdir(P("real").c_str(), 0755), 0);
  ASSERT_EQ(symlink(P("real").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(NIMBFSMkdirP(P("link/sub").c_str(), nullptr, 1, -1, -1, -1), 0);
  EXPECT_TRUE(IsDir(P("real/sub")));
  EXPECT_TRUE(S_ISLNK(Stat(P("link")).st_mode));
}

TEST_F(FsMkdirP, CreationFailureNamesTheComponent) {
  const std::string longName(NAME_MAX + 1, 'n');
  const std::string path = P("ok/" + longName + "/below");
  const char* failPos = nullptr;
  NLIBCErrorSet(0, nullptr, 0);
  ASSERT_EQ(NIMBFSMkdirP(path.c_str(), &failPos, 1, -1, -1, 0700), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(NLIBCErrorGetCode(), NIMB_FS_ERR_MKDIR);
  EXPECT_EQ(failPos, path.c_str() + path.size() - std::string("/below").size());
  EXPECT_TRUE(IsDir(P("ok")));  // the parents before it were made
  EXPECT_EQ(CurrentUmask(), 022u);  // restored on failure as well
}

TEST_F(FsMkdirP, ModeIgnoresTheUmaskOnlyWhenGiven) {
  struct Case {
    const char* rel;
    mode_t mask;
    int mode;
    mode_t expected;
  };
  const Case cases[] = {
      {"m1/a", 022, 0777, 0777},
      {"m2/a", 077, 0750, 0750},
      {"m3/a", 027, -1, 0750},  // default: 0777 under the caller's mask
      {"m4/a", 0, -1, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    umask(c.mask);
    ASSERT_EQ(NIMBFSMkdirP(P(c.rel).c_str(), nullptr, 0, -1, -1, c.mode), 0);
    EXPECT_EQ(CurrentUmask(), c.mask);
    const std::string parent = std::filesystem::path(P(c.rel)).parent_path();
    EXPECT_EQ(Stat(parent).st_mode & 07777, c.expected);
    EXPECT_EQ(Stat(P(c.rel)).st_mode & 07777, c.expected);
  }
}

// A set-group-id parent hands its group to new directories; that shows whether the call
// changed the group afterwards.
TEST_F(FsMkdirP, OwnerOfCreatedDirectoriesOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr gid_t kParentGid = 4321;
  ASSERT_EQ(mkdir(P("sg").c_str(), 0755), 0);
  ASSERT_EQ(chown(P("sg").c_str(), 0, kParentGid), 0);
  ASSERT_EQ(chmod(P("sg").c_str(), 02775), 0);
  struct Case {
    const char* rel;
    int uid, gid;
    uid_t wantUid;
    gid_t wantGid;
  };
  const Case cases[] = {
      {"sg/keep/a", -1, -1, geteuid(), kParentGid},  // no ownership change at all
      {"sg/user/a", 1234, -1, 1234, getegid()},      // -1 gid: the effective group
      {"sg/group/a", -1, 77, geteuid(), 77},
      {"sg/both/a", 1234, 77, 1234, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    ASSERT_EQ(NIMBFSMkdirP(P(c.rel).c_str(), nullptr, 0, c.uid, c.gid, 0750), 0);
    for (const std::string& made : {std::filesystem::path(P(c.rel)).parent_path().string(), P(c.rel)}) {
      const struct stat st = Stat(made);
      EXPECT_EQ(st.st_uid, c.wantUid) << made;
      EXPECT_EQ(st.st_gid, c.wantGid) << made;
    }
  }
  // The existing parent was not touched.
  const struct stat parent = Stat(P("sg"));
  EXPECT_EQ(parent.st_uid, 0u);
  EXPECT_EQ(parent.st_gid, kParentGid);
  EXPECT_EQ(parent.st_mode & 07777, 02775u);
}

TEST_F(FsMkdirP, ExistingDirectoryKeepsOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(mkdir(P("old").c_str(), 0700), 0);
  ASSERT_EQ(chown(P("old").c_str(), 1, 2), 0);
  const std::string path = P("old");
  const char* failPos = nullptr;
  ASSERT_EQ(NIMBFSMkdirP(path.c_str(), &failPos, 1, 0, 0, 0755), 0);
  EXPECT_EQ(failPos, path.c_str() + path.size());
  const struct stat st = Stat(path);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 2u);
}

}  // namespace
