// The schema check of base files and the enumeration that lists the valid ones and moves the
// invalid ones into the error folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/core/error/error.h"
#include "tests/service/service_test_util.h"

namespace service_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The smallest init_job_map the schema accepts, with one upstart job. It is spliced into most
// cases.
const std::string kJobs = "\"init_job_map\": {\"upstart\": [\"job\"]}";

// name labels the trace, text is the whole file, result is the expected return, and logged is a
// part of a line the check must log.
struct ValidateCase {
  const char* name;
  std::string text;
  int result;
  std::string logged;  // "" for a valid file
};

TEST(ServiceCfgValidate, BaseFilesAgainstVerdictsAndLogLines) {
  SIM_REQUIRE_ROOT();
  const std::string path = std::string(sim::kServiceBaseDir) + "/svc.cfg";
  // Members outside the schema pass even with odd types. auto_start must be a string, init_job_map
  // an object with a non-empty upstart array, and every optional array non-empty. An empty
  // required_resource object passes, and the item types inside its arrays are not checked.
  const std::vector<ValidateCase> cases = {
      {"minimal", "{\"auto_start\": \"yes\", " + kJobs + "}", 0, ""},
      {"members outside the schema are not checked",
       "{\"auto_start\": \"no\", " + kJobs + ", \"is_package\": 7, \"custom\": \"x\", \"pause\": []}", 0, ""},
      {"every optional member present",
       "{\"service_name\": \"a\", \"user_controllable\": \"yes\", \"support_one_click_enable\": \"no\", "
       "\"auto_start\": \"yes\", \"required_resource\": {\"volume\": [\"v\"], \"share\": [\"s\"], \"custom\": [1]}, "
       "\"init_job_map\": {\"upstart\": [\"u\"], \"sysv\": [\"s\"]}, \"required_nimbservice\": [\"r\"], "
       "\"conflict_nimbservice\": [\"c\"], \"firewall_section_map\": [{}], \"status_hook\": \"h\", "
       "\"start_hook\": \"h\", \"stop_hook\": \"h\", \"restart_hook\": \"h\", \"reload_hook\": \"h\", "
       "\"display_name\": \"d\", \"skip_bootup_check\": \"no\", \"request_service\": [\"q\"], "
       "\"set_start_on_bootup\": \"yes\", \"set_stop_on_bootup\": \"no\"}",
       0, ""},
      {"empty required_resource", "{\"auto_start\": \"yes\", \"required_resource\": {}, " + kJobs + "}", 0, ""},
      {"no auto_start", "{" + kJobs + "}", -1, "required key [auto_start] not exist"},
      {"auto_start not a string", "{\"auto_start\": true, " + kJobs + "}", -1, "[auto_start] json type is not correct"},
      {"auto_start null", "{\"auto_start\": null, " + kJobs + "}", -1, "[auto_start] json type is not correct"},
      {"no init_job_map", "{\"auto_start\": \"yes\"}", -1, "required key [init_job_map] not exist"},
      {"init_job_map not an object", "{\"auto_start\": \"yes\", \"init_job_map\": [\"job\"]}", -1,
       "[init_job_map] json type is not correct"},
      {"no upstart", "{\"auto_start\": \"yes\", \"init_job_map\": {\"sysv\": [\"s\"]}}", -1,
       "required key [upstart] not exist"},
      {"empty upstart", "{\"auto_start\": \"yes\", \"init_job_map\": {\"upstart\": []}}", -1,
       "[upstart] json array is empty"},
      {"required_resource a string", "{\"auto_start\": \"yes\", \"required_resource\": \"vol\", " + kJobs + "}", -1,
       "[required_resource] is not a json type object"},
      {"empty volume array",
       "{\"auto_start\": \"yes\", \"required_resource\": {\"volume\": []}, " + kJobs + "}", -1,
       "[volume] json array is empty"},
      {"share not an array",
       "{\"auto_start\": \"yes\", \"required_resource\": {\"share\": \"s\"}, " + kJobs + "}", -1,
       "[share] json type is not correct"},
      {"display_name an array", "{\"auto_start\": \"yes\", " + kJobs + ", \"display_name\": [\"d\"]}", -1,
       "[display_name] json type is not correct"},
      {"empty request_service", "{\"auto_start\": \"yes\", " + kJobs + ", \"request_service\": []}", -1,
       "[request_service] json array is empty"},
      {"top level an array", "[\"auto_start\"]", -1, "[" + path + "] is not a json type object"},
      {"cut short", "{\"auto_start\": \"yes\", \"init_job_map\": {\"upst", -1,
       "[" + path + "] is not a json format file."},
      {"empty file", "", -1, "[" + path + "] is not a json format file."},
  };
  sim::RunInSandbox(ServiceAppliance(), [&](sim::Sandbox& box) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The file is rewritten and truncated for each case, so no case sees the text left by the
      // one before.
      WriteText(path, c.text);
      // The mark is made after writing, so only the check's own log lines are compared.
      const LogMark mark(box);
      EXPECT_EQ(NIMBServiceCfgValidate(path.c_str()), c.result);
      const auto texts = mark.Texts();
      if (c.result == 0) {
        // The streamed front() is evaluated only when the expectation fails, which means texts is
        // not empty at that point.
        EXPECT_TRUE(texts.empty()) << texts.front();
        continue;
      }
      EXPECT_EQ(NLIBCErrorGetCode(), NIMB_SERVICE_ERR_JSON);
      EXPECT_TRUE(mark.Has(c.logged)) << ::testing::PrintToString(texts);
      // Schema failures end with a line naming the file and CheckFromat. Parse failures do not, so
      // that last-line check is skipped for them.
      if (c.logged.find("json format") == std::string::npos) {
        ASSERT_FALSE(texts.empty());
        EXPECT_NE(texts.back().find("[" + path + "] CheckFromat failed"), std::string::npos) << texts.back();
      }
      EXPECT_EQ(ReadText(path), c.text) << "the check never changes the file";
    }
  });
}

