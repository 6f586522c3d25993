// oxn-archive's library and program: an archive made by create passes verify and a full update
// in the sandbox; each damage that matters fails verify with its line and the update the way
// the updater fails it; create refuses what the updater would refuse and leaves nothing; info
// reports what the archive holds.
#include <json-c/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "lib/core/proc/proc.h"
#include "tests/archive/archive_fixture.h"

namespace {

using archive_test::Inputs;
using archive_test::Slurp;
using archive_test::Spit;
using ::testing::Contains;
using ::testing::HasSubstr;

// The output of a command and its wait status.
std::pair<std::string, int> Output(const std::vector<std::string>& argv) {
  // The c_str pointers point into argv, which lives for the whole call, and the trailing nullptr
  // ends the list; args[0] serves as both the program path and the first argument.
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  FILE* fp = NLIBCProcPopenv(args[0], "r", args.data());
  // A command that cannot be started reports status -1, which no test expects, so a status check
  // fails instead of passing.
  if (fp == nullptr) return {"(not run)", -1};
  std::string out;
  char buf[4096];
  while (NLIBCProcFgets(buf, sizeof buf, fp) != nullptr) out += buf;
  // The status comes straight from NLIBCProcPclose, so a program that exits with code 1 shows up
  // as 1 << 8 in the program tests.
  return {out, NLIBCProcPclose(fp)};
}

// Replaces the line of checksum.nimb that names `name` (fields split at blanks) by edit(line);
// an empty result drops the line.
void EditListLine(const std::string& dir, const std::string& name, const std::function<std::string(std::string)>& edit) {
  // A line matches only when the name has a blank on each side, so a name at the end of a line is
  // never matched, and "zImage" does not match "zImage.oxn-new". Every matching line is edited,
  // not just the first.
  std::istringstream in(Slurp(dir + "/checksum.nimb"));
  std::string out;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + name + " ") != std::string::npos) {
      found = true;
      line = edit(line);
      // An empty result drops the line entirely instead of leaving a blank line in the list.
      if (line.empty()) continue;
    }
    out += line + "\n";
  }
  // An ASSERT in a void helper only returns from the helper. The calling test is marked failed but
  // keeps running.
  ASSERT_TRUE(found) << name;
  ASSERT_TRUE(Spit(dir + "/checksum.nimb", out));
}

// Rewrites every line that starts with key= as key="value". A key that VERSION lacks is not added,
// and every line written ends in a newline.
void SetVersionKey(const std::string& dir, const std::string& key, const std::string& value) {
  std::istringstream in(Slurp(dir + "/VERSION"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) line = key + "=\"" + value + "\"";
    out += line + "\n";
  }
  ASSERT_TRUE(Spit(dir + "/VERSION", out));
}

// 48 MiB of one repeated line in the system tree: the archive is small, its content is not. On a 40 MiB
// volume the honest sizes make the copy stage move the archive; sizes that are too small make it
// decompress, which runs out of room.
constexpr std::size_t kBulk = 48u << 20;
// kBulk is 48 << 20 = 50331648 bytes (49152 KiB) and kSmallVolume is 40 << 20 = 41943040 bytes.
// The content therefore exceeds the volume, while the compressed archive fits.
constexpr std::uint64_t kSmallVolume = 40ull << 20;

// Needs root because the sandbox runs the real updater. The move log line proves that the copy
// stage judged the archive's declared sizes too large to decompress on the small volume.
TEST(ArchiveCreate, MadeArchivePassesVerifyAndAFullUpdate) {
  SIM_REQUIRE_ROOT();
  Inputs in(kBulk);
  const auto made = oxn::archive::Create(in.Options());
  ASSERT_TRUE(made.ok) << made.error;
  const std::string out = in.dir / "out";
  const auto verdict = oxn::archive::Verify(out);
  EXPECT_TRUE(verdict.ok()) << ::testing::PrintToString(verdict.findings);

  // ApplianceWith replaces the normal appliance's update directory with exactly the made archive
  // and shrinks /volume1 to kSmallVolume.
  auto run = oxn_test::RunUpdater(archive_test::ApplianceWith(out, kSmallVolume), {});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_TRUE(run.Logged("Congratulations!!"));
  EXPECT_TRUE(run.Logged("Move hda1.tgz to NimbUpgrade.tar.gz"));
  // The boot partition got the new files and the archive's lines for them.
  const auto list = run.box->ReadDiskFile("/dev/nimbboot2", "/checksum.nimb").value_or("");
  EXPECT_THAT(list, HasSubstr(" zImage ")) << list;
  // ReadDiskFile's result is compared with the expected bytes, so an absent file makes the
  // comparison fail.
  EXPECT_EQ(run.box->ReadDiskFile("/dev/nimbboot2", "/zImage"), oxn_test::NewBootFiles().at("zImage"));
}

