// The service reason reset through the real updater: after a failed update from build "7135"
// every package service loses "oxn-upgrade" from its runtime "custom" list, and nothing else
// changes; other builds, and successful runs, reset nothing.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/post/post_fixture.h"

namespace post_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every file below the three service folders, by path.
std::map<std::string, std::string> ServiceFiles(sim::Sandbox& box) {
  // Maps each regular file's path to its contents, so a before and an after snapshot can be
  // compared as whole maps and any added, removed or changed file shows up as a difference.
  std::map<std::string, std::string> files;
  const auto found = box.Run({"/usr/bin/find", sim::kServiceBaseDir, sim::kServiceOverrideDir, sim::kServiceRuntimeDir,
                              "-type", "f"});
  size_t start = 0;
  // Splits find's output at each newline; a final path with no newline after it would be skipped,
  // but find ends every path it prints with one.
  for (size_t nl; (nl = found.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string path = found.out.substr(start, nl - start);
    // A file that find listed but that cannot be read gets a marker text instead of being dropped,
    // so it still counts in the snapshot and a later comparison still sees it.
    files[path] = box.ReadFile(path).value_or("(unreadable)");
  }
  return files;
}

std::string Package(const std::string& extra = "") {
  // Builds a base file marked as a package; any extra key is appended after a comma on its own
  // indented line.
  return sim::ServiceBaseFile("yes", "\"is_package\": \"yes\"" + (extra.empty() ? "" : ",\n  " + extra));
}

// Packages and other services with and without the reason word.
sim::Scenario WithServices(const std::string& buildText, bool failing) {
  auto s = Appliance(buildText, failing);
  // PkgPhotos keeps a second reason word and another key, so the reset must remove only
  // "oxn-upgrade" and leave the rest of the runtime object in place.
  sim::AddService(s, "PkgPhotos", {Package(), "", "{\n  \"custom\": [\"oxn-upgrade\", \"keep-me\"],\n  \"pause\": \"no\"\n}\n"});
  sim::AddService(s, "PkgOnly", {Package(), "{\"display_name\": \"Only\"}", "{\"custom\": [\"oxn-upgrade\"]}"});
  // The remaining services are the controls: a package without the reason word, a package with no
  // runtime text, a service that is not a package, and one whose "is_package" is "YES" in
  // capitals; the test below expects none of their files to change.
  sim::AddService(s, "PkgOther", {Package(), "", "{ \"custom\": [ \"other\" ] }"});
  sim::AddService(s, "PkgNoRuntime", {Package(), "", ""});
  sim::AddService(s, "smbd", {sim::ServiceBaseFile(), "", "{\"custom\": [\"oxn-upgrade\"]}"});
  sim::AddService(s, "ShoutPkg", {sim::ServiceBaseFile("yes", "\"is_package\": \"YES\""), "",
                                  "{\"custom\": [\"oxn-upgrade\"]}"});
  return s;
}

TEST(ResetServiceReason, FailedUpdateOn7135RemovesTheReasonFromPackagesOnly) {
  SIM_REQUIRE_ROOT();
  const auto s = WithServices("7135", true);
  std::map<std::string, std::string> before;
  const auto run = RunSmallUpdate(s, [&](sim::Sandbox& box) {
    before = ServiceFiles(box);
    // The prepare step fails the run unless exactly twelve service files exist, so adding or
    // removing a layer text in WithServices means changing this count too.
    return before.size() == 12;
  });
  ASSERT_TRUE(run.box);
  // The archive is for another model, so the small update stops at its model check with status 12.
  EXPECT_EQ(run.result.status, 12);
  EXPECT_TRUE(run.Logged("Start reset reason for v.7135 "));
  EXPECT_TRUE(run.Logged("Failed to accomplish the update! (errno = 12)"));

  auto expected = before;
  // Layer 2 is the third text given to AddService. The runtime file is rewritten in the updater's
  // own formatting: keys reordered, arrays spread over lines, and "keep-me" left in the list.
  expected[sim::ServiceLayerPath(2, "PkgPhotos")] = "{\n  \"pause\":\"no\",\n  \"custom\":[\n    \"keep-me\"\n  ]\n}";
  // Emptying PkgOnly's list removes the "custom" key entirely, which leaves an empty object.
  expected[sim::ServiceLayerPath(2, "PkgOnly")] = "{\n}";
  const auto after = ServiceFiles(*run.box);
  EXPECT_EQ(after, expected);
  // The reset comes before the failure line.
  const auto logs = run.Logs();
  const auto start = std::find_if(logs.begin(), logs.end(), [](const std::string& t) {
    return t.find("Start reset reason") != std::string::npos;
  });
  const auto failed = std::find_if(logs.begin(), logs.end(), [](const std::string& t) {
    return t.find("Failed to accomplish the update!") != std::string::npos;
  });
  // Both iterators point into the same vector, so this compares positions in the log; if either
  // line is missing, its iterator is end() and the check fails.
  EXPECT_LT(start, failed);
  for (const auto& t : logs) EXPECT_THAT(t, Not(HasSubstr("Failed to reset")));
}

TEST(ResetServiceReason, OtherBuildTextsAndSuccessfulRunsResetNothing) {
  SIM_REQUIRE_ROOT();
  struct Case {
    std::string build;
    bool failing;
    std::string logged;  // "" for nothing about the reset at all
  };
  // Only the exact text "7135" triggers a reset: a leading space, a leading zero or a trailing
  // space does not. The logged line quotes the text unchanged between "v." and the trailing space.
  const std::vector<Case> cases = {
      {" 7135", true, "No need to reset reason for v. 7135 "},
      {"07135", true, "No need to reset reason for v.07135 "},
      {"7135 ", true, "No need to reset reason for v.7135  "},
      {"42962", true, "No need to reset reason for v.42962 "},
      {"7135", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("build \"" + c.build + "\"");
    const auto s = WithServices(c.build, c.failing);
    std::map<std::string, std::string> before;
    const auto run = RunSmallUpdate(s, [&](sim::Sandbox& box) {
      before = ServiceFiles(box);
      return true;
    });
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, c.failing ? 12 : 0);
    EXPECT_EQ(ServiceFiles(*run.box), before);
    EXPECT_FALSE(run.Logged("Start reset reason"));
    if (c.logged.empty()) {
      EXPECT_FALSE(run.Logged("reset reason"));
    } else {
      EXPECT_TRUE(run.Logged(c.logged));
    }
  }
}

TEST(ResetServiceReason, UnreadableBuildNumberResetsNothing) {
  SIM_REQUIRE_ROOT();
  auto s = WithServices("7135", true);
  // The build number is longer than the updater accepts, so it is not read and the update still
  // fails at the model check.
  s.files["/etc.defaults/VERSION"] = "majorversion=\"6\"\nbuildnumber=\"71350000000000000\"\n";  // too long
  std::map<std::string, std::string> before;
  const auto run = RunSmallUpdate(s, [&](sim::Sandbox& box) {
    before = ServiceFiles(box);
    return true;
  });
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 12);
  EXPECT_TRUE(run.Logged("Failed to get build number [0x0100 "));
  EXPECT_EQ(ServiceFiles(*run.box), before);
}

