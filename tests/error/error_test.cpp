// Error state and the line appender.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/core/error/error.h"
#include "tests/scratch_dir.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scratch directory under the test's working directory (the build tree).
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.Valid()); }
  oxn_test::ScratchDir scratch_{"scratch-error"};
  // Bound by reference to the scratch object's path; this works because scratch_ is declared above
  // and so is built first.
  const std::string& dir_ = scratch_.Path();
};

TEST(ErrorState, FreshThreadStartsEmptyAndThreadsDoNotShare) {
  NLIBCErrorSet(0x0D00, "main_thread", 7);
  int code = -1;
  const char* file = "x";
  int line = -1;
  std::thread([&] {
    code = NLIBCErrorGetCode();
    file = NLIBCErrorGetFile();
    line = NLIBCErrorGetLine();
    NLIBCErrorSet(0x0900, "other_thread", 9);
  }).join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(line, 0);
  EXPECT_EQ(NLIBCErrorGetCode(), 0x0D00);
  EXPECT_STREQ(NLIBCErrorGetFile(), "main_thread");
  EXPECT_EQ(NLIBCErrorGetLine(), 7);
}

// Once set, the first failure's code, file and line stay after a later successful call. The file
// name is copied into a std::string so it can be compared after that call.
TEST_F(ScratchDir, FailureIsKeptAcrossLaterSuccess) {
  ASSERT_EQ(NLIBCErrorLogSet(dir_.c_str(), "text"), -1);  // a directory cannot be appended to
  const int code = NLIBCErrorGetCode();
  const std::string file = NLIBCErrorGetFile();
  const int line = NLIBCErrorGetLine();
  EXPECT_EQ(code, 0x0900);
  EXPECT_EQ(file, "error.cpp");
  EXPECT_GT(line, 0);

  ASSERT_EQ(NLIBCErrorLogSet((dir_ + "/log").c_str(), "ok"), 0);
  EXPECT_EQ(NLIBCErrorGetCode(), code);
  EXPECT_EQ(NLIBCErrorGetFile(), file);
  EXPECT_EQ(NLIBCErrorGetLine(), line);
}

TEST_F(ScratchDir, LogSetAppendsLinesAndCreatesTheFile) {
  const std::string log = dir_ + "/sub.log";
  ASSERT_EQ(NLIBCErrorLogSet(log.c_str(), "first"), 0);
  ASSERT_EQ(NLIBCErrorLogSet(log.c_str(), "ends in newline\n"), 0);
  ASSERT_EQ(NLIBCErrorLogSet(log.c_str(), ""), 0);
  // A newline is always appended, even after text that already ends in one: "first\n", then "ends
  // in newline\n\n", then "\n" for the empty text.
  EXPECT_EQ(Slurp(log), "first\nends in newline\n\n\n");
}

TEST(ErrorState, LogSetReportsALineThatCouldNotBeWritten) {
  // Clears the state so the code checked below can only come from this call.
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCErrorLogSet("/dev/full", "no room"), -1);
  // /dev/full opens but refuses the write, so this gives 0x0B00 rather than the 0x0900 seen when a
  // directory cannot be appended to.
  EXPECT_EQ(NLIBCErrorGetCode(), 0x0B00);
}

TEST(ErrorState, LogSetRejectsNullArguments) {
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCErrorLogSet(nullptr, "x"), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), 0x0D00);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCErrorLogSet("unused", nullptr), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), 0x0D00);
}

}  // namespace
