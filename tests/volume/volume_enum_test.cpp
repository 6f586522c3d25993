// The volume table and the volume lists built from it, against real mounts in the sandbox:
// row parsing and filters, order, mount state, sizes, the location masks, single mode, and the
// volumes left out for their attribute or as cluster-filesystem bricks.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/core/error/error.h"
#include "lib/storage/fs/fs.h"
#include "lib/storage/volume/volume.h"
#include "sim/sandbox.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Eleven lines: eight are well formed, one has five fields, one has seven, and /volume9 carries
// the unknown location loc-cloud. Fields may be split by tabs or several spaces. An unknown
// container word such as some-other-word is kept as VOL_CNR_OTHER rather than refused.
constexpr const char* kTable =
    "/dev/vg1/volume_2 /volume2 normal none loc-internal cnr-internal\n"
    "/dev/vg1/volume_1\t/volume1  crashed building loc-internal cnr-cross\n"
    "/dev/sdq1 /volumeUSB2/usbshare2 normal none loc-usb some-other-word\n"
    "/dev/sdr1 /volumeUSB1/usbshare1 normal none loc-usb cnr-eunit\n"
    "/dev/sds1 /volumeSATA1/satashare normal none loc-esata cnr-internal\n"
    "/dev/vg2/volume_5 /volumeX5 normal none loc-eunit cnr-eunit\n"
    "five fields only here\n"
    "/dev/x /volume8 normal none loc-internal cnr-internal seventh\n"
    "/dev/vg1/volume_9 /volume9 normal none loc-cloud cnr-internal\n"
    "/dev/vg1/volume_3 /volume3 normal none loc-internal cnr-internal\n"
    "/dev/vg1/volume_4 /volume4 normal none loc-internal cnr-internal\n";

// Creates the folder through the shell and mounts a 4 MiB tmpfs on it, giving tests a real mount
// of known size. flags lets a volume be mounted read-only.
void MountTmpfs(const std::string& dir, unsigned long flags = 0) {
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  ASSERT_EQ(mount("oxn-test", dir.c_str(), "tmpfs", flags, "size=4m"), 0) << dir;
}

// fopen with "w" truncates, so each call replaces the whole table. The mkdir result is ignored so
// a later call, with the folder already there, still goes on.
void WriteTable(const std::string& text) {
  mkdir("/run/nimbstorage", 0755);
  FILE* fp = fopen(kVolumeTablePath, "w");
  ASSERT_NE(fp, nullptr);
  fputs(text.c_str(), fp);
  fclose(fp);
}

// Every volume of the table mounted, /volume3 read-only, /volume4 not mounted.
void MakeVolumes() {
  for (const char* dir : {"/volume1", "/volume2", "/volumeUSB2/usbshare2", "/volumeUSB1/usbshare1",
                          "/volumeSATA1/satashare", "/volumeX5"}) {
    MountTmpfs(dir);
  }
  MountTmpfs("/volume3", MS_RDONLY);
  WriteTable(kTable);
}

// Collects mount points by following pNext to the end, keeping list order.
std::vector<std::string> MountPoints(const VOL_INFO* list) {
  std::vector<std::string> points;
  for (; list != nullptr; list = list->pNext) points.emplace_back(list->szMountPoint);
  return points;
}

std::vector<std::string> MountPoints(const VOL_TAB_ROW* rows) {
  std::vector<std::string> points;
  for (; rows != nullptr; rows = rows->pNext) points.emplace_back(rows->szMountPoint);
  return points;
}

// A negative priority matches records of any priority.
bool Logged(sim::Sandbox& box, const std::string& text, int priority = -1) {
  for (const auto& r : box.Syslog()) {
    if (r.text.find(text) != std::string::npos && (priority < 0 || r.priority == priority)) return true;
  }
  return false;
}