// The demo's appliance with an archive made by create: the update completes and, the appliance
// having an installed root partition, writes the recover patch with the archive's lines.
TEST(ArchiveCreate, DemoApplianceUpdatesAndWritesTheRecoverPatch) {
  SIM_REQUIRE_ROOT();
  std::string error;
  // The demo scenario is read from the source tree named by OXN_SOURCE_DIR, and a missing or
  // unparsable file stops the test at the assert.
  auto scenario = sim::LoadScenario(std::string(OXN_SOURCE_DIR) + "/sim/scenarios/demo.json", &error);
  ASSERT_TRUE(scenario) << error;
  Inputs in;
  auto o = in.Options();
  // Assigning o.set replaces the fixture's whole identity list, so every key must be given again
  // here, not only the ones that differ.
  o.set = {{"unique", "nimb_x86_64_ns1000"}, {"majorversion", "7"}, {"minorversion", "2"},
           {"buildphase", "1"},              {"buildnumber", "64551"}, {"productversion", "7.2"}};
  // The archive carries the program (the sandbox installs the same one), so the recover patch
  // finds a line for every file it takes.
  o.updater = OXN_UPDATER_PATH;
  const auto made = oxn::archive::Create(o);
  ASSERT_TRUE(made.ok) << made.error;
  ASSERT_TRUE(sim::AddArchiveDirectory(*scenario, in.dir / "out", &error)) << error;
  std::unique_ptr<sim::Sandbox> box = sim::Sandbox::Create(*scenario, &error);
  ASSERT_TRUE(box) << error;
  const auto result = box->RunUpdater({});
  EXPECT_EQ(result.status, 0) << result.err;
  // value_or turns an absent patch list into an empty string, which HasSubstr then fails on and
  // prints.
  const auto list = box->ReadDiskFile("/dev/sda1", "/.nimb/patch/checksum.nimb").value_or("");
  EXPECT_THAT(list, HasSubstr(" zImage ")) << list;
  EXPECT_EQ(box->ReadDiskFile("/dev/sda1", "/.nimb/patch/zImage"), oxn_test::NewBootFiles().at("zImage"));
  bool written = false;
  // Any syslog record that contains the backup's success message sets written. The order and
  // number of records do not matter.
  for (const auto& r : box->Syslog()) written |= r.text.find("successfully backup image for System Migration") != std::string::npos;
  EXPECT_TRUE(written);
}

// No root is needed: the test only creates archives and inspects them with the host's xz and tar.
// Both outputs are made from the same Inputs.
TEST(ArchiveCreate, SystemArchiveIsMultiBlockDeterministicAndSizedAsUnpacked) {
  Inputs in(20u << 20);
  auto a = in.Options("a");
  auto b = in.Options("b");
  // b uses one thread against a's two, so equal bytes show that the compressed output does not
  // depend on the thread count.
  b.threads = 1;
  const auto ra = oxn::archive::Create(a), rb = oxn::archive::Create(b);
  ASSERT_TRUE(ra.ok) << ra.error;
  ASSERT_TRUE(rb.ok) << rb.error;
  const std::string xa = in.dir / "a/hda1.tgz", xb = in.dir / "b/hda1.tgz";
  EXPECT_EQ(Slurp(xa), Slurp(xb));  // same tree, same bytes, whatever the thread count
  const auto [listing, status] = Output({"/usr/bin/xz", "--robot", "--list", xa});
  ASSERT_EQ(status, 0);
  // "totals  streams blocks compressed uncompressed ..."
  std::istringstream totals(listing.substr(listing.find("totals")));
  std::string word;
  std::uint64_t streams = 0, blocks = 0, compressed = 0, uncompressed = 0;
  // The first word read is the literal "totals", and the next four are the fields named in the
  // comment above.
  totals >> word >> streams >> blocks >> compressed >> uncompressed;
  EXPECT_EQ(streams, 1u);
  EXPECT_GE(blocks, 3u);  // 8 MiB blocks over 20 MiB and more
  // extract is the tar stream's size in KiB, rounded up. For example, 21000000 uncompressed bytes
  // give (21000000 + 1023) / 1024 = 20508.
  EXPECT_EQ(ra.sizes.extract, static_cast<std::int64_t>((uncompressed + 1023) / 1024));
  // What tar unpacks is the tree.
  const auto [names, tar_status] = Output({"/bin/sh", "-c", "xz -dc \"$1\" | tar -tvf - --numeric-owner", "sh", xa});
  EXPECT_EQ(tar_status, 0);
  // The listing must show owner and group 0/0, the bulk file, and a time of 1970-01-01 somewhere,
  // the fixed metadata that byte-identical archives rely on.
  EXPECT_THAT(names, HasSubstr("0/0"));
  EXPECT_THAT(names, HasSubstr("./var/bulk"));
  EXPECT_THAT(names, HasSubstr("1970-01-01"));
}