// A missing file fails with the missing-config code and logs nothing. A null path fails with the
// bad-parameter code and does log.
TEST(ServiceCfgValidate, MissingFileAndMissingPath) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(ServiceAppliance(), [](sim::Sandbox& box) {
    const LogMark mark(box);
    EXPECT_EQ(NIMBServiceCfgValidate("/usr/nimb/etc/nimbservice.d/none.cfg"), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NIMB_SERVICE_ERR_CFG_MISSING);
    EXPECT_TRUE(mark.Texts().empty());
    EXPECT_EQ(NIMBServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    EXPECT_TRUE(mark.Has("Bad Parameters."));
  });
}

// beta's base says no, and its layers do not matter here, since only base files are checked.
// broken and hollow fail the schema. notes.txt, cfg and the folder.cfg directory are not taken as
// base files.
TEST(ServiceEnum, ListsValidServicesAndMovesInvalidBaseFilesAside) {
  SIM_REQUIRE_ROOT();
  auto s = ServiceAppliance();
  const std::string base = sim::kServiceBaseDir;
  const std::string noAutoStart = "{" + kJobs + "}";
  const std::string emptyUpstart = "{\"auto_start\": \"yes\", \"init_job_map\": {\"upstart\": []}}";
  sim::AddService(s, "alpha", {sim::ServiceBaseFile(), "", ""});
  sim::AddService(s, "beta", {sim::ServiceBaseFile("no"), "{\"auto_start\": \"yes\"}", ""});
  sim::AddService(s, "broken", {noAutoStart, "{\"auto_start\": \"yes\"}", "{}"});
  sim::AddService(s, "hollow", {emptyUpstart, "", ""});
  s.files[base + "/notes.txt"] = "not a service\n";
  s.files[base + "/cfg"] = "too short\n";
  s.files[base + "/folder.cfg/"] = "";  // a directory is not a base file
  sim::RunInSandbox(s, [&](sim::Sandbox& box) {
    oxn::SzListOwner names(NLIBCSzListAlloc(512));
    ASSERT_TRUE(names);
    // The item added beforehand shows that listing appends to the caller's list rather than
    // clearing it.
    ASSERT_EQ(NLIBCSzListAppend(names.handle(), "kept"), 0);
    {
      const LogMark mark(box);
      ASSERT_EQ(NIMBServiceEnum(names.handle()), 0);
      EXPECT_THAT(Items(names.get()), UnorderedElementsAre("kept", "alpha", "beta"));
      EXPECT_EQ(Items(names.get()).front(), "kept");
      // The first move makes the error folder; the second finds it in place, logs that and
      // still moves its file.
      const auto texts = mark.Texts();
      EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                              [](const std::string& t) { return t.find("Failed to mkdir") != std::string::npos; }),
                1);
    }
    // Moved aside, never deleted; the other layers of an invalid service stay where they are.
    EXPECT_EQ(ReadText(base + "/error/broken.cfg"), noAutoStart);
    EXPECT_EQ(ReadText(base + "/error/hollow.cfg"), emptyUpstart);
    EXPECT_FALSE(ReadText(base + "/broken.cfg"));
    EXPECT_TRUE(ReadText(sim::ServiceLayerPath(1, "broken")));
    struct stat st {};
    ASSERT_EQ(stat((base + "/error").c_str(), &st), 0);
    // Only the permission bits are compared, because st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ReadText(base + "/notes.txt"), "not a service\n");
    EXPECT_TRUE(ReadText(base + "/cfg"));

    // The paths of the valid files; a later invalid file is moved into the existing folder.
    WriteText(base + "/late.cfg", "[]");
    const LogMark mark(box);
    oxn::SzListOwner paths(NLIBCSzListAlloc(512));
    // This listing returns full base-file paths instead of service names, and it also moves aside
    // the invalid late.cfg that was just written.
    ASSERT_EQ(NIMBServiceCfgEnum(paths.handle()), 0);
    EXPECT_THAT(Items(paths.get()), UnorderedElementsAre(base + "/alpha.cfg", base + "/beta.cfg"));
    // The error folder already exists from the first listing, so the failed mkdir is logged again,
    // and the move still happens.
    EXPECT_TRUE(mark.Has("Failed to mkdir [" + base + "/error] errno=17/"));
    EXPECT_TRUE(ReadText(base + "/error/late.cfg"));
    EXPECT_FALSE(ReadText(base + "/late.cfg"));
  });
}