TEST(VolumeTable, RowsInReverseFileOrderMalformedLinesSkipped) {
  sim::RunInSandbox(sim::Scenario{}, [](sim::Sandbox& box) {
    WriteTable(kTable);
    VOL_TAB_ROW* rows = nullptr;
    NLIBC_ERR_SET(0x4200);
    ASSERT_EQ(NIMBVolumeTableEnum(&rows, nullptr), 0);
    EXPECT_EQ(NLIBCErrorGetCode(), NIMB_VOL_ERR_TABLE);  // left by the unknown location word
    // Rows come out last line first; the malformed and invalid lines are missing, and the call
    // still returns 0.
    EXPECT_THAT(MountPoints(rows),
                ElementsAre("/volume4", "/volume3", "/volumeX5", "/volumeSATA1/satashare", "/volumeUSB1/usbshare1",
                            "/volumeUSB2/usbshare2", "/volume1", "/volume2"));
    struct Expect {
      const char* mountPoint;
      const char* dev;
      int status, task, location, container;
    };
    // The table's container words map as shown, including cnr-eunit on a USB row and the unknown
    // word as VOL_CNR_OTHER.
    const Expect expected[] = {
        {"/volume1", "/dev/vg1/volume_1", VOL_STATUS_CRASHED, VOL_TASK_BUILDING, VOL_LOC_INTERNAL, VOL_CNR_CROSS},
        {"/volume2", "/dev/vg1/volume_2", VOL_STATUS_NORMAL, VOL_TASK_NONE, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL},
        {"/volumeUSB2/usbshare2", "/dev/sdq1", VOL_STATUS_NORMAL, VOL_TASK_NONE, VOL_LOC_USB, VOL_CNR_OTHER},
        {"/volumeUSB1/usbshare1", "/dev/sdr1", VOL_STATUS_NORMAL, VOL_TASK_NONE, VOL_LOC_USB, VOL_CNR_EUNIT},
        {"/volumeSATA1/satashare", "/dev/sds1", VOL_STATUS_NORMAL, VOL_TASK_NONE, VOL_LOC_ESATA, VOL_CNR_INTERNAL},
        {"/volumeX5", "/dev/vg2/volume_5", VOL_STATUS_NORMAL, VOL_TASK_NONE, VOL_LOC_EUNIT, VOL_CNR_EUNIT},
    };
    for (const auto& e : expected) {
      SCOPED_TRACE(e.mountPoint);
      // Rows are matched by mount point, so these checks do not depend on list order.
      const VOL_TAB_ROW* row = rows;
      while (row != nullptr && std::string(row->szMountPoint) != e.mountPoint) row = row->pNext;
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(row->szDevPath, e.dev);
      EXPECT_EQ(row->status, e.status);
      EXPECT_EQ(row->task, e.task);
      EXPECT_EQ(row->location, e.location);
      EXPECT_EQ(row->containerType, e.container);
    }
    NIMBVolTabListFree(rows);
    EXPECT_TRUE(Logged(box, "Wrong volume table row format [five fields only here]", LOG_DEBUG));
    EXPECT_TRUE(Logged(box, "Wrong volume table row format [/dev/x /volume8", LOG_DEBUG));
    EXPECT_TRUE(Logged(box, "Invalid location [loc-cloud] in volumetab column", LOG_DEBUG));
    EXPECT_TRUE(Logged(box, "Fail to parse volume table column from [/dev/vg1/volume_9", LOG_DEBUG));

    EXPECT_EQ(NIMBVolumeTableEnum(nullptr, nullptr), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  });
}

// A filter that answers from a table by mount point, counting its calls.
struct ScriptedFilter {
  std::string stopAt, abortAt;
  int calls = 0;
  // abortAt wins over stopAt when both name the row; USB rows are dropped and the rest kept.
  static int Answer(const VOL_TAB_ROW* row, void* data) {
    auto* self = static_cast<ScriptedFilter*>(data);
    ++self->calls;
    if (self->abortAt == row->szMountPoint) return VOL_TAB_FILTER_ABORT;
    if (self->stopAt == row->szMountPoint) return VOL_TAB_FILTER_KEEP_STOP;
    return std::string(row->szMountPoint).starts_with("/volumeUSB") ? VOL_TAB_FILTER_DROP : VOL_TAB_FILTER_KEEP;
  }
};

TEST(VolumeTable, FilterAnswers) {
  sim::RunInSandbox(sim::Scenario{}, [] {
    WriteTable(kTable);
    {  // keep and stop
      // The filter sees rows in file order: volume2 and volume1 are kept, both USB rows dropped,
      // and satashare kept with a stop, for 5 calls. Each kept row goes to the front of the list,
      // so it reads satashare, volume1, volume2.
      ScriptedFilter script{"/volumeSATA1/satashare", ""};
      const VOL_TAB_FILTER filter{ScriptedFilter::Answer, &script};
      VOL_TAB_ROW* rows = nullptr;
      ASSERT_EQ(NIMBVolumeTableEnum(&rows, &filter), 0);
      EXPECT_THAT(MountPoints(rows), ElementsAre("/volumeSATA1/satashare", "/volume1", "/volume2"));
      EXPECT_EQ(script.calls, 5);
      NIMBVolTabListFree(rows);
    }
    {  // abort: nothing is handed back
      // The abort comes at /volumeX5 after five rows were seen. The call returns -1 and the output
      // keeps the sentinel, which is never dereferenced.
      ScriptedFilter script{"", "/volumeX5"};
      const VOL_TAB_FILTER filter{ScriptedFilter::Answer, &script};
      VOL_TAB_ROW* const sentinel = reinterpret_cast<VOL_TAB_ROW*>(0x1);
      VOL_TAB_ROW* rows = sentinel;
      EXPECT_EQ(NIMBVolumeTableEnum(&rows, &filter), -1);
      EXPECT_EQ(rows, sentinel);
    }
    {  // the location-mask filter
      // The location filter reads its mask through the data pointer. The external mask keeps the
      // eSATA and USB rows in reverse file order, and the cluster mask matches no row.
      for (const auto& [mask, expected] : std::vector<std::pair<int, std::vector<std::string>>>{
               {VOL_LOC_MASK_EXTERNAL, {"/volumeSATA1/satashare", "/volumeUSB1/usbshare1", "/volumeUSB2/usbshare2"}},
               {VOL_LOC_EUNIT, {"/volumeX5"}},
               {VOL_LOC_GLUSTER, {}}}) {
        int m = mask;
        const VOL_TAB_FILTER filter{NIMBVolTabLocationFilter, &m};
        VOL_TAB_ROW* rows = nullptr;
        ASSERT_EQ(NIMBVolumeTableEnum(&rows, &filter), 0);
        EXPECT_THAT(MountPoints(rows), ElementsAreArray(expected)) << mask;
        NIMBVolTabListFree(rows);
      }
      // With no mask every row is dropped and the output is set to null, unlike the abort case
      // above. Called with a null row and null data, the filter answers ABORT.
      const VOL_TAB_FILTER noMask{NIMBVolTabLocationFilter, nullptr};
      VOL_TAB_ROW* rows = reinterpret_cast<VOL_TAB_ROW*>(0x1);
      ASSERT_EQ(NIMBVolumeTableEnum(&rows, &noMask), 0);
      EXPECT_EQ(rows, nullptr);  // every row dropped
      EXPECT_EQ(NIMBVolTabLocationFilter(nullptr, nullptr), VOL_TAB_FILTER_ABORT);
    }
  });
}

// With no table file, enumeration returns 0 but leaves the output pointer untouched, so callers
// must start it at null. Both list builders return null, the error code is 0 and no failure is
// logged.
TEST(VolumeEnum, NoVolumeTable) {
  sim::RunInSandbox(sim::Scenario{}, [](sim::Sandbox& box) {
    VOL_TAB_ROW* const sentinel = reinterpret_cast<VOL_TAB_ROW*>(0x1);
    VOL_TAB_ROW* rows = sentinel;
    EXPECT_EQ(NIMBVolumeTableEnum(&rows, nullptr), 0);
    EXPECT_EQ(rows, sentinel);
    EXPECT_EQ(NIMBVolumeMountVolInfoEnum(0, 0), nullptr);
    EXPECT_EQ(NLIBCErrorGetCode(), 0);
    EXPECT_EQ(NIMBVolumeMountVolAllEnum(0, 0x0F, 0), nullptr);
    EXPECT_FALSE(Logged(box, "Fail to enum"));
  });
}

TEST(VolumeEnum, InternalSortedExternalInFileOrderWithMountState) {
  sim::Scenario s;
  // No volumes are premounted; MakeVolumes mounts the table's set.
  s.volumes.clear();
  sim::RunInSandbox(s, [] {
    MakeVolumes();
    VOL_INFO* internal = NIMBVolumeMountVolInfoEnum(0, 0);
    EXPECT_EQ(NLIBCErrorGetCode(), 0);  // the unknown location word's code is overwritten
    // Internal and expansion-unit rows come sorted, although the table lists them as 2, 1, X5, 3,
    // 4.
    EXPECT_THAT(MountPoints(internal), ElementsAre("/volume1", "/volume2", "/volume3", "/volume4", "/volumeX5"));

    struct statvfs st{};
    // Free space is read from the same tmpfs before the loop, with nothing written in between, so
    // the byte counts match exactly.
    ASSERT_EQ(statvfs("/volume2", &st), 0);
    for (const VOL_INFO* v = internal; v != nullptr; v = v->pNext) {
      const std::string mp = v->szMountPoint;
      SCOPED_TRACE(mp);
      if (mp == "/volume1") {  // crashed but mounted read-write
        EXPECT_EQ(v->volNum, 1);
        EXPECT_EQ(v->location, VOL_LOC_INTERNAL);
        EXPECT_EQ(v->containerType, VOL_CNR_CROSS);
        // The device path is taken over from the table row.
        EXPECT_STREQ(v->szDevPath, "/dev/vg1/volume_1");
        EXPECT_EQ(v->mounted, 1);
        EXPECT_EQ(v->writable, 0);
      } else if (mp == "/volume2") {
        EXPECT_EQ(v->mounted, 1);
        EXPECT_EQ(v->writable, 1);
        EXPECT_EQ(v->fsType, FS_TYPE_EXT3);  // tmpfs counts as the ext3 code
        // 4 MiB from size=4m in MountTmpfs: 4 << 20 = 4194304.
        EXPECT_EQ(v->totalBytes, 4u << 20);
        EXPECT_EQ(v->availBytes, static_cast<uint64_t>(st.f_bavail) * st.f_frsize);
      } else if (mp == "/volume3") {  // read-only
        EXPECT_EQ(v->mounted, 1);
        EXPECT_EQ(v->writable, 0);
      } else if (mp == "/volume4") {  // not mounted
        EXPECT_EQ(v->mounted, 0);
        EXPECT_EQ(v->writable, 0);
        EXPECT_EQ(v->fsType, -1);
        EXPECT_EQ(v->availBytes, 0u);
        EXPECT_EQ(v->totalBytes, 0u);
      } else {
        // /volumeX5 keeps its number 5 and the expansion-unit location in the internal list.
        EXPECT_EQ(v->volNum, 5);
        EXPECT_EQ(v->location, VOL_LOC_EUNIT);
      }
    }
    NIMBVolInfoListFree(internal);

    struct MaskCase {
      int single, mask;
      std::vector<std::string> points;
    };
    // Mask 0x0F gives the sorted internal list followed by the external rows in file order. Mask 0
    // and VOL_LOC_EUNIT give only the internal list, VOL_LOC_USB and VOL_LOC_ESATA only their
    // externals, and VOL_LOC_GLUSTER nothing.
    const std::vector<MaskCase> cases = {
        {0, 0x0F,
         {"/volume1", "/volume2", "/volume3", "/volume4", "/volumeX5", "/volumeUSB2/usbshare2", "/volumeUSB1/usbshare1",
          "/volumeSATA1/satashare"}},
        {0, VOL_LOC_USB, {"/volumeUSB2/usbshare2", "/volumeUSB1/usbshare1"}},
        {0, VOL_LOC_ESATA, {"/volumeSATA1/satashare"}},
        {0, 0, {"/volume1", "/volume2", "/volume3", "/volume4", "/volumeX5"}},
        {0, VOL_LOC_EUNIT, {"/volume1", "/volume2", "/volume3", "/volume4", "/volumeX5"}},
        {0, VOL_LOC_GLUSTER, {}},
        // Single: the first accepted row of each list; rows come last line first.
        {1, 0x0F, {"/volume4", "/volumeSATA1/satashare"}},
        {1, VOL_LOC_USB, {"/volumeUSB1/usbshare1"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "single " << c.single << " mask " << c.mask);
      // In single mode with 0x0F, the internal walk meets /volume4 first, the last table line, and
      // the external walk meets satashare. With VOL_LOC_USB, usbshare1 is the later line.
      VOL_INFO* list = NIMBVolumeMountVolAllEnum(c.single, c.mask, 0);
      EXPECT_THAT(MountPoints(list), ElementsAreArray(c.points));
      NIMBVolInfoListFree(list);
    }
  });
}

TEST(VolumeEnum, RowThatIsNoVolumePathFailsTheBuild) {
  sim::RunInSandbox(sim::Scenario{}, [](sim::Sandbox& box) {
    // /mnt/data has no volume root, so its attribute cannot be read: that row is only dropped.
    // /volume1.snap_2 has a root but is no volume path: that fails the internal list. Rows are
    // visited last line first.
    WriteTable(
        "/dev/a /volume1 normal none loc-internal cnr-internal\n"
        "/dev/c /volume1.snap_2 normal none loc-internal cnr-internal\n"
        "/dev/b /mnt/data normal none loc-internal cnr-internal\n"
        "/dev/d /volumeUSB1/usbshare1 normal none loc-usb cnr-internal\n");
    // Walking last line first, the internal build drops /mnt/data, then fails on /volume1.snap_2
    // before reaching /volume1. The whole internal list is therefore null and NIMB_VOL_ERR_LIST is
    // left.
    EXPECT_EQ(NIMBVolumeMountVolInfoEnum(0, 0), nullptr);
    EXPECT_EQ(NLIBCErrorGetCode(), NIMB_VOL_ERR_LIST);
    EXPECT_TRUE(Logged(box, "Failed to get volume attribute over [/mnt/data]"));
    EXPECT_TRUE(Logged(box, "Failed to parse volume path: /volume1.snap_2"));
    EXPECT_TRUE(Logged(box, "Fail to get vol info list by vol tab list"));
    VOL_INFO* all = NIMBVolumeMountVolAllEnum(0, 0x0F, 0);
    EXPECT_THAT(MountPoints(all), ElementsAre("/volumeUSB1/usbshare1"));  // the external part still comes
    NIMBVolInfoListFree(all);

    // A failed build leaves the caller's list as it was.
    VOL_TAB_ROW* rows = nullptr;
    // These rows include /volume1.snap_2, so an internal build from them fails.
    ASSERT_EQ(NIMBVolumeTableEnum(&rows, nullptr), 0);
    VOL_INFO* list = NIMBVolumeMountVolAllEnum(0, VOL_LOC_USB, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(NIMBVolInfoListGetByVolTab(&list, rows, 0, 0), -1);
    EXPECT_THAT(MountPoints(list), ElementsAre("/volumeUSB1/usbshare1"));
    EXPECT_EQ(NIMBVolInfoListGetByVolTab(nullptr, rows, 0, 0), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    NIMBVolInfoListFree(list);
    NIMBVolTabListFree(rows);

    // An external row that is no volume path: the internal part is still returned.
    WriteTable(
        "/dev/a /volume1 normal none loc-internal cnr-internal\n"
        "/dev/d /mnt/usbdisk normal none loc-usb cnr-internal\n");
    all = NIMBVolumeMountVolAllEnum(0, 0x0F, 0);
    EXPECT_THAT(MountPoints(all), ElementsAre("/volume1"));
    EXPECT_TRUE(Logged(box, "Fail to enum external volume"));
    NIMBVolInfoListFree(all);
  });
}

// Paths are never cut: a table field beyond its 128-byte buffer drops its line, and a mount
// point beyond the list record's 32 bytes fails the list.
TEST(VolumeEnum, OverlongPathsAreRefusedNotCut) {
  sim::RunInSandbox(sim::Scenario{}, [](sim::Sandbox& box) {
    // "/volume1/" is 9 characters, plus 119 makes 128, one more than a 128-byte buffer holds with
    // its terminator. The device below is 5 plus 123, also 128.
    const std::string longMount = "/volume1/" + std::string(119, 'm');  // 128 characters
    const std::string longDevice = "/dev/" + std::string(123, 'd');     // 128 characters
    WriteTable("/dev/a " + longMount + " normal none loc-internal cnr-internal\n" + longDevice +
               " /volume2 normal none loc-internal cnr-internal\n"
               "/dev/c /volumeUSB1/usbshare1 normal none loc-usb cnr-internal\n");
    VOL_TAB_ROW* rows = nullptr;
    ASSERT_EQ(NIMBVolumeTableEnum(&rows, nullptr), 0);
    // Both overlong lines are dropped whole, leaving the USB row; the log check names the row with
    // the long mount point.
    EXPECT_THAT(MountPoints(rows), ElementsAre("/volumeUSB1/usbshare1"));
    NIMBVolTabListFree(rows);
    EXPECT_TRUE(Logged(box, "Too long device path or mount point in volume table row [/dev/a /volume1/mmm"));

    // "/volumeUSB1/usbshare" is 20 characters, plus 11 makes 31, which fits a 32-byte record with
    // its terminator; mount32 has 32 and does not. Both fit the table's 128-byte field, so the row
    // is read and only the list build refuses it.
    const std::string mount31 = "/volumeUSB1/usbshare" + std::string(11, 's');  // fits the record
    const std::string mount32 = mount31 + "s";
    for (const auto& [mount, fits] : {std::pair{mount31, true}, std::pair{mount32, false}}) {
      SCOPED_TRACE(mount);
      WriteTable("/dev/c " + mount + " normal none loc-usb cnr-internal\n");
      VOL_INFO* list = NIMBVolumeMountVolAllEnum(0, VOL_LOC_USB, 0);
      if (fits) {
        EXPECT_THAT(MountPoints(list), ElementsAre(mount));
      } else {
        // The overlong mount point fails the whole external list, so null comes back.
        EXPECT_EQ(list, nullptr);
      }
      NIMBVolInfoListFree(list);
    }
    EXPECT_TRUE(Logged(box, "Too long mount point [" + mount32 + "]"));
    EXPECT_TRUE(Logged(box, "Fail to enum external volume"));
  });
}

// The device path of a list record is only shown, never used as a path: a longer one is cut to
// the record's 31 characters and the volume is listed.
TEST(VolumeEnum, LongDevicePathIsCutToTheRecord) {
  sim::RunInSandbox(sim::Scenario{}, [](sim::Sandbox&) {
    // 31 characters: 5 for "/dev/", 7 for "mapper/", 9 for "cachedev_", 7 for "volume_" and 3 for
    // "gro". The 32- and 36-character variants must all be cut back to this.
    const std::string device31 = "/dev/mapper/cachedev_volume_gro";
    for (const std::string& device : {device31, device31 + "u", device31 + "up_01"}) {
      SCOPED_TRACE(device);
      WriteTable(device + " /volume1 normal none loc-internal cnr-internal\n"
                 "/dev/vg1/volume_2 /volume2 normal none loc-internal cnr-internal\n");
      // VOL_LOC_MASK_LOCAL yields /volume1 and /volume2 here, with the first record holding the
      // cut device path.
      VOL_INFO* list = NIMBVolumeMountVolAllEnum(0, VOL_LOC_MASK_LOCAL, 0);
      ASSERT_THAT(MountPoints(list), ElementsAre("/volume1", "/volume2"));
      EXPECT_STREQ(list->szDevPath, device31.c_str());
      EXPECT_STREQ(list->pNext->szDevPath, "/dev/vg1/volume_2");
      NIMBVolInfoListFree(list);
    }
  });
}

TEST(VolumeEnum, AttributeAndBrickVolumesLeftOutUnlessAsked) {
  sim::Scenario s;
  s.volumes.clear();
  // The joined unit with role 1 is a storage node, so brick folders on its volumes are tested.
  s.files["/etc/nimbinfo.conf"] = "join_oxn_cms=\"yes\"\n";
  s.files["/var/packages/GlusterfsAdmin/etc/nimbgluster.conf"] = "gluster_id=\"c1\"\nrole=\"1\"\n";
  sim::RunInSandbox(s, [](sim::Sandbox& box) {
    for (const char* dir : {"/volume1", "/volume2", "/volume3", "/volume4", "/volumeUSB1/usbshare1"}) {
      MountTmpfs(dir);
    }
    // Size 2 stores the literal's terminating zero along with the digit, which the attribute
    // reader needs.
    ASSERT_EQ(setxattr("/volume2", "user.nimb.vol.attr", "2", 2, 0), 0) << "user attributes on tmpfs";
    ASSERT_EQ(setxattr("/volume3", "user.nimb.vol.attr", "x", 2, 0), 0);
    ASSERT_EQ(mkdir("/volume4/.vol4@brick", 0755), 0);
    // External volumes are not tested for either.
    ASSERT_EQ(setxattr("/volumeUSB1/usbshare1", "user.nimb.vol.attr", "2", 2, 0), 0);
    ASSERT_EQ(mkdir("/volumeUSB1/usbshare1/x@brick", 0755), 0);
    WriteTable(
        "/dev/a /volume1 normal none loc-internal cnr-internal\n"
        "/dev/b /volume2 normal none loc-internal cnr-internal\n"
        "/dev/c /volume3 normal none loc-internal cnr-internal\n"
        "/dev/d /volume4 normal none loc-internal cnr-internal\n"
        "/dev/e /volumeUSB1/usbshare1 normal none loc-usb cnr-internal\n");
    // /volume2 holds attribute 2 and is left out unless VOL_ENUM_WITH_ATTR2. /volume3 holds the
    // unreadable "x" and is left out under every option, with a logged failure. /volume4 holds a
    // brick folder and is left out unless VOL_ENUM_WITH_BRICKS. /volume1 has neither and is always
    // listed.
    const std::vector<std::pair<int, std::vector<std::string>>> cases = {
        {0, {"/volume1"}},
        {VOL_ENUM_WITH_ATTR2, {"/volume1", "/volume2"}},
        {VOL_ENUM_WITH_BRICKS, {"/volume1", "/volume4"}},
        {VOL_ENUM_WITH_BRICKS | VOL_ENUM_WITH_ATTR2, {"/volume1", "/volume2", "/volume4"}},
    };
    for (const auto& [options, points] : cases) {
      SCOPED_TRACE(options);
      VOL_INFO* list = NIMBVolumeMountVolInfoEnum(0, options);
      EXPECT_THAT(MountPoints(list), ElementsAreArray(points));
      NIMBVolInfoListFree(list);
    }
    EXPECT_TRUE(Logged(box, "Failed to get volume attribute over [/volume3]"));
    // The USB volume carries both attribute 2 and a brick folder, yet still appears.
    VOL_INFO* usb = NIMBVolumeMountVolAllEnum(0, VOL_LOC_USB, 0);
    EXPECT_THAT(MountPoints(usb), ElementsAre("/volumeUSB1/usbshare1"));
    NIMBVolInfoListFree(usb);
  });
}

}  // namespace
