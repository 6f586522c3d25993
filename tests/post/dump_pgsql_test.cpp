// The database dump of old installations through the real updater: on build 5873 the script is
// written (exactly the 431 bytes, owner-only), run by /bin/sh with the database tools as
// stand-ins, and removed; from 5874 on a stale script is removed and none is written; a link or
// another user's file planted at the script's name is never followed or run; a script that
// cannot be written whole is never run; none of it fails the update.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/post/post_fixture.h"

namespace post_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kExpectedScript =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/nimb/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/nimb/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/nimb/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > ${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

const std::string kDumpFile = std::string(sim::kPgDataDir) + "/pgsql-32bit.sql";

std::vector<std::vector<std::string>> Argvs(const sim::Sandbox& box, const std::string& program) {
  std::vector<std::vector<std::string>> argvs;
  for (const auto& call : box.Calls(program)) argvs.push_back(call.argv);
  return argvs;
}

// The text of the script as /bin/sh runs it: a stand-in pg_dumpall that prints it.
TEST(DumpPgsql, ScriptTextIsExactly431Bytes) {
  ASSERT_EQ(kExpectedScript.size(), 431u);
  SIM_REQUIRE_ROOT();
  auto s = Appliance("5873", false);
  sim::AddDatabaseTools(s);
  for (auto& stub : s.stubs) {
    if (stub.path == sim::kPgDumpAll) stub.shell += "; cat /tmp/.@DDPGDUMP.sh > /run/script-copy";
  }
  const auto run = RunSmallUpdate(s, sim::LinkDatabaseFolder);
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.box->ReadFile("/run/script-copy"), kExpectedScript);
}

TEST(DumpPgsql, Build5873WritesRunsAndRemovesTheScript) {
  SIM_REQUIRE_ROOT();
  for (const bool s20 : {true, false}) {
    SCOPED_TRACE(s20 ? "S20 service script" : "older service script");
    auto s = Appliance("5873", false);
    sim::AddDatabaseTools(s, s20);
    const auto run = RunSmallUpdate(s, sim::LinkDatabaseFolder);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_TRUE(run.Logged("Congratulations"));
    // Seen by pg_dumpall while the script ran: 431 bytes, mode 0700, owned by root.
    EXPECT_EQ(run.box->ReadFile(sim::kPgDumpSeen), "431 700 0 regular file\n");
    const std::string service = s20 ? sim::kPgServiceScript : sim::kPgServiceScriptOld;
    EXPECT_THAT(Argvs(*run.box, service), ElementsAre(ElementsAre(service, "start"), ElementsAre(service, "stop")));
    EXPECT_THAT(Argvs(*run.box, sim::kPgDumpAll),
                ElementsAre(ElementsAre(sim::kPgDumpAll, "-U", "postgres", "--disable-triggers", "-f", kDumpFile)));
    EXPECT_EQ(run.box->ReadFile(kDumpFile), "-- dump\n");
    EXPECT_EQ(run.box->ReadFile(std::string(sim::kPgDataDir) + "/pg_upgrade_dump.log"), "pg_dumpall: done\n");
    EXPECT_FALSE(run.box->Exists(kScript));
    EXPECT_FALSE(run.Logged("Failed to dump pgsql database."));
  }
}

TEST(DumpPgsql, NewerBuildsRemoveAStaleScriptAndWriteNone) {
  SIM_REQUIRE_ROOT();
  for (const std::string build : {"5874", "42962"}) {
    SCOPED_TRACE(build);
    auto s = Appliance(build, false);
    sim::AddDatabaseTools(s);
    s.files[kScript] = "#!/bin/sh\ntouch /run/stale-script-ran\n";
    const auto run = RunSmallUpdate(s, sim::LinkDatabaseFolder);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_FALSE(run.box->Exists(kScript));
    EXPECT_FALSE(run.box->Exists("/run/stale-script-ran"));
    EXPECT_THAT(run.box->Calls(), IsEmpty());
    EXPECT_FALSE(run.Logged("dump"));
  }
}

