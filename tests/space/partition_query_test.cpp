// The partition query through sfdisk: strict fields, the arguments it passes, and that the
// child is always waited for.
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sandbox.h"
#include "sim/storage.h"
#include "tests/scratch_dir.h"
#include "updater/precheck/precheck.h"

namespace {

// One row of the table: result is the expected return, the size column or -1, and start and type
// are checked only when result is not negative.
struct QueryCase {
  std::string name;
  std::optional<std::string> line;  // what sfdisk prints; nullopt: nothing
  // Status the sfdisk stub exits with; the "exit status is not judged" row shows that a
  // well-formed line is still read when this is 1.
  int exitStatus;
  int64_t result;
  uint64_t start;
  uint64_t type;
};

// No child of the calling process is left behind (running or unreaped).
void ExpectNoChild() {
  // Cleared first, so the ECHILD check proves this waitpid call set it; with WNOHANG, -1 and
  // ECHILD come only when no child exists, so both a running child and an unreaped one fail the
  // check.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Each row gets a fresh sandbox whose sfdisk stub prints only that row's line, so no parse result
// can carry over between rows.
TEST(PartitionQuery, ReadsOneStrictPartitionLine) {
  const std::vector<QueryCase> cases = {
      {"good", "/dev/sda5   2048   4982527   4980480  fd  Linux raid autodetect\n", 0, 4980480, 2048, 0xfd},
      {"tabs", "/dev/sda5\t2048\t4982527\t4980480\t83\tLinux\n", 0, 4980480, 2048, 0x83},
      {"upper-case type", "/dev/sda5 1 2 2 EE GPT\n", 0, 2, 1, 0xee},
      {"largest start", "/dev/sda5 18446744073709551615 2 2 83 Linux\n", 0, 2, UINT64_MAX, 0x83},
      {"largest size", "/dev/sda5 1 2 9223372036854775807 83 Linux\n", 0, INT64_MAX, 1, 0x83},
      {"exit status is not judged", "/dev/sda5 1 2 8 83 Linux\n", 1, 8, 1, 0x83},
      {"missing type name", "/dev/sda5   2048   4982527   4980480  83\n", 0, -1, 0, 0},
      {"missing type", "/dev/sda5   2048   4982527   4980480\n", 0, -1, 0, 0},
      {"only a device", "/dev/sda5\n", 0, -1, 0, 0},
      {"non-numeric start", "/dev/sda5 abc 4982527 4980480 83 Linux\n", 0, -1, 0, 0},
      {"non-numeric size", "/dev/sda5 2048 4982527 12x 83 Linux\n", 0, -1, 0, 0},
      {"non-numeric end", "/dev/sda5 2048 - 4980480 83 Linux\n", 0, -1, 0, 0},
      {"signed size", "/dev/sda5 2048 4982527 -1 83 Linux\n", 0, -1, 0, 0},
      {"non-hex type", "/dev/sda5 2048 4982527 4980480 zz Linux\n", 0, -1, 0, 0},
      {"start beyond 64 bits", "/dev/sda5 18446744073709551616 2 2 83 Linux\n", 0, -1, 0, 0},
      {"size beyond 63 bits", "/dev/sda5 1 2 9223372036854775808 83 Linux\n", 0, -1, 0, 0},
      {"size beyond 64 bits", "/dev/sda5 1 2 99999999999999999999999 83 Linux\n", 0, -1, 0, 0},
      {"type beyond 64 bits", "/dev/sda5 1 2 2 1ffffffffffffffff Linux\n", 0, -1, 0, 0},
      {"empty line", "\n", 0, -1, 0, 0},
      {"no line", std::nullopt, 0, -1, 0, 0},
      {"sfdisk failing", std::nullopt, 1, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario s;
    std::vector<sim::Partition> table;
    // With nullopt the table stays empty and the stub prints nothing; together with exitStatus 1
    // this makes the "sfdisk failing" row.
    if (c.line) {
      sim::Partition p;
      p.number = 5;
      p.line = c.line;
      table.push_back(p);
    }
    s.stubs.push_back(sim::SfdiskStub(table, c.exitStatus));
    sim::RunInSandbox(s, [&](sim::Sandbox& box) {
      // Preset to 7 so that a success which never wrote start or type shows up as a mismatch.
      uint64_t start = 7, type = 7;
      EXPECT_EQ(RCPartitionConfigs(5, "/dev/sda", &start, &type), c.result);
      // For the "good" row the fourth column, 4980480, is returned, start is the second column,
      // 2048, and "fd" is read as hex, giving 0xfd.
      if (c.result >= 0) {
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(type, c.type);
      }
      ExpectNoChild();
      const auto calls = box.Calls("/sbin/sfdisk");
      // Every row, rejected lines included, makes exactly one call: -N carries the partition
      // number and the disk is passed unchanged.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/sbin/sfdisk", "-l", "-uS", "-N5", "/dev/sda"}));
    });
  }
}

TEST(PartitionQuery, DiskNameWithOrWithoutDevPrefixAndBadArguments) {
  sim::Scenario s;
  s.stubs.push_back(sim::SfdiskStub(sim::UsualSystemDisk()));
  sim::RunInSandbox(s, [](sim::Sandbox& box) {
    uint64_t start = 0, type = 0;
    EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &type), 4980480);
    EXPECT_EQ(start, 2048u);
    EXPECT_EQ(RCPartitionConfigs(3, "/dev/sda", &start, &type), 1942000000);
    EXPECT_EQ(start, 9437184u);
    EXPECT_EQ(RCPartitionConfigs(2, "/dev/sdb", &start, &type), -1);  // no such partition: no line
    // Partition numbers 0 and -1, a null disk, a bare "/dev/" and an overlong name are all refused
    // before sfdisk runs, which is why only three calls are counted below.
    EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(-1, "sda", &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(1, "/dev/", &start, &type), -1);
    // A device name that does not fit the argument buffer is refused, not cut.
    EXPECT_EQ(RCPartitionConfigs(1, ("/dev/" + std::string(60, 'd')).c_str(), &start, &type), -1);
    const auto calls = box.Calls("/sbin/sfdisk");
    ASSERT_EQ(calls.size(), 3u);  // the refused arguments never reach sfdisk
    // The first call was made with "sda", so the /dev/ prefix is added to a bare disk name.
    EXPECT_EQ(calls[0].argv.back(), "/dev/sda");
    EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"/sbin/sfdisk", "-l", "-uS", "-N2", "/dev/sdb"}));
    ExpectNoChild();
  });
}

