// NLIBCFileGetKeyValue, NLIBCFileCheckKeyValue, NLIBCFileSetKeyValue and NLIBCFileIsRegular:
// buffer contracts, long lines and block boundaries, line formats, kept file attributes, and
// failures that must leave the file as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "tests/keyvalue/kv_test_util.h"

namespace {

using KeyValueFile = kvtest::ScratchDir;

// ---- Reading ----

TEST_F(KeyValueFile, GetValueBufferContract) {
  const std::string path = Path("f");
  // "abcde" needs 6 bytes once its NUL is counted.
  kvtest::WriteFile(path, "a=1\nkey = \"abcde\"\n");
  char buf[16];

  std::memset(buf, '#', sizeof buf);
  // A buffer of exactly 6 bytes is enough.
  EXPECT_EQ(NLIBCFileGetKeyValue(path.c_str(), "key", buf, 6, 0), 6);
  EXPECT_STREQ(buf, "abcde");

  std::memset(buf, '#', sizeof buf);
  NLIBCErrorSet(0, nullptr, 0);
  // One byte short fails with buffer-too-small and leaves every byte of the buffer as it was.
  EXPECT_EQ(NLIBCFileGetKeyValue(path.c_str(), "key", buf, 5, 0), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BUFFER_SMALL);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#')) << "buffer untouched";

  EXPECT_EQ(NLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), 6) << "length only";
  NLIBCErrorSet(0, nullptr, 0);
  // A non-null buffer of size 0 counts as too small, not as a length query; only a null buffer
  // asks for the length.
  EXPECT_EQ(NLIBCFileGetKeyValue(path.c_str(), "key", buf, 0, 0), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BUFFER_SMALL);
}

TEST_F(KeyValueFile, GetValueRejectsBadParametersAndMissingFile) {
  const std::string path = Path("f");
  kvtest::WriteFile(path, "key=v\n");
  char buf[8];
  struct Bad {
    const char* path;
    const char* key;
    char* buf;
    int size;
    int flags;
    int code;
  };
  const std::string missing = Path("missing");
  // Negative flags, a null path or key, and a null buffer with a nonzero size are bad parameters;
  // a missing file is an open failure.
  const Bad cases[] = {
      {path.c_str(), "key", buf, sizeof buf, -1, NLIBC_ERR_BAD_PARAM},
      {nullptr, "key", buf, sizeof buf, 0, NLIBC_ERR_BAD_PARAM},
      {path.c_str(), nullptr, buf, sizeof buf, 0, NLIBC_ERR_BAD_PARAM},
      {path.c_str(), "key", nullptr, 5, 0, NLIBC_ERR_BAD_PARAM},
      {missing.c_str(), "key", buf, sizeof buf, 0, NLIBC_ERR_OPEN},
  };
  for (const Bad& c : cases) {
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), c.code);
  }
  // Only regular files are read: a directory is refused.
  NLIBCErrorSet(0, nullptr, 0);
  // dir_ is the scratch directory itself.
  EXPECT_EQ(NLIBCFileGetKeyValue(dir_.c_str(), "key", buf, sizeof buf, 0), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_OPEN);
}

TEST_F(KeyValueFile, GetValueLastMatchFlag) {
  const std::string path = Path("f");
  kvtest::WriteFile(path, "key=1\nkey=22\nkey=\nkey\n");
  char buf[8];
  // Flags 0 takes the first line that has a value.
  EXPECT_EQ(NLIBCFileGetKeyValue(path.c_str(), "key", buf, sizeof buf, 0), 2);
  EXPECT_STREQ(buf, "1");
  // Later lines replace earlier results; lines without a value do not count.
  EXPECT_EQ(NLIBCFileGetKeyValue(path.c_str(), "key", buf, sizeof buf, NLIBC_KV_LAST_MATCH), 3);
  EXPECT_STREQ(buf, "22");
  NLIBCErrorSet(0, nullptr, 0);
  // Size 2 would hold the first value "1" but not the last one, so the call fails.
  EXPECT_EQ(NLIBCFileGetKeyValue(path.c_str(), "key", buf, 2, NLIBC_KV_LAST_MATCH), -1)
      << "the last result does not fit";
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BUFFER_SMALL);
}

