// The three layers of a service and their merged view: which layer wins, how unreadable or
// non-object layer files are treated, and the string, run-key, enabled and package readers.
#include <unistd.h>

#include <cstring>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/core/error/error.h"
#include "tests/service/service_test_util.h"

namespace service_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Plain(json_object* obj) { return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN); }

// Later layers replace whole top-level members rather than merging into them: the override's
// required_resource holds only volume v2, so it drops the base's share s1. The runtime custom
// array beats both the override and the base arrays.
TEST(ServiceLayers, LaterLayersReplaceWholeTopLevelMembers) {
  SIM_REQUIRE_ROOT();
  auto s = ServiceAppliance();
  sim::AddService(s, "web",
                  {sim::ServiceBaseFile("yes",
                                        "\"required_resource\": {\"volume\": [\"v1\"], \"share\": [\"s1\"]},\n"
                                        "  \"custom\": [\"base-word\"], \"display_name\": \"Web\""),
                   "{\"required_resource\": {\"volume\": [\"v2\"]}, \"custom\": [\"override-word\"]}",
                   "{\"custom\": [\"runtime-word\", \"oxn-upgrade\"], \"pause\": \"yes\"}"});
  sim::RunInSandbox(s, [] {
    const oxn::JsonOwner root(NIMBServiceCfgRootObjectGet("web"));
    ASSERT_TRUE(root);
    // The order in the expected text shows that display_name, which no layer replaces, keeps its
    // place. The replaced required_resource and custom members come after it, and pause, which
    // only the runtime layer adds, comes last.
    EXPECT_EQ(Plain(root.get()),
              "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"job\"]},\"display_name\":\"Web\","
              "\"required_resource\":{\"volume\":[\"v2\"]},\"custom\":[\"runtime-word\",\"oxn-upgrade\"],"
              "\"pause\":\"yes\"}");
    // Items read from the merged view: the base layer's share is gone with its container.
    oxn::SzListOwner list(NLIBCSzListAlloc(512));
    ASSERT_EQ(NIMBServiceCfgConfigInfoGet("web", CFGINFO_SHARE, list.handle()), 0);
    EXPECT_THAT(Items(list.get()), IsEmpty());
    // The list is not cleared between reads. The empty share read leaves it empty, then the volume
    // and custom reads both append, so the next check sees v2 ahead of the two runtime custom
    // items.
    ASSERT_EQ(NIMBServiceCfgConfigInfoGet("web", CFGINFO_VOLUME, list.handle()), 0);
    ASSERT_EQ(NIMBServiceCfgConfigInfoGet("web", CFGINFO_CUSTOM, list.handle()), 0);
    EXPECT_THAT(Items(list.get()), ElementsAre("v2", "runtime-word", "oxn-upgrade"));
    // Each layer on its own.
    const oxn::JsonOwner base(NIMBServiceCfgLayerObjectGet("web", SERVICE_CFG_LAYER_BASE));
    const oxn::JsonOwner over(NIMBServiceCfgLayerObjectGet("web", SERVICE_CFG_LAYER_OVERRIDE));
    ASSERT_TRUE(base && over);
    EXPECT_NE(Plain(base.get()).find("\"share\":[\"s1\"]"), std::string::npos);
    EXPECT_EQ(Plain(over.get()), "{\"required_resource\":{\"volume\":[\"v2\"]},\"custom\":[\"override-word\"]}");
  });
}