TEST(ResetServiceReason, TwoHundredPackagesAllLoseTheReason) {
  SIM_REQUIRE_ROOT();
  auto s = Appliance("7135", true);
  std::string words;
  // Sixty words of about two dozen bytes each put the reason word deep into a long list.
  for (int i = 0; i < 60; ++i) words += "\"reason-word-number-" + std::to_string(i) + "\", ";
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "ThirdPartyPackageWithAName" + std::to_string(i);
    names.push_back(name);
    // Long custom lists make the custom list grow too.
    sim::AddService(s, name, {Package(), "", "{\"custom\": [" + words + "\"oxn-upgrade\", \"last\"]}"});
  }
  const auto run = RunSmallUpdate(s);
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 12);
  // Two hundred packages with long names check that enumerating the services and reading their
  // info neither fail nor, per the stderr check below, trip a sanitizer.
  EXPECT_FALSE(run.Logged("Failed to enum service"));
  EXPECT_FALSE(run.Logged("Failed to get info"));
  EXPECT_FALSE(run.Logged("Failed to reset"));
  EXPECT_THAT(run.result.err, Not(HasSubstr("Sanitizer")));
  for (const auto& name : names) {
    const auto text = run.box->ReadFile(sim::ServiceLayerPath(2, name)).value_or("");
    ASSERT_THAT(text, Not(HasSubstr("oxn-upgrade"))) << name;
    // Checks that the words on either side of the removed one are now adjacent and in their
    // original order.
    ASSERT_THAT(text, HasSubstr("\"reason-word-number-59\",\n    \"last\"")) << name;
  }
}

}  // namespace
}  // namespace post_test