// The file is read in blocks; a key line cut at any byte by a block end reads and rewrites the
// same as a whole one.
TEST_F(KeyValueFile, KeyLineAcrossBlockBoundaries) {
  // 23 bytes: a quoted key, blanks around '=', and a quoted value that holds an '=' and must read
  // as va=lue (7 with its NUL).
  const std::string key_line = "  \"key\"  =  \"va=lue\"  \n";
  const std::string near_line = "key2 = x\n";  // shares the key's first bytes
  // Both sizes are tried, so the result does not depend on which block size the reader uses.
  for (const size_t block : {size_t{64} * 1024, size_t{128} * 1024}) {
    for (size_t cut = 0; cut <= key_line.size(); ++cut) {
      // Lines of 100 bytes, then a filler line so that the key line starts `cut` bytes before
      // the block end.
      const size_t start = block - cut;
      std::string head;
      while (head.size() + 100 + 10 < start) head += "a" + std::string(97, 'b') + "=\n";
      head += std::string(start - head.size() - 1, 'c') + "\n";
      ASSERT_EQ(head.size(), start);
      const std::string tail = near_line + "z=1";
      const std::string path = Path("f");
      kvtest::WriteFile(path, head + key_line + tail);
      SCOPED_TRACE(::testing::Message() << "block " << block << " cut " << cut);

      char buf[16];
      ASSERT_EQ(NLIBCFileGetKeyValue(path.c_str(), "key", buf, sizeof buf, 0), 7);
      EXPECT_STREQ(buf, "va=lue");
      // The format writes the value quoted; the key's own spelling before the '=' stays.
      ASSERT_EQ(NLIBCFileSetKeyValue(path.c_str(), "key", "N", "%s=\"%s\"\n"), 1);
      // Comparing with == inside EXPECT_TRUE keeps a failure from printing two files of over 64
      // KiB.
      EXPECT_TRUE(kvtest::ReadFile(path) == head + "  \"key\"  =\"N\"\n" + tail);
    }
  }
}

TEST_F(KeyValueFile, LongLinesAndValues) {
  const std::string path = Path("f");
  const std::string long_value(300 * 1024, 'v');
  // The first line has no '='; the second's key piece is "key", blanks and 'x', which does not
  // trim to key; the third is another key; so only the last line, with its 300 KiB quoted value,
  // matches.
  const std::string content = std::string(200 * 1024, 'x') + "\n" +  // no '=' at all
                              "key" + std::string(100 * 1024, ' ') + "x=no\n" +
                              "key2=" + std::string(150 * 1024, 'y') + "\n" + "key" +
                              std::string(100 * 1024, ' ') + "=\t\"" + long_value + "\"\n";
  kvtest::WriteFile(path, content);

  const int n = NLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0);
  // 307201 is the 300 KiB value plus its NUL.
  ASSERT_EQ(n, static_cast<int>(long_value.size()) + 1);
  std::string buf(static_cast<size_t>(n), '\0');
  ASSERT_EQ(NLIBCFileGetKeyValue(path.c_str(), "key", buf.data(), n, 0), n);
  // c_str() stops the comparison at the NUL the read wrote.
  EXPECT_TRUE(buf.c_str() == long_value);

  ASSERT_EQ(NLIBCFileSetKeyValue(path.c_str(), "key", "short", nullptr), 1);
  // Everything through the LF before the last line stays; of the last line only "key" and the
  // blanks before '=' remain, and the tab and quoted value after it are replaced.
  const std::string expected = content.substr(0, content.rfind("\n", content.size() - 2) + 1) +
                               "key" + std::string(100 * 1024, ' ') + "=short\n";
  EXPECT_TRUE(kvtest::ReadFile(path) == expected);
}

TEST_F(KeyValueFile, CheckKeyValue) {
  const std::string path = Path("f");
  kvtest::WriteFile(path, "on=YES\noff=no\nempty=\"\"\nlong=" + std::string(512, 'y') +
                              "\nedge=" + std::string(511, 'y') + "\n");
  struct Case {
    const char* key;
    const char* expected;
    int result;
  };
  // Comparison ignores letter case; an absent key returns the given default 7; a 511-byte stored
  // value does not match "yes" but does match a 511-byte expectation, checked below.
  const Case cases[] = {
      {"on", "yes", 1},     {"on", "Yes", 1}, {"off", "yes", 0},  {"empty", "", 1},
      {"absent", "yes", 7}, {"long", "y", 0}, {"edge", "yes", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NLIBCFileCheckKeyValue(path.c_str(), c.key, c.expected, 7), c.result) << c.key;
  }
  EXPECT_EQ(NLIBCFileCheckKeyValue(path.c_str(), "edge", std::string(511, 'Y').c_str(), 7), 1);
  // A missing file gives 0, not the default.
  EXPECT_EQ(NLIBCFileCheckKeyValue(Path("missing").c_str(), "on", "yes", 7), 0);
  NLIBCErrorSet(0, nullptr, 0);
  // A null expected value is a bad parameter with result 0.
  EXPECT_EQ(NLIBCFileCheckKeyValue(path.c_str(), "on", nullptr, 7), 0);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
}