// One way of damaging a made archive in place, paired with the verify line it must cause and the
// updater's exit status and log text. name also names the test instance.
struct Damage {
  const char* name;
  std::function<void(const std::string& dir)> apply;
  const char* finding;     // a line of verify
  int status;              // the update's exit status
  const char* logged;      // and what it logs
};

// Lets gtest print a Damage by its name in failure messages instead of dumping its bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class ArchiveDamage : public ::testing::TestWithParam<Damage> {};

// Each case starts from a fresh archive with the bulk content, so earlier damage never carries
// over. Verify and the updater then judge the same damaged directory.
TEST_P(ArchiveDamage, FailsVerifyWithItsLineAndTheUpdateTheSameWay) {
  SIM_REQUIRE_ROOT();
  const Damage& d = GetParam();
  Inputs in(kBulk);
  const auto made = oxn::archive::Create(in.Options());
  ASSERT_TRUE(made.ok) << made.error;
  const std::string out = in.dir / "out";
  d.apply(out);

  const auto verdict = oxn::archive::Verify(out);
  EXPECT_THAT(verdict.findings, Contains(HasSubstr(d.finding))) << ::testing::PrintToString(verdict.findings);

  auto run = oxn_test::RunUpdater(archive_test::ApplianceWith(out, kSmallVolume), {});
  EXPECT_EQ(run.result.status, d.status);
  // The syslog is dumped only when the status differs, to show where the updater went instead.
  if (run.result.status != d.status) {
    for (const auto& r : run.box->Syslog()) std::fprintf(stderr, "%s\n", r.text.c_str());
  }
  EXPECT_TRUE(run.Logged(d.logged)) << d.logged;
}

// The last argument names each instance after Damage::name, so those names must stay unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EachWayThatMatters, ArchiveDamage,
    ::testing::Values(
        Damage{"boot_file_changed_after_listing",
               [](const std::string& dir) { ASSERT_TRUE(Spit(dir + "/zImage", "new kernel imagX")); },
               "(zImage): the file differs from its CRC and size", 21, "failed to verify images, retry 4"},
        Damage{"size_field_too_small", [](const std::string& dir) { SetVersionKey(dir, "extractsize", "1"); },
               "VERSION: extractsize is 1 KiB, below the", 26, "Decompress hda1.tgz to NimbUpgrade.tar"},
        Damage{"list_line_missing",
               [](const std::string& dir) { EditListLine(dir, "zImage", [](std::string) { return std::string(); }); },
               "checksum.nimb: no line for zImage", 16, "Fail to get checksum."},
        Damage{"required_boot_file_absent",
               [](const std::string& dir) { ASSERT_EQ(::unlink((dir + "/rd.gz").c_str()), 0); },
               "boot file rd.gz missing: every update must carry it", 19, "Lake of rd.gz for upgrade"},
        Damage{"sampling_field_off",
               [](const std::string& dir) {
                 // The last blank-separated field of the grub_cksum.nimb line is raised by one.
                 // For example, "... 4096" becomes "... 4097": substr keeps everything up to and
                 // including the last blank.
                 EditListLine(dir, "grub_cksum.nimb", [](std::string line) {
                   const std::size_t last = line.rfind(' ');
                   return line.substr(0, last + 1) + std::to_string(std::stoll(line.substr(last + 1)) + 1);
                 });
               },
               "(grub_cksum.nimb): the sample fields do not match the file", 21, "failed to verify images, retry 4"}),
    [](const auto& p) { return std::string(p.param.name); });