// Each of the 300 long-named services must come back in the single list the caller allocated.
TEST(ServiceEnum, ManyServicesGrowTheCallersList) {
  SIM_REQUIRE_ROOT();
  auto s = ServiceAppliance();
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "package-service-with-a-long-name-" + std::to_string(i);
    sim::AddService(s, name, {sim::ServiceBaseFile(), "", ""});
    expected.push_back(name);
  }
  sim::RunInSandbox(s, [&] {
    oxn::SzListOwner names(NLIBCSzListAlloc(512));
    ASSERT_EQ(NIMBServiceEnum(names.handle()), 0);
    EXPECT_THAT(Items(names.get()), UnorderedElementsAreArray(expected));
  });
}

TEST(ServiceEnum, MissingBaseFolderOrListFails) {
  SIM_REQUIRE_ROOT();
  auto s = ServiceAppliance();
  // Clearing the scenario files also removes the base folder entry that ServiceAppliance adds, so
  // listing has no folder to read.
  s.files.clear();
  sim::RunInSandbox(s, [] {
    oxn::SzListOwner names(NLIBCSzListAlloc(512));
    EXPECT_EQ(NIMBServiceEnum(names.handle()), -1);
    // A failed listing leaves the caller's list empty.
    EXPECT_EQ(names->count, 0);
    EXPECT_EQ(NIMBServiceEnum(nullptr), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    NLIBCSzList* none = nullptr;
    // A pointer to a null list is refused in the same way as a null pointer.
    EXPECT_EQ(NIMBServiceCfgEnum(&none), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  });
}

}  // namespace
}  // namespace service_test
