// Tests of NLIBCProcPopen / NLIBCProcPopenv / NLIBCProcPclose with real child processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"
#include "tests/proc/proc_test_util.h"

namespace {

using proc_test::ReadFile;
using proc_test::ScratchDir;

// Reads until the wrapper returns nullptr at end of input; lines longer than the buffer arrive in
// pieces and are joined unchanged.
std::string ReadAll(FILE* fp) {
  std::string text;
  char buf[256];
  while (NLIBCProcFgets(buf, sizeof buf, fp) != nullptr) {
    text += buf;
  }
  return text;
}

// Writes one line to standard output and one to standard error, so each mode's result shows which
// stream reaches the pipe.
constexpr const char* kOutAndErr = "echo out; echo err >&2";

TEST(ProcPopenTest, ReadModesRouteStandardOutputAndError) {
  struct Case {
    const char* mode;
    const char* expected;
  };
  // 'B' sends both streams to the pipe and 'E' only standard error; with both letters the later
  // one decides, so "rBE" gives err only and "rEB" both. The 'r' need not come first, and 'e'
  // leaves the routing as in "r".
  for (const Case& c : {Case{"r", "out\n"}, Case{"re", "out\n"}, Case{"rB", "out\nerr\n"},
                        Case{"rE", "err\n"}, Case{"rBE", "err\n"}, Case{"rEB", "out\nerr\n"},
                        Case{"Br", "out\nerr\n"}}) {
    FILE* fp = NLIBCProcPopen("/bin/sh", c.mode, "-c", kOutAndErr);
    ASSERT_NE(fp, nullptr) << c.mode;
    EXPECT_EQ(ReadAll(fp), c.expected) << c.mode;
    EXPECT_EQ(NLIBCProcPclose(fp), 0) << c.mode;
  }
}

TEST(ProcPopenTest, WriteModeFeedsStandardInput) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  const std::string out = dir / "copy";
  // The shell copies its input to a file, which is read only after pclose has waited for the
  // child, so the copy is complete.
  const std::string script = "cat > " + out;
  FILE* fp = NLIBCProcPopen("/bin/sh", "w", "-c", script.c_str());
  ASSERT_NE(fp, nullptr);
  EXPECT_GE(std::fputs("hello\nworld\n", fp), 0);
  EXPECT_EQ(NLIBCProcPclose(fp), 0);
  EXPECT_EQ(ReadFile(out), "hello\nworld\n");
}

// Where the child's standard streams point: each is either the pipe to the caller or
// "/dev/null", never a stream inherited from the caller.
TEST(ProcPopenTest, StreamsNotOnThePipeGoToDevNull) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  const std::string out = dir / "streams";
  // The links are read before the report's redirection replaces the shell's fd 1.
  const char* script =
      "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2);"
      "echo \"$a $b $c\" > \"$1\"";
  struct Case {
    const char* mode;
    const char* in;  // "pipe" or "null", for fds 0, 1, 2
    const char* out;
    const char* err;
  };
  for (const Case& c : {Case{"r", "null", "pipe", "null"}, Case{"rB", "null", "pipe", "pipe"},
                        Case{"rE", "null", "null", "pipe"}, Case{"w", "pipe", "null", "null"},
                        Case{"wB", "pipe", "null", "null"}}) {
    // The report file is emptied before each case so a run that writes nothing cannot pass on the
    // previous case's report.
    ASSERT_TRUE(proc_test::WriteFile(out, ""));
    // "sh" becomes the script's $0 and the report path its $1.
    FILE* fp = NLIBCProcPopen("/bin/sh", c.mode, "-c", script, "sh", out.c_str());
    ASSERT_NE(fp, nullptr) << c.mode;
    // The caller's end of the pipe; both ends of a Linux pipe show the same "pipe:[inode]" link
    // text, so a child fd on that pipe reads as this string.
    const std::string pipe = proc_test::OpenDescriptors()[fileno(fp)];
    ASSERT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
    // Only read modes have an output to drain; the script sends its report to the file, so nothing
    // arrives on the pipe.
    if (c.mode[0] == 'r') {
      EXPECT_EQ(ReadAll(fp), "") << c.mode;
    }
    EXPECT_EQ(NLIBCProcPclose(fp), 0) << c.mode;
    const auto name = [&pipe](const char* kind) {
      return std::string(kind) == "pipe" ? pipe : std::string("/dev/null");
    };
    EXPECT_EQ(ReadFile(out), name(c.in) + " " + name(c.out) + " " + name(c.err) + "\n") << c.mode;
  }
}

TEST(ProcPopenTest, BadModesAndParametersFailWith0x0D00) {
  const char* const argv[] = {"/bin/true", nullptr};
  // Each mode has no r or w, has both, or carries a character outside the accepted set (letter
  // case and a trailing blank count); the final NoChildrenLeft check shows no child was started
  // for any of them.
  for (const char* mode : {"", "rw", "wr", "x", "rx", "B", "e", "p", "R", "r "}) {
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NLIBCProcPopenv("/bin/true", mode, argv), nullptr) << '"' << mode << '"';
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM) << '"' << mode << '"';
  }
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcPopenv(nullptr, "r", argv), nullptr);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcPopenv("/bin/true", nullptr, argv), nullptr);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcPopenv("/bin/true", "r", nullptr), nullptr);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcPopen(nullptr, "r"), nullptr);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  EXPECT_TRUE(proc_test::NoChildrenLeft());
}