// No root is needed, since only verify runs. Two edits give three findings, because VERSION is
// itself listed in checksum.nimb, and editing it breaks its own line.
TEST(ArchiveVerify, ReportsWhatOnlyTheReleaseEngineerCanMend) {
  Inputs in;
  ASSERT_TRUE(oxn::archive::Create(in.Options()).ok);
  const std::string out = in.dir / "out";
  ASSERT_TRUE(Spit(out + "/packages/stray.spk", "not listed"));
  SetVersionKey(out, "packageextractsize", "999999");
  const auto verdict = oxn::archive::Verify(out);
  EXPECT_THAT(verdict.findings, Contains("checksum.nimb: no line for packages/stray.spk"));
  EXPECT_THAT(verdict.findings, Contains(HasSubstr("VERSION: packageextractsize is 999999 KiB, far above the")));
  // The edited VERSION no longer matches its own line.
  EXPECT_THAT(verdict.findings, Contains(HasSubstr("(VERSION): the file differs from its CRC and size")));
  // The exact count shows that the stray package and the raised size cause no findings beyond
  // these three.
  EXPECT_EQ(verdict.findings.size(), 3u) << ::testing::PrintToString(verdict.findings);
}

TEST(ArchiveCreate, RefusesABootListSelectionThatWouldBreakTheBootPartition) {
  Inputs in;
  ASSERT_TRUE(Spit(in.dir / "packages/rd_gz-helper.spk", "x"));  // "rd.gz" as a pattern matches "rd_gz"
  const auto made = oxn::archive::Create(in.Options());
  EXPECT_FALSE(made.ok);
  EXPECT_THAT(made.error, HasSubstr("packages/rd_gz-helper.spk would be copied to the boot partition with rd.gz"));
  // A refused create leaves no output directory behind.
  EXPECT_FALSE(std::filesystem::exists(in.dir / "out"));
}

