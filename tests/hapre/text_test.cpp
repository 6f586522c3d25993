// The pieces of the high-availability pre-hooks that need no cluster: the bounded formatter,
// the whole-stream reader, the JSON readers of the web-API answers and the branches inserted
// into the dispatch script by the real stream editor.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/ha_pair.h"
#include "tests/scratch_dir.h"
#include "updater/hooks/ha_hooks.h"

namespace oxn_test {
namespace {

using oxn::hooks::HaBranch;

// FormatBounded returns the length it wrote, or -1 when the text and its terminator need more room
// than the buffer has; with 512 bytes, 511 characters fit and 512 do not.
TEST(FormatBounded, FailsWhenTheTextDoesNotFit) {
  struct Case {
    size_t length;
    int expected;
  };
  for (const Case c : {Case{0, 0}, Case{10, 10}, Case{511, 511}, Case{512, -1}, Case{600, -1}}) {
    char buf[512];
    const std::string text(c.length, 'x');
    EXPECT_EQ(FormatBounded(buf, sizeof buf, "%s", text.c_str()), c.expected) << c.length;
    // Only a call that succeeded has its content checked; after -1, nothing is required of buf.
    if (c.expected >= 0) {
      EXPECT_EQ(std::string(buf), text);
    }
  }
}

// The deleter lets ReadAll hand the reader's text to free on every return path.
struct Freed {
  void operator()(char* p) const { std::free(p); }
};

// Reads what stream holds; size 0 and no text on failure.
std::pair<size_t, std::string> ReadAll(FILE* stream) {
  char* text = nullptr;
  // The size counts the terminating NUL that the reader appends, so n bytes of text give n + 1,
  // and only 0 means failure; the string built below drops that last byte.
  const size_t size = ReadAllFromStream(stream, &text);
  std::unique_ptr<char, Freed> owner(text);
  if (size == 0) {
    EXPECT_EQ(text, nullptr);
    return {0, ""};
  }
  EXPECT_EQ(text[size - 1], '\0');
  return {size, std::string(text, size - 1)};
}

// The step 7 shares no factor with 26, so the letters cycle through the whole alphabet and the
// data holds no NUL byte that could end a text early.
std::string Pattern(size_t length) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(ReadAllFromStream, ReadsEveryLengthAroundTheBlockSize) {
  // The lengths sit on each side of 1024 and 2048, and 10000 needs several rounds.
  for (const size_t length : {0ul, 1ul, 1022ul, 1023ul, 1024ul, 1025ul, 2046ul, 2047ul, 2048ul, 2049ul, 10000ul}) {
    std::string data = Pattern(length);
    FILE* stream = fmemopen(data.data(), data.size() + 1, "r");  // +1: fmemopen needs a non-empty buffer
    ASSERT_NE(stream, nullptr);
    // fmemopen in read mode ends at the buffer size: read the given length only.
    std::string expected = data;
    // The stream holds length + 1 bytes, the last of them the string's own NUL. The text read is
    // the data plus that NUL, and the size adds the reader's terminator: length 1023 gives a
    // 1024-byte text and size 1025.
    expected.push_back('\0');
    const auto [size, text] = ReadAll(stream);
    std::fclose(stream);
    EXPECT_EQ(size, expected.size() + 1) << length;
    EXPECT_EQ(text, expected) << length;
  }
}

// A stream that hands out at most 100 bytes per read; with interrupt, every fifth read fails
// with EINTR.
struct Pieces {
  std::string data;
  bool interrupt = false;
  size_t pos = 0;
  int calls = 0;
};

ssize_t PiecesRead(void* cookie, char* buf, size_t size) {
  auto* p = static_cast<Pieces*>(cookie);
  // The counter moves on every call, so with interrupt the fifth, tenth and later calls fail. 3000
  // bytes need 30 reads of 100, so the failure always comes before the end.
  if (++p->calls % 5 == 0 && p->interrupt) {
    errno = EINTR;
    return -1;
  }
  // At the end pos equals the data size, so n is 0 and the zero return reads as end of file.
  const size_t n = std::min({size, size_t{100}, p->data.size() - p->pos});
  std::memcpy(buf, p->data.data() + p->pos, n);
  p->pos += n;
  return static_cast<ssize_t>(n);
}

TEST(ReadAllFromStream, SmallPiecesAreReadWholeAndAFailedReadStoresNothing) {
  for (const bool interrupt : {false, true}) {
    Pieces pieces{Pattern(3000), interrupt};
    FILE* stream = fopencookie(&pieces, "r", cookie_io_functions_t{PiecesRead, nullptr, nullptr, nullptr});
    ASSERT_NE(stream, nullptr);
    // With _IONBF, stdio keeps no buffer of its own for this stream.
    setvbuf(stream, nullptr, _IONBF, 0);
    const auto [size, text] = ReadAll(stream);
    std::fclose(stream);
    // A failed read sets the stream's error indicator: the reader gives up without a text.
    EXPECT_EQ(size, interrupt ? 0u : 3001u);
    EXPECT_EQ(text, interrupt ? "" : pieces.data);
  }
}

TEST(ReadAllFromStream, PipeWrittenIn100BytePiecesIsReadWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data = Pattern(4321);
  // The writer sends 4321 bytes in 44 writes, the last of them 21 bytes, with a millisecond
  // between them, so the reader meets short reads and an empty pipe. Closing the write end gives
  // the reader end of file.
  std::thread writer([&] {
    for (size_t pos = 0; pos < data.size(); pos += 100) {
      const size_t n = std::min<size_t>(100, data.size() - pos);
      ASSERT_EQ(write(fds[1], data.data() + pos, n), static_cast<ssize_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fds[1]);
  });
  FILE* stream = fdopen(fds[0], "r");
  ASSERT_NE(stream, nullptr);
  const auto [size, text] = ReadAll(stream);
  // The join comes after the read, because the writer ends only once everything is written; fclose
  // then closes fds[0].
  writer.join();
  std::fclose(stream);
  EXPECT_EQ(size, data.size() + 1);
  EXPECT_EQ(text, data);
}

TEST(ReadAllFromStream, BadParametersAndReadErrorsStoreNothing) {
  char* text = nullptr;
  // Each bad parameter returns 0: a null stream, a null result pointer, and a result pointer that
  // already holds a value, which is left as it was.
  EXPECT_EQ(ReadAllFromStream(nullptr, &text), 0u);
  EXPECT_EQ(text, nullptr);
  char data[] = "abc";
  FILE* stream = fmemopen(data, 3, "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAllFromStream(stream, nullptr), 0u);
  char held[] = "held";
  char* occupied = held;
  EXPECT_EQ(ReadAllFromStream(stream, &occupied), 0u);
  EXPECT_EQ(occupied, held);
  std::fclose(stream);

  // A stream open for writing only cannot be read.
  FILE* write_only = std::tmpfile();
  ASSERT_NE(write_only, nullptr);
  // The duplicate descriptor is wrapped in mode "w", so this FILE refuses reads even though
  // tmpfile opened the file for update.
  FILE* wo = fdopen(dup(fileno(write_only)), "w");
  ASSERT_NE(wo, nullptr);
  EXPECT_EQ(ReadAllFromStream(wo, &text), 0u);
  EXPECT_EQ(text, nullptr);
  std::fclose(wo);
  // Both FILEs are closed: wo owns the duplicate descriptor and write_only owns the original.
  std::fclose(write_only);
}

TEST(WebApiJson, KptiSettingAndSuccess) {
  struct Case {
    const char* text;
    int setting;
    bool success;
  };
  // Only JSON booleans count. The setting is 1 or 0 for a boolean under "data", and success is
  // true only for a top-level boolean true. Strings, numbers, a missing key, a non-object root,
  // and empty or truncated text give -1 and false.
  const Case cases[] = {
      {R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})", 1, true},
      {R"({"data":{"enable_spectre_meltdown_mitigation":false}})", 0, false},
      {R"({"data":{"enable_spectre_meltdown_mitigation":"true"},"success":"true"})", -1, false},
      {R"({"data":{"enable_spectre_meltdown_mitigation":1},"success":1})", -1, false},
      {R"({"data":"enable_spectre_meltdown_mitigation"})", -1, false},
      {R"({"success":false})", -1, false},
      {R"([true])", -1, false},
      {R"(true)", -1, false},
      {"", -1, false},
      {"{\"data\":{", -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oxn::hooks::KptiSettingFromJson(c.text), c.setting) << c.text;
    EXPECT_EQ(oxn::hooks::WebApiSucceeded(c.text), c.success) << c.text;
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// This gives the shell's exit status, or -1 when the shell did not end by exiting.
int RunSh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HaBranchExpression, SedInsertsOneValidBranchBeforeTheAnchor) {
  ScratchDir dir("hapre");
  ASSERT_TRUE(dir.Valid());
  struct Case {
    HaBranch branch;
    const char* label;
    const char* anchor;
  };
  // For the patch check, the label is the anchor itself, so the edited script holds it twice: once
  // for the new branch and once for the existing branch after it. For the update pre-hook, the
  // label is new and the anchor is the "STRUCT  " branch.
  for (const Case c : {Case{HaBranch::kPatchCheck, "\"P_CHKREQ\")", "\"P_CHKREQ\")"},
                       Case{HaBranch::kUpdatePre, "\"UPDT_PRE\")", "\"STRUCT  \")"}}) {
    const std::string script = dir / "handle_ais.sh";
    std::ofstream(script) << sim::SampleDispatchScript();
    const pid_t pid = fork();
    // The child runs the real sed on the file in place; _exit(127) keeps a failed exec from
    // returning into the test inside the forked process.
    if (pid == 0) {
      const std::string expression = oxn::hooks::HaBranchExpression(c.branch);
      execl("/bin/sed", "sed", "-i", expression.c_str(), script.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A status of 0 means sed exited normally with status 0.
    ASSERT_EQ(status, 0);
    const std::string edited = Slurp(script);
    // The branch is valid shell, placed before the anchor, carries its marker once, and the
    // text of the inserted lines holds no stray backslash.
    EXPECT_EQ(RunSh("/bin/sh -n '" + script + "'"), 0) << edited;
    const size_t marker = edited.find(oxn::hooks::HaBranchMarker(c.branch));
    ASSERT_NE(marker, std::string::npos);
    const std::string log_line = std::string("log \"") + oxn::hooks::HaBranchMarker(c.branch) + "\"";
    // When the first and last occurrences are at the same position, the log line is not there
    // twice.
    EXPECT_EQ(edited.find(log_line), edited.rfind(log_line));
    const size_t label = edited.find(c.label);
    EXPECT_LT(label, marker);
    // When the label and the anchor are the same text, the search starts one byte past the label
    // to reach the anchor's second occurrence.
    EXPECT_LT(marker, edited.find(c.anchor, label + (std::strcmp(c.label, c.anchor) == 0 ? 1 : 0)));
    // The inserted branch ends by sending its body to the background and closing the case arm. The
    // backslash check covers everything from the label to that end.
    const size_t end = edited.find("}&\n;;\n", marker);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(edited.substr(label, end - label).find('\\'), std::string::npos);
  }
}

}  // namespace
}  // namespace oxn_test