// Covers three kinds of bad layer file: text that does not parse, files that parse to something
// other than an object, and a service whose base file is empty or fails the schema check.
TEST(ServiceLayers, UnreadableAndNonObjectLayerFiles) {
  SIM_REQUIRE_ROOT();
  auto s = ServiceAppliance();
  const std::string base = sim::ServiceBaseFile("yes", "\"custom\": [\"base-word\"]");
  // garbled has a cut-short override and an array as its runtime layer. scalar has a JSON string
  // as its override and no runtime file. orphan has an empty base. invalid has a base without
  // init_job_map.
  sim::AddService(s, "garbled", {base, "{\"custom\": [", "[\"custom\"]"});
  sim::AddService(s, "scalar", {base, "\"text\"", ""});
  sim::AddService(s, "orphan", {"", "{\"auto_start\": \"yes\"}", "{\"is_package\": \"yes\"}"});
  sim::AddService(s, "invalid", {"{\"auto_start\": \"yes\"}", "", ""});
  sim::RunInSandbox(s, [&](sim::Sandbox& box) {
    // The layer numbers here follow the same order as in the path test: 0 base, 1 override, 2
    // runtime.
    const std::string garbledOverride = sim::ServiceLayerPath(1, "garbled");
    const std::string garbledRuntime = sim::ServiceLayerPath(2, "garbled");
    {
      // Override not JSON: read as empty and left in place. Runtime holding an array: deleted.
      const LogMark mark(box);
      const oxn::JsonOwner root(NIMBServiceCfgRootObjectGet("garbled"));
      ASSERT_TRUE(root);
      EXPECT_NE(Plain(root.get()).find("\"custom\":[\"base-word\"]"), std::string::npos);
      EXPECT_EQ(ReadText(garbledOverride), "{\"custom\": [");
      EXPECT_FALSE(ReadText(garbledRuntime));
      EXPECT_TRUE(mark.Has("Incorrect object format on service [garbled] type [2] config, remove file [" +
                           garbledRuntime + "]"));
    }
    {
      const LogMark mark(box);
      // A layer that parses but is not an object makes the layer read return null and deletes the
      // file, the same way the garbled runtime array is treated.
      EXPECT_EQ(NIMBServiceCfgLayerObjectGet("scalar", SERVICE_CFG_LAYER_OVERRIDE), nullptr);
      EXPECT_FALSE(ReadText(sim::ServiceLayerPath(1, "scalar")));
      EXPECT_TRUE(mark.Has("type [1] config, remove file"));
      // A missing upper layer reads as an empty object.
      const oxn::JsonOwner runtime(NIMBServiceCfgLayerObjectGet("scalar", SERVICE_CFG_LAYER_RUNTIME));
      ASSERT_TRUE(runtime);
      EXPECT_EQ(Plain(runtime.get()), "{}");
    }
    {
      // Without a valid base layer there is no service; its other layers are ignored.
      const LogMark mark(box);
      // orphan's runtime layer sets is_package to yes, yet the service still reads as no package,
      // because nothing above a missing base is read.
      EXPECT_EQ(NIMBServiceCfgRootObjectGet("orphan"), nullptr);
      EXPECT_TRUE(mark.Has("service config for service [orphan] is not exist"));
      EXPECT_EQ(NIMBServiceIsPackage("orphan"), 0);
      EXPECT_EQ(NIMBServiceCfgRootObjectGet("invalid"), nullptr);
      EXPECT_TRUE(mark.Has("Failed to validate service file [" + sim::ServiceLayerPath(0, "invalid") + "]"));
      EXPECT_EQ(NLIBCErrorGetCode(), NIMB_SERVICE_ERR_JSON);
    }
    {
      const LogMark mark(box);
      // A null name is refused with a bad-parameter code, and the log line reproduces the failed
      // check. Layer 3 lies past the three layers and returns null.
      EXPECT_EQ(NIMBServiceCfgRootObjectGet(nullptr), nullptr);
      EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
      EXPECT_TRUE(mark.Has("Invaild Argument (((void *)0) != szServ)=[0]"));
      EXPECT_EQ(NIMBServiceCfgLayerObjectGet("scalar", 3), nullptr);
      EXPECT_TRUE(mark.Has("Fail to get config for service [scalar]"));
    }
  });
}