// A change to the create options, or to the scratch inputs, that create must refuse, with a
// substring of the error it must give.
struct Refusal {
  const char* name;
  std::function<void(oxn::archive::CreateOptions&, const std::string& scratch)> change;
  const char* error;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ArchiveRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ArchiveRefusal, RefusesWithAClearMessageAndLeavesNothing) {
  Inputs in;
  auto o = in.Options();
  // The change runs before the snapshot, so files it plants itself (bad.tgz, existing) are part of
  // before. Only what Create adds can make the trees differ.
  GetParam().change(o, in.dir.Path());
  const auto before = archive_test::LoadTree(in.dir.Path());
  const auto made = oxn::archive::Create(o);
  EXPECT_FALSE(made.ok);
  EXPECT_THAT(made.error, HasSubstr(GetParam().error));
  // Nothing new beside the inputs: no output and no temporary directory.
  EXPECT_EQ(archive_test::LoadTree(in.dir.Path()), before);
  // The allowed top-level names are the three input directories plus the two that cases create.
  // Anything else, such as an output or temporary directory, is something Create left behind.
  for (const auto& e : std::filesystem::directory_iterator(in.dir.Path())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::AnyOf("boot", "tree", "packages", "existing", "bad.tgz"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    WhatTheUpdaterRefuses, ArchiveRefusal,
    ::testing::Values(
        Refusal{"missing_required_boot_file",
                [](auto&, const std::string& d) { std::filesystem::remove(d + "/boot/grub_cksum.nimb"); },
                "required boot file grub_cksum.nimb is missing"},
        Refusal{"field_over_its_buffer", [](auto& o, const auto&) { o.set.emplace_back("majorversion", "12345"); },
                "VERSION value of majorversion has 5 characters; the updater reads at most 4"},
        Refusal{"model_identifier_over_128",
                [](auto& o, const auto&) { o.set.emplace_back("unique", std::string(129, 'm')); },
                "VERSION value of unique has 129 characters; the updater reads at most 128"},
        Refusal{"record_the_updater_rejects", [](auto& o, const auto&) { o.set.emplace_back("buildnumber", "0"); },
                "VERSION is not one the updater accepts"},
        Refusal{"size_field_set_by_hand", [](auto& o, const auto&) { o.set.emplace_back("extractsize", "5"); },
                "extractsize is computed from the content"},
        Refusal{"missing_identity", [](auto& o, const auto&) { o.set.erase(o.set.begin()); }, "VERSION needs unique"},
        Refusal{"value_breaking_the_line", [](auto& o, const auto&) { o.set.emplace_back("productversion", "7\"2"); },
                "holds a double quote or a line break"},
        Refusal{"system_archive_not_xz",
                [](auto& o, const std::string& d) {
                  Spit(d + "/bad.tgz", "not xz");
                  // Clearing system_tree makes the prebuilt bad.tgz the only system source that
                  // create can use.
                  o.system_tree.clear();
                  o.system_file = d + "/bad.tgz";
                },
                "not a valid xz stream"},
        Refusal{"output_exists",
                [](auto& o, const std::string& d) {
                  std::filesystem::create_directory(d + "/existing");
                  // out points at a directory made before Create runs, and Create must refuse it
                  // rather than write into it.
                  o.out = d + "/existing";
                },
                "already exists"}),
    [](const auto& p) { return std::string(p.param.name); });

// No root is needed: InfoJson's text is parsed back with json-c and checked key by key against the
// inputs and Create's result.
TEST(ArchiveInfo, ReportsVersionsSizesBootFilesCompanionsAndHooks) {
  Inputs in;
  const auto made = oxn::archive::Create(in.Options());
  ASSERT_TRUE(made.ok) << made.error;
  const auto info = oxn::archive::Info(in.dir / "out");
  ASSERT_TRUE(info.ok) << info.error;
  json_object* root = json_tokener_parse(oxn::archive::InfoJson(info).c_str());
  ASSERT_NE(root, nullptr);
  // get flags a missing key as a test failure and returns nullptr, which the next lookup or getter
  // then receives.
  const auto get = [](json_object* o, const char* key) {
    json_object* v = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(o, key, &v)) << key;
    return v;
  };
  EXPECT_STREQ(json_object_get_string(get(root, "model")), "nimb_x86_64_ds1");
  EXPECT_EQ(json_object_get_int(get(root, "buildnumber")), 64570);
  EXPECT_EQ(json_object_get_int64(get(get(root, "sizes_kib"), "extractsize")), made.sizes.extract);
  // Pre-hook row 5 (the vault re-key) runs on installed builds up to 23722, row 6 up to 25000.
  json_object* hooks = get(root, "hooks");
  // Array indexes are zero-based, so index 4 is row 5 and index 5 is row 6 of the comment above.
  ASSERT_EQ(json_object_array_length(hooks), 7u);
  EXPECT_STREQ(json_object_get_string(get(json_object_array_get_idx(hooks, 4), "action")), "UpdateNimbPKIVaultKey");
  EXPECT_EQ(json_object_get_int(get(json_object_array_get_idx(hooks, 4), "build_threshold")), 23722);
  EXPECT_EQ(json_object_get_int(get(json_object_array_get_idx(hooks, 5), "build_threshold")), 25000);
  json_object* boot = get(root, "boot_files");
  EXPECT_STREQ(json_object_get_string(get(json_object_array_get_idx(boot, 0), "name")), "zImage");
  EXPECT_TRUE(json_object_get_boolean(get(json_object_array_get_idx(boot, 0), "present")));
  EXPECT_EQ(json_object_get_int64(get(json_object_array_get_idx(boot, 0), "size")),
            static_cast<std::int64_t>(oxn_test::NewBootFiles().at("zImage").size()));
  // json_object_put releases the parsed tree, and nothing taken from it is used after this line.
  json_object_put(root);
  EXPECT_THAT(oxn::archive::InfoText(info), HasSubstr("pre 5 UpdateNimbPKIVaultKey (soft): installed builds up to 23722"));
}

TEST(ArchiveProgram, VerifyExitsWithItsFindings) {
  Inputs in;
  ASSERT_TRUE(oxn::archive::Create(in.Options()).ok);
  const std::string out = in.dir / "out";
  // The built program is run through Output, so status 1 << 8 below is the wait status of exit
  // code 1.
  auto [clean, clean_status] = Output({OXN_ARCHIVE_PATH, "verify", out});
  EXPECT_EQ(clean_status, 0) << clean;
  // Overwriting zImage after create makes its content disagree with the CRC and size on its list
  // line.
  ASSERT_TRUE(Spit(out + "/zImage", "changed"));
  auto [damaged, status] = Output({OXN_ARCHIVE_PATH, "verify", out});
  EXPECT_EQ(status, 1 << 8);
  EXPECT_THAT(damaged, HasSubstr("(zImage): the file differs from its CRC and size\n"));
  auto [made, made_status] = Output({OXN_ARCHIVE_PATH, "create", "--out", in.dir / "cli", "--set", "unique=m",
                                     "--boot", in.dir / "boot"});
  EXPECT_EQ(made_status, 1 << 8);  // no version fields: refused
  EXPECT_FALSE(std::filesystem::exists(in.dir / "cli"));
}

}  // namespace
