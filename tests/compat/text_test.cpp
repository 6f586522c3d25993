// The precheck's texts: catalogue texts used as formats are rendered without interpreting any
// conversion, language codes that could leave the catalogue folder are refused, and the reason
// file replaces whatever was planted at its path instead of writing through it.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sandbox.h"
#include "updater/precheck/compat_text.h"

namespace {

using oxn::compat::CataloguePath;
using oxn::compat::IsLanguageCode;
using oxn::compat::RenderWithArgument;

struct RenderCase {
  std::string text;
  std::string expected;
};

TEST(CompatText, OnlyTheFirstPlaceholderIsFilledEverythingElseIsLiteral) {
  const std::vector<RenderCase> cases = {
      {"Install <b>%s</b> first.", "Install <b>OXN 6.0-7321</b> first."},
      {"%n%s", "%nOXN 6.0-7321"},
      {"%s%s", "OXN 6.0-7321%s"},
      {"%d items: %s %x %p %*s", "%d items: OXN 6.0-7321 %x %p %*s"},
      {"no placeholder at all", "no placeholder at all"},
      {"%", "%"},
      {"ends with %", "ends with %"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RenderWithArgument(c.text, "OXN 6.0-7321", 8192), c.expected);
  }
}

// "%%" is a literal percent sign as in a format: it is printed as "%" and never lends its
// second "%" to a placeholder.
TEST(CompatText, DoubledPercentIsOnePercentAndNoPlaceholder) {
  const std::vector<RenderCase> cases = {
      {"100%% sure %s", "100% sure OXN 6.0-7321"},
      {"%%s then %s", "%s then OXN 6.0-7321"},
      {"%%%s", "%OXN 6.0-7321"},
      {"%%%%s %s", "%%s OXN 6.0-7321"},
      {"%s at 100%%", "OXN 6.0-7321 at 100%"},
      {"%%s only", "%s only"},
      {"%%", "%"},
      {"%%%", "%%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RenderWithArgument(c.text, "OXN 6.0-7321", 8192), c.expected);
  }
}

TEST(CompatText, TheArgumentIsNotAFormatEither) {
  EXPECT_EQ(RenderWithArgument("[%s]", "%s%n%d", 512), "[%s%n%d]");
}

TEST(CompatText, RenderedTextIsCutToItsBuffer) {
  const std::string text = "ab%scd";
  EXPECT_EQ(RenderWithArgument(text, "XYZ", 6), "abXYZ");
  EXPECT_EQ(RenderWithArgument(text, "XYZ", 8), "abXYZcd");
  EXPECT_EQ(RenderWithArgument(std::string(600, 'x'), "", 512), std::string(511, 'x'));
}

TEST(CompatText, LanguageCodes) {
  for (const char* good : {"enu", "ger", "zh_TW", "a", "ENU1234"}) {
    EXPECT_TRUE(IsLanguageCode(good)) << good;
  }
  for (const char* bad : {"", "../x", "..", ".", "en-US", "en/us", "enu ", "%s", "e\nn"}) {
    EXPECT_FALSE(IsLanguageCode(bad)) << bad;
  }
}

TEST(CompatText, CataloguePathIsFormedOnlyForLanguageCodes) {
  EXPECT_EQ(CataloguePath("/volume1/upd@te", "enu"), "/volume1/upd@te/texts/enu/strings");
  EXPECT_FALSE(CataloguePath("/volume1/upd@te", "../..").has_value());
  EXPECT_FALSE(CataloguePath("/volume1/upd@te", "").has_value());
  const std::string longDir = "/" + std::string(1024 - std::string("/texts/enu/strings").size() - 1, 'd');
  EXPECT_TRUE(CataloguePath(longDir.substr(0, longDir.size() - 1), "enu").has_value());  // 1023 characters
  EXPECT_FALSE(CataloguePath(longDir, "enu").has_value());                              // 1024
}

// A link planted at the reason file's path after the run removed the file is replaced, and its
// target stays as it was.
TEST(CompatReasonFile, PlantedLinkIsReplacedNotFollowed) {
  SIM_REQUIRE_ROOT();
  sim::Scenario s;
  s.files["/etc/precious"] = "secret=1\n";
  sim::RunInSandbox(s, [] {
    oxn::compat::ReasonFile::Remove();
    ASSERT_EQ(symlink("/etc/precious", oxn::compat::kReasonPath), 0);
    oxn::compat::ReasonFile reason;
    reason.Set("can_continue", "no");
    reason.Set("reason", "<b>why</b>");

    struct stat st {};
    ASSERT_EQ(lstat(oxn::compat::kReasonPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    FILE* fp = fopen(oxn::compat::kReasonPath, "r");
    ASSERT_NE(fp, nullptr);
    char buf[256] = "";
    const size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    EXPECT_EQ(std::string(buf, n), "can_continue=no\nreason=<b>why</b>\n");

    fp = fopen("/etc/precious", "r");
    ASSERT_NE(fp, nullptr);
    const size_t m = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    EXPECT_EQ(std::string(buf, m), "secret=1\n");
  });
}

// A later key of the same run rewrites the file of the run; an old file is gone after Remove.
TEST(CompatReasonFile, KeysOfOneRunShareTheFileAndRemoveClearsIt) {
  SIM_REQUIRE_ROOT();
  sim::Scenario s;
  s.files[oxn::compat::kReasonPath] = "can_continue=no\nreason=old\n";
  sim::RunInSandbox(s, [] {
    oxn::compat::ReasonFile::Remove();
    EXPECT_NE(access(oxn::compat::kReasonPath, F_OK), 0);
    oxn::compat::ReasonFile::Remove();  // nothing there: no failure
    oxn::compat::ReasonFile reason;
    reason.Set("can_continue", "no");
    reason.Set("reason", "");
    reason.Set("can_continue", "yes");
    FILE* fp = fopen(oxn::compat::kReasonPath, "r");
    ASSERT_NE(fp, nullptr);
    char buf[256] = "";
    const size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    EXPECT_EQ(std::string(buf, n), "can_continue=yes\nreason=\n");
  });
}

}  // namespace