// A scenario's partition table (also from JSON) is answered by the sfdisk stand-in; an explicit
// stub of that path wins.
TEST(PartitionQuery, ScenarioPartitionTable) {
  // The scratch directory holds the scenario file only for the length of this test.
  oxn_test::ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  const std::string json = dir / "s.json";
  // The first entry prints end as start plus sectors minus one, 100 + 50 - 1 = 149, and type 131
  // in hex as "83"; the second entry supplies a raw line and, with no disk, falls to /dev/sda.
  std::ofstream(json) << R"({"partitions": [
      {"disk": "/dev/sdb", "number": 2, "start": 100, "sectors": 50, "type": 131, "type_name": "Linux"},
      {"number": 4, "line": "odd line"}]})";
  std::string error;
  const auto loaded = sim::LoadScenario(json, &error);
  ASSERT_TRUE(loaded.has_value()) << error;
  ASSERT_EQ(loaded->partitions.size(), 2u);
  EXPECT_EQ(loaded->partitions[1].disk, "/dev/sda");
  sim::RunInSandbox(*loaded, [](sim::Sandbox& box) {
    EXPECT_EQ(box.Run({"/sbin/sfdisk", "-l", "-uS", "-N2", "/dev/sdb"}).out, "/dev/sdb2   100   149   50  83  Linux\n");
    EXPECT_EQ(box.Run({"/sbin/sfdisk", "-l", "-uS", "-N4", "/dev/sda"}).out, "odd line");
    EXPECT_EQ(box.Run({"/sbin/sfdisk", "-l", "-uS", "-N2", "/dev/sda"}).out, "");
    EXPECT_EQ(box.Run({"/sbin/sfdisk", "-l", "-N2", "/dev/sdb"}).out, "");
  });

  sim::Scenario s = *loaded;
  // An explicit stub with an empty table and status 3 takes over from the scenario's partitions,
  // so the sdb2 line no longer appears.
  s.stubs.push_back(sim::SfdiskStub({}, 3));
  sim::RunInSandbox(s, [](sim::Sandbox& box) {
    const auto r = box.Run({"/sbin/sfdisk", "-l", "-uS", "-N2", "/dev/sdb"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
  });
}

}  // namespace