TEST(DumpPgsql, PlantedLinkOrForeignFileIsNeverFollowedOrRun) {
  SIM_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string plant;  // shell commands run before the updater
  };
  const std::vector<Case> cases = {
      {"link to a system file", "ln -s /etc/victim " + kScript},
      {"dangling link", "ln -s /etc/created-through-link " + kScript},
      {"file of another user",
       "printf '#!/bin/sh\\ntouch /run/planted-ran\\n' > " + kScript + " && chown 1000:1000 " + kScript +
           " && chmod 0777 " + kScript},
      // A directory cannot be removed as a file nor created over: the dump must still run.
      {"directory of another user",
       "mkdir -p " + kScript + "/sub && touch " + kScript + "/sub/file && ln -s /etc/victim " + kScript +
           "/sub/link && chown -R 65534:65534 " + kScript},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Appliance("5873", false);
    sim::AddDatabaseTools(s);
    s.files["/etc/victim"] = "precious\n";
    const auto run = RunSmallUpdate(s, [&](sim::Sandbox& box) {
      return sim::LinkDatabaseFolder(box) && box.Run({"/bin/sh", "-c", c.plant}).status == 0;
    });
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.box->ReadFile("/etc/victim"), "precious\n");
    EXPECT_FALSE(run.box->Exists("/etc/created-through-link"));
    EXPECT_FALSE(run.box->Exists("/run/planted-ran"));
    // The script that ran is the updater's own, a fresh regular file of root's.
    EXPECT_EQ(run.box->ReadFile(sim::kPgDumpSeen), "431 700 0 regular file\n");
    EXPECT_FALSE(run.box->Exists(kScript));
  }
}

TEST(DumpPgsql, FailuresAreLoggedAndNeverFailTheUpdate) {
  SIM_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string build;
    int stopStatus;         // exit status of the service script's "stop", the script's own
    std::string command;    // "" runs the updater directly
    bool dumpRuns;          // pg_dumpall was called
    std::string logged;     // logged before "Failed to dump pgsql database."
  };
  const std::string updater = kUpdateDir + "/updater -r /volume1";
  const std::vector<Case> cases = {
      {"script exits non-zero", "5873", 1, "", true, "failed to dump database[0x"},
      // The file-size limit cuts the script's one write short; it is not retried (which would
      // raise SIGXFSZ) and the cut script never runs.
      {"file-size limit below 431 bytes", "5873", 0, "exec /usr/bin/prlimit --fsize=430 -- " + updater, false,
       "failed to write script for upgrading PostgreSQL (430 of 431 bytes)"},
      // A group update reads no version record before the post actions.
      {"no build number", "", 0, "exec " + kUpdateDir + "/updater -g", false, "Failed to get build number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Appliance(c.build, false);
    if (c.build.empty()) s.files["/etc.defaults/VERSION"] = "majorversion=\"6\"\n";
    sim::AddDatabaseTools(s, true, c.stopStatus);
    const auto run = RunSmallUpdate(s, sim::LinkDatabaseFolder, c.command);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_TRUE(run.Logged("Congratulations"));
    EXPECT_TRUE(run.Logged(c.logged));
    EXPECT_TRUE(run.Logged("Failed to dump pgsql database."));
    EXPECT_EQ(run.box->Calls(sim::kPgDumpAll).size(), c.dumpRuns ? 1u : 0u);
    EXPECT_FALSE(run.box->Exists(kScript));
    // The log line comes after the post-action line and before the completion.
    const auto logs = run.Logs();
    const auto at = [&](const std::string& text) {
      return std::find_if(logs.begin(), logs.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
    };
    EXPECT_LT(at("Finish updater post-action"), at("Failed to dump pgsql database."));
    EXPECT_LT(at("Failed to dump pgsql database."), at("Congratulations"));
  }
}

}  // namespace
}  // namespace post_test