TEST_F(KeyValueFile, IsRegular) {
  kvtest::WriteFile(Path("file"), "x");
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file", Path("to_file").c_str()), 0);
  ASSERT_EQ(::symlink("dir", Path("to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
  // Links are followed, so only a link to a regular file counts; a directory, a link to one, a
  // dangling link and a missing name do not.
  const std::pair<const char*, int> cases[] = {
      {"file", 1}, {"to_file", 1}, {"dir", 0}, {"to_dir", 0}, {"dangling", 0}, {"missing", 0},
  };
  for (const auto& [name, result] : cases) {
    EXPECT_EQ(NLIBCFileIsRegular(Path(name).c_str()), result) << name;
  }
  // A device node is not a regular file.
  EXPECT_EQ(NLIBCFileIsRegular("/dev/null"), 0);
  EXPECT_EQ(NLIBCFileIsRegular(nullptr), 0);
}

// ---- Writing ----

TEST_F(KeyValueFile, SetValueFormats) {
  struct Case {
    const char* format;
    const char* line;  // the line written for key "key" and value "v a"; null: rejected
  };
  // Formats built from plain %s and %% are accepted, and "%s\n" writes the key alone; another
  // conversion, a width, a third %s or a lone trailing % is refused.
  const Case cases[] = {
      {nullptr, "key=v a\n"},     {"%s=\"%s\"\n", "key=\"v a\"\n"},
      {"%s: %s\n", "key: v a\n"}, {"100%% %s=%s\n", "100% key=v a\n"},
      {"%s\n", "key\n"},          {"%d=%s\n", nullptr},
      {"%s=%s%s\n", nullptr},     {"%s=%s%", nullptr},
      {"%5s=%s\n", nullptr},      {"%s=%n\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format != nullptr ? c.format : "(null)");
    const std::string created = Path("created");
    const std::string existing = Path("existing");
    ::unlink(created.c_str());
    kvtest::WriteFile(existing, "a=1\nkey=old\nb=2\n");
    if (c.line == nullptr) {
      for (const std::string& p : {created, existing}) {
        NLIBCErrorSet(0, nullptr, 0);
        // The refusal comes before the file is touched, whether it exists or not.
        EXPECT_EQ(NLIBCFileSetKeyValue(p.c_str(), "key", "v a", c.format), -1);
        EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
      }
      EXPECT_EQ(::access(created.c_str(), F_OK), -1);
      EXPECT_EQ(kvtest::ReadFile(existing), "a=1\nkey=old\nb=2\n");
      continue;
    }
    EXPECT_EQ(NLIBCFileSetKeyValue(created.c_str(), "key", "v a", c.format), 1);
    EXPECT_EQ(kvtest::ReadFile(created), c.line);
    EXPECT_EQ(NLIBCFileSetKeyValue(existing.c_str(), "key", "v a", c.format), 1);
    // The key line is replaced where it stood, between a=1 and b=2.
    EXPECT_EQ(kvtest::ReadFile(existing), std::string("a=1\n") + c.line + "b=2\n");
  }
}

TEST_F(KeyValueFile, SetValueRejectsNullArguments) {
  const std::string path = Path("f");
  for (const auto& [p, k, v] :
       {std::tuple<const char*, const char*, const char*>{nullptr, "k", "v"},
        {path.c_str(), nullptr, "v"},
        {path.c_str(), "k", nullptr}}) {
    NLIBCErrorSet(0, nullptr, 0);
    // Each null argument is refused with bad-parameter, and no file is created.
    EXPECT_EQ(NLIBCFileSetKeyValue(p, k, v, nullptr), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  }
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
}

TEST_F(KeyValueFile, RewriteKeepsOwnerGroupAndMode) {
  struct Attr {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  // Set-id bits show that the owner is given before the mode (a change of owner clears them).
  const Attr cases[] = {{0, 0, 0644}, {4321, 8765, 06640}, {1, 2, 01751}, {0, 0, 0}};
  for (const Attr& a : cases) {
    SCOPED_TRACE(::testing::Message() << a.uid << ":" << a.gid << " " << std::oct << a.mode);
    const std::string path = Path("f");
    ::unlink(path.c_str());
    kvtest::WriteFile(path, "a=1\nkey=old\n");
    ASSERT_EQ(::chown(path.c_str(), a.uid, a.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), a.mode), 0);
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    ASSERT_EQ(NLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr), 1);
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, a.uid);
    EXPECT_EQ(after.st_gid, a.gid);
    // 07777 keeps the permission, set-id and sticky bits and drops the file type.
    EXPECT_EQ(after.st_mode & 07777, a.mode);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not written in place";
    EXPECT_EQ(kvtest::ReadFile(path), "a=1\nkey=new\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"f"});
  }
}

TEST_F(KeyValueFile, MissingFileIsCreatedWithProcessDefaults) {
  // Under umask 027 the new file must come out 0640, which shows the process mask applied to the
  // creation mode.
  const mode_t old_mask = ::umask(027);
  const std::string path = Path("new.conf");
  const int rc = NLIBCFileSetKeyValue(path.c_str(), "key", "v", "%s=\"%s\"\n");
  ::umask(old_mask);
  ASSERT_EQ(rc, 1);
  EXPECT_EQ(kvtest::ReadFile(path), "key=\"v\"\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A file that exists but cannot be opened for reading is never replaced or truncated: only a
// missing file is created, and the creation follows no symbolic link.
TEST_F(KeyValueFile, UnopenableTargetIsLeftAlone) {
  // Root ignores permission bits; a child without that privilege cannot read a write-only
  // file but could write it.
  const std::string write_only = Path("write_only");
  kvtest::WriteFile(write_only, "keep=me\n");
  ASSERT_EQ(::chmod(write_only.c_str(), 0200), 0);
  // In a child without the permission override, the write-only file cannot be opened for reading;
  // the call must then fail with an open error instead of writing a new file over it.
  const kvtest::ChildResult r = kvtest::RunInChild(kvtest::DropDacOverride, [&] {
    const int rc = NLIBCFileSetKeyValue(write_only.c_str(), "key", "v", nullptr);
    return std::pair{rc, NLIBCErrorGetCode()};
  });
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.code, NLIBC_ERR_OPEN);
  EXPECT_EQ(kvtest::ReadFile(write_only), "keep=me\n");

  // A symbolic-link loop (ELOOP) and a link to a missing file.
  ASSERT_EQ(::symlink("loop", Path("loop").c_str()), 0);
  ASSERT_EQ(::symlink("target", Path("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  // A link loop, a link to a missing target and a directory all fail to open; the dangling link is
  // not followed to create "target", and nothing appears inside the directory.
  for (const char* name : {"loop", "dangling", "dir"}) {
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NLIBCFileSetKeyValue(Path(name).c_str(), "key", "v", nullptr), -1) << name;
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_OPEN) << name;
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling", "dir", "loop", "write_only"}));
  EXPECT_TRUE(std::filesystem::is_empty(Path("dir")));
}

// A rewrite that fails at any step leaves the file byte for byte as it was and no temporary
// file behind.
TEST_F(KeyValueFile, FailedRewriteLeavesFileAsItWas) {
  std::string content;
  // 2000 lines make the file far larger than the 4096-byte size limit used below, and the key that
  // changes is near the end.
  for (int i = 0; i < 2000; ++i)
    content += "k" + std::to_string(i) + " = \"value " + std::to_string(i) + "\"\n";
  content += "tail=no newline";
  struct Case {
    const char* name;
    std::function<bool()> setup;  // in the child, before the call
    int code;
  };
  // A local copy lets the setup lambda capture the path by value.
  const std::string dir = dir_;
  const Case cases[] = {
      // The directory is not writable: the temporary file cannot be created.
      {"temp_not_creatable",
       [dir] { return ::chmod(dir.c_str(), 0555) == 0 && kvtest::DropDacOverride(); },
       NLIBC_ERR_OPEN},
      // The file size limit stops the copy part way.
      {"write_fails",
       [] {
         // With SIGXFSZ ignored, a write past the 4096-byte limit fails instead of killing the
         // child.
         const rlimit lim{4096, 4096};
         return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
       },
       NLIBC_ERR_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("f.conf");
    kvtest::WriteFile(path, content);
    const kvtest::ChildResult r = kvtest::RunInChild(c.setup, [&] {
      const int rc = NLIBCFileSetKeyValue(path.c_str(), "k1999", "changed", nullptr);
      return std::pair{rc, NLIBCErrorGetCode()};
    });
    ::chmod(dir_.c_str(), 0700);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, c.code);
    // The original bytes, and a directory holding only f.conf, show that no temporary file
    // survives.
    EXPECT_TRUE(kvtest::ReadFile(path) == content);
    EXPECT_EQ(Names(), std::vector<std::string>{"f.conf"});
  }
}

}  // namespace
