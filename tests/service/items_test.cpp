// The item operations and the JSON file writer on real files: reading items into a list,
// changing them in the layer each belongs to (creating the folder and the file when missing),
// and writes that fail on a full, read-only or blocked target leaving the old file as it was.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Compact serialization without spaces or newlines, so expectations can be written as one-line
// strings.
std::string Plain(json_object* obj) { return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN); }

// Re-serializes the parsed file so results compare by content regardless of the writer's
// pretty-printing; an unreadable or invalid file yields "(unparsable)", which no expectation
// matches.
std::string ParsedPlain(const std::string& path) {
  const oxn::JsonOwner obj(json_object_from_file(path.c_str()));
  return obj ? Plain(obj.get()) : "(unparsable)";
}

// Entry names of a directory without "." and ".."; a missing directory yields an empty list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

struct ItemCase {
  int item;
  int layer;                // the layer file the change goes to
  std::string written;      // that file afterwards, compact
};

TEST(ServiceItems, SetCreatesTheLayerFileWithJustThatMember) {
  SIM_REQUIRE_ROOT();
  // Each item maps to its own member path in the JSON; CFGINFO_CUSTOM is the one case written to
  // layer 2 while the others go to layer 1.
  const std::vector<ItemCase> cases = {
      {CFGINFO_VOLUME, 1, "{\"required_resource\":{\"volume\":[\"a\",\"b\"]}}"},
      {CFGINFO_SHARE, 1, "{\"required_resource\":{\"share\":[\"a\",\"b\"]}}"},
      {CFGINFO_CUSTOM, 2, "{\"custom\":[\"a\",\"b\"]}"},
      {CFGINFO_UPSTART, 1, "{\"init_job_map\":{\"upstart\":[\"a\",\"b\"]}}"},
      {CFGINFO_SYSV, 1, "{\"init_job_map\":{\"sysv\":[\"a\",\"b\"]}}"},
      {CFGINFO_REQUIRED_SERVICE, 1, "{\"required_nimbservice\":[\"a\",\"b\"]}"},
      {CFGINFO_CONFLICT_SERVICE, 1, "{\"conflict_nimbservice\":[\"a\",\"b\"]}"},
      {CFGINFO_FIREWALL_SECTION, 1, "{\"firewall_section_map\":[\"a\",\"b\"]}"},
      {CFGINFO_REQUEST_SERVICE, 1, "{\"request_service\":[\"a\",\"b\"]}"},
  };
  auto s = ServiceAppliance();
  // One service per case, so each set starts with no layer file and must create it from nothing.
  for (size_t i = 0; i < cases.size(); ++i) sim::AddService(s, "svc" + std::to_string(i), {sim::ServiceBaseFile(), "", ""});
  sim::RunInSandbox(s, [&] {
    // Neither layer folder exists yet, so the set must also create the folder, whose mode is
    // checked below as 0755.
    ASSERT_NE(access(sim::kServiceOverrideDir, F_OK), 0);
    ASSERT_NE(access(sim::kServiceRuntimeDir, F_OK), 0);
    oxn::SzListOwner list(NLIBCSzListAlloc(512));
    ASSERT_GE(NLIBCSzListAppend(list.handle(), "a"), 0);
    ASSERT_GE(NLIBCSzListAppend(list.handle(), "b"), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.written);
      const std::string name = "svc" + std::to_string(i);
      ASSERT_EQ(NIMBServiceCfgConfigInfoSet(name.c_str(), c.item, list.get()), 0);
      const std::string path = sim::ServiceLayerPath(c.layer, name);
      EXPECT_EQ(ParsedPlain(path), c.written);
      // Layers here are 1 and 2, so 3 - c.layer names the other one, which must still not exist.
      EXPECT_FALSE(ReadText(sim::ServiceLayerPath(3 - c.layer, name))) << "the other layer is not written";
      const auto text = ReadText(path).value_or("");
      // ParsedPlain compares content only; the raw text is checked separately for a newline
      // followed by indentation to show the file is pretty-printed.
      EXPECT_NE(text.find("\n  "), std::string::npos) << "pretty-printed: " << text;
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      ASSERT_EQ(stat(c.layer == 1 ? sim::kServiceOverrideDir : sim::kServiceRuntimeDir, &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      // What was written reads back through the merged view.
      oxn::SzListOwner back(NLIBCSzListAlloc(512));
      ASSERT_EQ(NIMBServiceCfgConfigInfoGet(name.c_str(), c.item, back.handle()), 0);
      EXPECT_THAT(Items(back.get()), ElementsAre("a", "b"));
    }
    // Eight of the nine cases write to the override folder, one file each, so a temporary file
    // left by the writer would raise the count above eight.
    EXPECT_THAT(Names(sim::kServiceOverrideDir).size(), 8u);  // no temporary file left behind
  });
}

TEST(ServiceItems, SetKeepsOtherMembersAndAnEmptyListRemovesTheItem) {
  SIM_REQUIRE_ROOT();
  auto s = ServiceAppliance();
  // The three strings are the base, layer 1 (override) and layer 2 (runtime) contents, as the
  // paths read below show.
  sim::AddService(s, "app",
                  {sim::ServiceBaseFile("yes", "\"custom\": [\"base-word\"]"),
                   "{\"required_resource\": \"not an object\", \"display_name\": \"App\"}",
                   "{\"custom\": [\"x\", \"oxn-upgrade\"], \"pause\": \"no\"}"});
  sim::RunInSandbox(s, [] {
    const std::string runtime = sim::ServiceLayerPath(2, "app");
    const std::string override_path = sim::ServiceLayerPath(1, "app");
    // An empty list removes "custom" from the runtime file only: the base layer shows through.
    oxn::SzListOwner empty(NLIBCSzListAlloc(512));
    // The runtime layer loses "custom" but keeps "pause", and the merged read then falls back to
    // the base layer's value.
    ASSERT_EQ(NIMBServiceCfgConfigInfoSet("app", CFGINFO_CUSTOM, empty.get()), 0);
    EXPECT_EQ(ParsedPlain(runtime), "{\"pause\":\"no\"}");
    oxn::SzListOwner list(NLIBCSzListAlloc(512));
    ASSERT_EQ(NIMBServiceCfgConfigInfoGet("app", CFGINFO_CUSTOM, list.handle()), 0);
    EXPECT_THAT(Items(list.get()), ElementsAre("base-word"));
    // A null list acts like an empty one and leaves the file as it was.
    ASSERT_EQ(NIMBServiceCfgConfigInfoSet("app", CFGINFO_CUSTOM, nullptr), 0);
    EXPECT_EQ(ParsedPlain(runtime), "{\"pause\":\"no\"}");
    // A container that is not an object is replaced by one holding the item.
    ASSERT_EQ(NIMBServiceCfgConfigInfoSet("app", CFGINFO_SHARE, list.get()), 0);
    EXPECT_EQ(ParsedPlain(override_path), "{\"display_name\":\"App\",\"required_resource\":{\"share\":[\"base-word\"]}}");
    // Unknown or combined items change nothing.
    for (const int item : {0, CFGINFO_VOLUME | CFGINFO_SHARE, 0x200}) {
      EXPECT_EQ(NIMBServiceCfgConfigInfoSet("app", item, list.get()), -1);
      EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
      EXPECT_EQ(NIMBServiceCfgConfigInfoGet("app", item, list.handle()), -1);
    }
    // A null service name or a null output list fails as well.
    EXPECT_EQ(NIMBServiceCfgConfigInfoSet(nullptr, CFGINFO_CUSTOM, list.get()), -1);
    EXPECT_EQ(NIMBServiceCfgConfigInfoGet("app", CFGINFO_CUSTOM, nullptr), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  });
}

TEST(ServiceItems, ReadsSkipDuplicatesAndNonStrings) {
  SIM_REQUIRE_ROOT();
  auto s = ServiceAppliance();
  // The base volume array mixes strings with a number, null, an object, a nested array and a
  // repeated "v1"; "custom" is a plain string rather than an array.
  sim::AddService(s, "mix", {sim::ServiceBaseFile("yes", "\"required_resource\": {\"volume\": [\"v1\", 3, null, "
                                                         "{\"v\": 1}, \"v2\", \"v1\", [\"v3\"], \"V2\"]},\n"
                                                         "  \"custom\": \"one\""),
                             "", ""});
  sim::AddService(s, "odd", {sim::ServiceBaseFile(), "{\"required_resource\": [\"volume\"]}", ""});
  sim::RunInSandbox(s, [] {
    oxn::SzListOwner list(NLIBCSzListAlloc(512));
    ASSERT_EQ(NIMBServiceCfgConfigInfoGet("mix", CFGINFO_VOLUME, list.handle()), 0);
    // Reading twice into the same list adds nothing the second time, since entries already held
    // are skipped; non-strings are dropped and "V2" survives because the comparison is
    // case-sensitive.
    ASSERT_EQ(NIMBServiceCfgConfigInfoGet("mix", CFGINFO_VOLUME, list.handle()), 0);
    EXPECT_THAT(Items(list.get()), ElementsAre("v1", "v2", "V2"));
    // A member that is not an array and a missing container add nothing.
    ASSERT_EQ(NIMBServiceCfgConfigInfoGet("mix", CFGINFO_CUSTOM, list.handle()), 0);
    ASSERT_EQ(NIMBServiceCfgConfigInfoGet("mix", CFGINFO_SYSV, list.handle()), 0);
    // Still three: neither read added anything.
    EXPECT_EQ(list->count, 3);
    // A container that is not an object is a format error.
    EXPECT_EQ(NIMBServiceCfgConfigInfoGet("odd", CFGINFO_VOLUME, list.handle()), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NIMB_SERVICE_ERR_JSON);
    EXPECT_EQ(NIMBServiceCfgConfigInfoGet("nosuch", CFGINFO_VOLUME, list.handle()), -1);

    const oxn::JsonOwner obj(json_tokener_parse("{\"a\": [\"x\", \"y\"], \"s\": \"x\"}"));
    // The list holds three entries and adding "x" and "y" makes five, the value returned; a member
    // that is not an array, or is missing, gives 0.
    EXPECT_EQ(NIMBServiceCfgListGetFromArray(obj.get(), "a", list.handle()), 5);
    EXPECT_EQ(NIMBServiceCfgListGetFromArray(obj.get(), "s", list.handle()), 0);
    EXPECT_EQ(NIMBServiceCfgListGetFromArray(obj.get(), "none", list.handle()), 0);
    EXPECT_EQ(NIMBServiceCfgListGetFromArray(obj.get(), "a", nullptr), -1);
    EXPECT_EQ(NIMBServiceCfgListGetFromArray(nullptr, "a", list.handle()), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  });
}

TEST(ServiceItems, ManyItemsGrowTheList) {
  SIM_REQUIRE_ROOT();
  std::string array;
  for (int i = 0; i < 400; ++i) array += (i ? ", " : "") + std::string("\"share-number-") + std::to_string(i) + "\"";
  auto s = ServiceAppliance();
  sim::AddService(s, "big", {sim::ServiceBaseFile("yes", "\"required_resource\": {\"share\": [" + array + "]}"), "", ""});
  sim::RunInSandbox(s, [] {
    oxn::SzListOwner list(NLIBCSzListAlloc(512));
    ASSERT_EQ(NIMBServiceCfgConfigInfoGet("big", CFGINFO_SHARE, list.handle()), 0);
    ASSERT_EQ(list->count, 400);
    EXPECT_STREQ(NLIBCSzListGet(list.get(), 399), "share-number-399");
  });
}

// A runtime "custom" list of 200,000 entries (2.8 MB) is read in one pass: the first of each
// entry is kept in array order, entries the list already holds are not added again. Reading it
// by comparing each entry with every earlier one took minutes; the child is stopped (and the
// test fails) after 60 seconds.
TEST(ServiceItems, HugeListKeepsTheFirstOfEachEntryInOrder) {
  SIM_REQUIRE_ROOT();
  // i % kDistinct makes entries 150000 to 199999 repeat "reason-0" to "reason-49999", so exactly
  // 150000 distinct strings appear; every thousandth entry also adds a number and a null, which
  // must be skipped.
  constexpr int kEntries = 200000;
  constexpr int kDistinct = 150000;
  std::string array = "[";
  for (int i = 0; i < kEntries; ++i) {
    array += (i ? ", " : "") + std::string("\"reason-") + std::to_string(i % kDistinct) + "\"";
    if (i % 1000 == 0) array += ", 7, null";
  }
  array += "]";
  auto s = ServiceAppliance();
  // The sandbox stops the child after this many seconds.
  s.run_timeout_s = 60;
  sim::AddService(s, "huge", {sim::ServiceBaseFile("yes"), "", "{\"custom\": " + array + "}"});
  sim::RunInSandbox(s, [] {
    oxn::SzListOwner list(NLIBCSzListAlloc(512));
    // The list already holds "reason-7", so the file's copy is skipped: expected puts it first and
    // leaves out i == 7 from the loop.
    ASSERT_GE(NLIBCSzListAppend(list.handle(), "reason-7"), 0);
    ASSERT_EQ(NIMBServiceCfgConfigInfoGet("huge", CFGINFO_CUSTOM, list.handle()), 0);
    std::vector<std::string> expected = {"reason-7"};
    for (int i = 0; i < kDistinct; ++i) {
      if (i != 7) expected.push_back("reason-" + std::to_string(i));
    }
    EXPECT_EQ(Items(list.get()), expected);
  });
}

// Each case makes the write of the override file fail in another step.
struct FailCase {
  const char* name;
  const char* mountOptions;  // tmpfs over the override folder
  bool readOnly;             // remounted read-only once the old file is in place
  bool targetIsMount;        // the file is a mount point: the rename fails
  int code;
};

TEST(ServiceWriter, FailedWriteLeavesTheOldFileByteForByte) {
  SIM_REQUIRE_ROOT();
  std::string many;
  // 3000 quoted names of about a dozen characters each come to well over 16 KB, so the full-volume
  // case cannot hold the new file.
  for (int i = 0; i < 3000; ++i) many += (i ? ", " : "") + std::string("\"volume-") + std::to_string(i) + "\"";
  const std::string old = "{ \"required_resource\": { \"volume\": [ \"old\" ] },\n  \"keep\": \"me\" }\n";
  // Each expected code names the step at which the write stops: writing on a full volume, opening
  // on a read-only one, renaming onto a mount point.
  const std::vector<FailCase> cases = {
      {"full volume", "size=16k", false, false, NLIBC_ERR_WRITE},
      {"read-only volume", "size=1m", true, false, NLIBC_ERR_OPEN},
      {"target is a mount point", "size=1m", false, true, NLIBC_ERR_RENAME},
  };
  auto s = ServiceAppliance();
  sim::AddService(s, "vol", {sim::ServiceBaseFile(), "", ""});
  sim::RunInSandbox(s, [&] {
    const std::string dir = sim::kServiceOverrideDir;
    const std::string path = sim::ServiceLayerPath(1, "vol");
    const oxn::JsonOwner big(json_tokener_parse(("{\"required_resource\": {\"volume\": [" + many + "]}}").c_str()));
    ASSERT_TRUE(big);
    oxn::SzListOwner list(NLIBCSzListAlloc(512));
    for (int i = 0; i < 3000; ++i) ASSERT_GE(NLIBCSzListAppend(list.handle(), ("volume-" + std::to_string(i)).c_str()), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case starts with the override folder absent and mounts a fresh tmpfs on it; the
      // unmount and rmdir at the end of the loop restore that for the next case.
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, c.mountOptions), 0);
      // The old file is written before any remount, so it exists in the read-only case too.
      WriteText(path, old);
      if (c.readOnly) {
        ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
      }
      if (c.targetIsMount) {
        // Bind-mounting the file onto itself makes it a mount point, and on Linux a rename over a
        // mount point fails with EBUSY.
        ASSERT_EQ(mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0);
      }

      // Both the item set and a direct JsonFileWrite of the large object must fail, leaving the
      // old bytes and no extra file in the folder.
      EXPECT_EQ(NIMBServiceCfgConfigInfoSet("vol", CFGINFO_VOLUME, list.get()), -1);
      EXPECT_EQ(NLIBCErrorGetCode(), c.code);
      EXPECT_EQ(ReadText(path), old);
      EXPECT_THAT(Names(dir), ElementsAre("vol.cfg")) << "no temporary file left behind";
      EXPECT_EQ(NIMBServiceCfgJsonFileWrite(path.c_str(), big.get()), -1);
      EXPECT_EQ(ReadText(path), old);
      EXPECT_THAT(Names(dir), ElementsAre("vol.cfg"));

      if (c.targetIsMount) {
        // The bind mount on the file comes off first; the tmpfs beneath it cannot be unmounted
        // while it is still busy.
        ASSERT_EQ(umount(path.c_str()), 0);
      }
      ASSERT_EQ(umount(dir.c_str()), 0);
      ASSERT_EQ(rmdir(dir.c_str()), 0);
    }
  });
}

TEST(ServiceWriter, ArgumentsAndFolders) {
  SIM_REQUIRE_ROOT();
  // This RunInSandbox form passes the sandbox in, so LogMark can check messages logged from here
  // on.
  sim::RunInSandbox(ServiceAppliance(), [](sim::Sandbox& box) {
    const oxn::JsonOwner obj(json_tokener_parse("{\"a\": [\"b\"]}"));
    const LogMark mark(box);
    EXPECT_EQ(NIMBServiceCfgJsonFileWrite(nullptr, obj.get()), -1);
    EXPECT_TRUE(mark.Has("Invaild Argument (((void *)0) != szPath)=[0]"));
    EXPECT_EQ(NIMBServiceCfgJsonFileWrite("/tmp/x.cfg", nullptr), -1);
    EXPECT_TRUE(mark.Has("Invaild Argument (NULL != pObj)=[0]"));
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    // A bare file name has no folder part to take, so the write fails and logs that.
    EXPECT_EQ(NIMBServiceCfgJsonFileWrite("x.cfg", obj.get()), -1);
    EXPECT_TRUE(mark.Has("faild to get dir path [x.cfg]"));
    // A file where a folder should be is replaced by the folder.
    WriteText("/tmp/plain", "file");
    ASSERT_EQ(NIMBServiceCfgJsonFileWrite("/tmp/plain/deeper/x.cfg", obj.get()), 0);
    EXPECT_EQ(ParsedPlain("/tmp/plain/deeper/x.cfg"), "{\"a\":[\"b\"]}");
    // A folder that cannot be made.
    ASSERT_EQ(mount("tmpfs", "/mnt", "tmpfs", MS_RDONLY, nullptr), 0);
    EXPECT_EQ(NIMBServiceCfgJsonFileWrite("/mnt/sub/x.cfg", obj.get()), -1);
    EXPECT_TRUE(mark.Has("NIMBFSMkdirP(/mnt/sub) failed."));
    ASSERT_EQ(umount("/mnt"), 0);
    // A null object and a layer number outside the known layers fail; SERVICE_CFG_LAYER_RUNTIME
    // writes under /run/nimbservice/service.
    EXPECT_EQ(NIMBServiceCfgRootObjectSet("x", nullptr, 1), -1);
    EXPECT_EQ(NIMBServiceCfgRootObjectSet("x", obj.get(), 5), -1);
    ASSERT_EQ(NIMBServiceCfgRootObjectSet("x", obj.get(), SERVICE_CFG_LAYER_RUNTIME), 0);
    EXPECT_EQ(ParsedPlain("/run/nimbservice/service/x.cfg"), "{\"a\":[\"b\"]}");
  });
}

}  // namespace
}  // namespace service_test