TEST(ProcPopenTest, PcloseReturnsTheWaitStatus) {
  FILE* fp = NLIBCProcPopen("/bin/sh", "r", "-c", "exit 3");
  ASSERT_NE(fp, nullptr);
  // 768 is the wait status of exit code 3, that is 3 << 8.
  EXPECT_EQ(NLIBCProcPclose(fp), 768);

  // The shell signals itself, so the status reports termination by SIGTERM rather than an exit
  // code.
  fp = NLIBCProcPopen("/bin/sh", "r", "-c", "kill -TERM $$");
  ASSERT_NE(fp, nullptr);
  const int status = NLIBCProcPclose(fp);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

  // A program that cannot be executed: the child exits with 127.
  fp = NLIBCProcPopen("/nonexistent/program", "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(NLIBCProcPclose(fp), 127 << 8);
}

TEST(ProcPopenTest, PcloseRefusesStreamsItDidNotOpenAndLeavesThemOpen) {
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcPclose(nullptr), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);

  // With a pipe of ours open, so that the foreign stream is not mistaken for it.
  FILE* ours = NLIBCProcPopen("/bin/sh", "r", "-c", "exit 5");
  ASSERT_NE(ours, nullptr);
  FILE* foreign = std::fopen("/dev/null", "r");
  ASSERT_NE(foreign, nullptr);
  // The refusal sets NLIBC_ERR_NOT_PIPE and leaves the stream's descriptor open, which fcntl
  // confirms before the test closes it.
  EXPECT_EQ(NLIBCProcPclose(foreign), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_NOT_PIPE);
  EXPECT_GE(fcntl(fileno(foreign), F_GETFD), 0) << "the foreign stream was closed";
  std::fclose(foreign);
  // Exit code 5 appears in the wait status as 5 << 8.
  EXPECT_EQ(NLIBCProcPclose(ours), 5 << 8);
}

TEST(ProcPopenTest, ArgumentListEndsAtFirstNull) {
  // With -c the first argument after the script becomes $0, so $# counts only "one"; "two" after
  // the null is never passed.
  FILE* fp = NLIBCProcPopen("/bin/sh", "r", "-c", "echo \"$0|$#|$*\"", "zero", "one", nullptr, "two");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ReadAll(fp), "zero|1|one\n");
  EXPECT_EQ(NLIBCProcPclose(fp), 0);
}

TEST(ProcPopenTest, CallersEndIsCloseOnExecOnlyWithLetterE) {
  FILE* plain = NLIBCProcPopen("/bin/cat", "w");
  FILE* kept = NLIBCProcPopen("/bin/cat", "we");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(kept, nullptr);
  // Without 'e' the caller's end stays inheritable; "we" sets FD_CLOEXEC on it.
  EXPECT_EQ(fcntl(fileno(plain), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fileno(kept), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(NLIBCProcPclose(kept), 0);
  EXPECT_EQ(NLIBCProcPclose(plain), 0);
}

// The caller's end of an open pipe is inheritable (no "e"), yet a later pipe child must not
// hold it: otherwise the first child would never see the end of its input.
TEST(ProcPopenTest, LaterPipeChildrenDoNotInheritEarlierPipes) {
  FILE* first = NLIBCProcPopen("/bin/cat", "w");
  ASSERT_NE(first, nullptr);
  // The probe looks in the second child for a descriptor with the number of the first pipe's
  // caller end; the first cat sees end of input only once every copy of that write end is closed.
  const std::string probe = "[ -e /proc/$$/fd/" + std::to_string(fileno(first)) + " ] && echo leaked || echo clean";
  FILE* second = NLIBCProcPopen("/bin/sh", "r", "-c", probe.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ReadAll(second), "clean\n");
  EXPECT_EQ(NLIBCProcPclose(second), 0);
  EXPECT_EQ(NLIBCProcPclose(first), 0);
}

TEST(ProcPopenTest, LetterPRunsAsTheExecutablesOwner) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  // mkdtemp creates the folder as 0700; opening it to 0755 lets the owner set below reach the
  // script.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string program = dir / "whoami.sh";
  ASSERT_TRUE(proc_test::WriteFile(program, "#!/bin/sh\nid -u\n", 0755));
  // Giving a file to another user needs root, and the plain "r" run below expects uid 0, so this
  // test assumes it runs as root.
  ASSERT_EQ(chown(program.c_str(), 65534, 65534), 0);

  // With 'p' the child runs as the script's owner, so id prints that uid; without it the child
  // keeps the caller's uid.
  FILE* fp = NLIBCProcPopen(program.c_str(), "rp");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ReadAll(fp), "65534\n");
  EXPECT_EQ(NLIBCProcPclose(fp), 0);

  fp = NLIBCProcPopen(program.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ReadAll(fp), "0\n");
  EXPECT_EQ(NLIBCProcPclose(fp), 0);

  // The owner cannot be switched to (no such user): the child exits with 127.
  ASSERT_EQ(chown(program.c_str(), 54321, 54321), 0);
  fp = NLIBCProcPopen(program.c_str(), "rp");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ReadAll(fp), "");
  EXPECT_EQ(NLIBCProcPclose(fp), 127 << 8);
}

}  // namespace