// Builds paths only and touches no files, so unlike the other tests it does not need root.
TEST(ServiceLayers, ConfigPathOfEachLayer) {
  char buf[64];
  EXPECT_EQ(NIMBServiceCfgConfigPathGet(0, "smb", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/usr/nimb/etc/nimbservice.d/smb.cfg");
  EXPECT_EQ(NIMBServiceCfgConfigPathGet(1, "smb", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/usr/nimb/etc/nimbservice.override/smb.cfg");
  EXPECT_EQ(NIMBServiceCfgConfigPathGet(2, "smb", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/run/nimbservice/service/smb.cfg");
  // A negative layer, a zero size and a null buffer are each refused with -1.
  EXPECT_EQ(NIMBServiceCfgConfigPathGet(-1, "smb", buf, sizeof(buf)), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  EXPECT_EQ(NIMBServiceCfgConfigPathGet(0, "smb", buf, 0), -1);
  EXPECT_EQ(NIMBServiceCfgConfigPathGet(0, "smb", nullptr, 64), -1);
  // A path that does not fit is refused, never cut into the name of another file.
  char small[36];  // "/usr/nimb/etc/nimbservice.d/smb.cfg" needs 36 bytes, one more service letter does not fit
  EXPECT_EQ(NIMBServiceCfgConfigPathGet(0, "smb", small, sizeof(small)), 0);
  EXPECT_EQ(NIMBServiceCfgConfigPathGet(0, "smbd", small, sizeof(small)), -1);
  // Overflow is reported with its own code, separate from the bad-parameter code used for a
  // negative layer.
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BUFFER_SMALL);
}

// One row per service. result is what the run-key read returns, key is the run key expected when
// result is 0, and enabled is what the enabled check should return.
struct RunKeyCase {
  std::string autoStart;  // JSON value text of "auto_start" in the override layer
  std::string pause;      // JSON value text of "pause" in the runtime layer, "" for none
  int result;
  int key;
  int enabled;
};

TEST(ServiceValues, RunKeyAndEnabledFromAutoStartAndPause) {
  SIM_REQUIRE_ROOT();
  // Words are matched without regard to case. A runtime pause of yes turns a start into a pause
  // but leaves a stop as a stop, and pause no leaves the start in place. Enabled is 1 for start
  // and pause and 0 for stop. An unknown word, or a number in either member, fails and reads as
  // disabled.
  const std::vector<RunKeyCase> cases = {
      {"\"yes\"", "", 0, SERVICE_RUNKEY_START, 1},
      {"\"YES\"", "\"Yes\"", 0, SERVICE_RUNKEY_PAUSE, 1},
      {"\"yEs\"", "\"no\"", 0, SERVICE_RUNKEY_START, 1},
      {"\"no\"", "\"yes\"", 0, SERVICE_RUNKEY_STOP, 0},
      {"\"No\"", "", 0, SERVICE_RUNKEY_STOP, 0},
      {"\"PAUSE\"", "", 0, SERVICE_RUNKEY_PAUSE, 1},
      {"\"yesss\"", "", -1, 0, 0},      // five characters, no known word
      {"\"yes-please\"", "", -1, 0, 0},  // read as "yes-p"
      {"\"maybe\"", "", -1, 0, 0},
      {"5", "", -1, 0, 0},
      {"\"yes\"", "1", -1, 0, 0},
  };
  auto s = ServiceAppliance();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "svc" + std::to_string(i);
    // The base says auto_start no, so each row's override value decides. A runtime file is written
    // only when the row gives a pause.
    sim::AddService(s, name,
                    {sim::ServiceBaseFile("no"), "{\"auto_start\": " + cases[i].autoStart + "}",
                     cases[i].pause.empty() ? "" : "{\"pause\": " + cases[i].pause + "}"});
  }
  sim::RunInSandbox(s, [&] {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.autoStart + " / " + c.pause);
      const std::string name = "svc" + std::to_string(i);
      int key = 0;
      EXPECT_EQ(NIMBServiceCfgServiceRunKeyGet(name.c_str(), &key), c.result);
      if (c.result == 0) {
        EXPECT_EQ(key, c.key);
      } else {
        EXPECT_EQ(NLIBCErrorGetCode(), NIMB_SERVICE_ERR_JSON);
      }
      EXPECT_EQ(NIMBServiceIsEnabled(name.c_str()), c.enabled);
    }
    int key = 0;
    // An unknown service fails and reads as disabled. A null key pointer is a bad parameter, and a
    // null name reads as disabled.
    EXPECT_EQ(NIMBServiceCfgServiceRunKeyGet("nosuch", &key), -1);
    EXPECT_EQ(NIMBServiceIsEnabled("nosuch"), 0);
    EXPECT_EQ(NIMBServiceCfgServiceRunKeyGet("svc0", nullptr), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    EXPECT_EQ(NIMBServiceIsEnabled(nullptr), 0);
  });
}

// is_package is read from the merged view, so pkg's runtime yes beats its base no.
TEST(ServiceValues, StringValuesAndPackages) {
  SIM_REQUIRE_ROOT();
  auto s = ServiceAppliance();
  sim::AddService(s, "pkg", {sim::ServiceBaseFile("yes", "\"is_package\": \"no\", \"display_name\": \"Photo Station\""),
                             "", "{\"is_package\": \"yes\"}"});
  sim::AddService(s, "upper", {sim::ServiceBaseFile("yes", "\"is_package\": \"YES\""), "", ""});
  sim::AddService(s, "longer", {sim::ServiceBaseFile("yes", "\"is_package\": \"yes \""), "", ""});
  sim::AddService(s, "flag", {sim::ServiceBaseFile("yes", "\"is_package\": true"), "", ""});
  sim::AddService(s, "plain", {sim::ServiceBaseFile(), "", ""});
  sim::RunInSandbox(s, [] {
    EXPECT_EQ(NIMBServiceIsPackage("pkg"), 1);
    // Only the exact lowercase string yes counts. YES, a trailing space, a JSON boolean and a
    // missing member all read as no package, unlike the case-blind auto_start words.
    for (const char* name : {"upper", "longer", "flag", "plain"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(NIMBServiceIsPackage(name), 0);
    }
    // The buffer is seeded with keep so the test can tell whether a failed or empty read wrote
    // into it.
    char buf[8] = "keep";
    // A found string returns 1 and is copied up to size minus one: 7 characters plus the
    // terminator.
    EXPECT_EQ(NIMBServiceCfgStringValueGet("pkg", "display_name", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "Photo S");  // cut to the buffer
    std::strcpy(buf, "keep");
    // A missing member returns 0 and leaves the buffer as it was.
    EXPECT_EQ(NIMBServiceCfgStringValueGet("pkg", "absent", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "keep");
    // A member that is not a string, here an object, fails with the JSON code and writes nothing.
    EXPECT_EQ(NIMBServiceCfgStringValueGet("pkg", "init_job_map", buf, sizeof(buf)), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NIMB_SERVICE_ERR_JSON);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(NIMBServiceCfgStringValueGet("pkg", "display_name", buf, 0), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    EXPECT_EQ(NIMBServiceCfgStringValueGet("nosuch", "display_name", buf, sizeof(buf)), -1);
    EXPECT_EQ(NIMBServiceIsPackage(nullptr), 0);
  });
}

}  // namespace
}  // namespace service_test
