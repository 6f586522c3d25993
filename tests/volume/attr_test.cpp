// Volume attribute in the extended attribute of a volume root, the cluster filesystem's role
// readers and the brick test, against real mounts and configuration files in the sandbox.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/error/error.h"
#include "lib/storage/attr/attr.h"
#include "lib/storage/volume/volume.h"
#include "sim/sandbox.h"

namespace {

// Location of the cluster filesystem's key=value configuration, which the role and brick tests
// write into the sandbox.
constexpr const char* kGlusterConf = "/var/packages/GlusterfsAdmin/etc/nimbgluster.conf";

// Substring search over every syslog record the sandbox has captured so far, at any priority.
bool Logged(sim::Sandbox& box, const std::string& text) {
  for (const auto& r : box.Syslog()) {
    if (r.text.find(text) != std::string::npos) return true;
  }
  return false;
}

struct AttrCase {
  std::string name;
  std::optional<std::string> stored;  // the attribute's bytes on /volume1; nullopt: none
  // Path handed to the reader.
  std::string path;
  // Expected return of NIMBVolumeAttributeGet.
  int result;
  // Expected value, checked only when result is 0.
  int value;
  // Substring expected in syslog; empty means not checked.
  std::string logged;
};

// The reader needs a terminating zero: without it the last byte is lost, so "10" reads as 1 and
// "2" reads as nothing and fails. With no attribute the value comes from the mount state: 1 on the
// mounted root /volume1, and 0 on the plain folder /volume7 and on a path that does not exist. A
// leading blank is accepted.
TEST(VolumeAttribute, ReadsTheTerminatedNumberOrFallsBackToTheMountState) {
  const std::vector<AttrCase> cases = {
      {"number with its terminator", std::string("2\0", 2), "/volume1", 0, 2, ""},
      {"number without its terminator", std::string("2"), "/volume1", -1, 0,
       "Failed to read formatted data from string, errno:[0], szValue:[]"},
      {"two digits without terminator lose the last", std::string("10"), "/volume1", 0, 1, ""},
      {"any path on the volume", std::string("6\0", 2), "/volume1/share/dir", 0, 6, ""},
      {"leading blank", std::string(" 7\0", 3), "/volume1", 0, 7, ""},
      {"not a number", std::string("x\0", 2), "/volume1", -1, 0, "Failed to read formatted data"},
      {"absent on a mounted volume root", std::nullopt, "/volume1", 0, 1, ""},
      {"absent on a folder named like a volume root", std::nullopt, "/volume7", 0, 0, ""},
      {"absent where nothing exists", std::nullopt, "/volume8/x", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox per case keeps attributes and folders from reaching the next case. The
    // "/volume7/" entry gives a plain folder with no mount.
    sim::Scenario s;  // /volume1 is a tmpfs volume
    s.files["/volume7/"] = "";
    sim::RunInSandbox(s, [&](sim::Sandbox& box) {
      if (c.stored) {
        // The stored size includes the terminator when the case stores one, since the bytes are
        // passed exactly as held.
        ASSERT_EQ(setxattr("/volume1", kVolumeAttrName, c.stored->data(), c.stored->size(), 0), 0)
            << "user attributes on tmpfs";
      }
      // Both folders are made in every case so the "any path on the volume" case has its path. Its
      // read must find the attribute set on the volume root.
      ASSERT_EQ(mkdir("/volume1/share", 0755), 0);
      ASSERT_EQ(mkdir("/volume1/share/dir", 0755), 0);
      // -7 differs from every expected value, so a missed write would show.
      int value = -7;
      ASSERT_EQ(NIMBVolumeAttributeGet(c.path.c_str(), &value), c.result);
      if (c.result == 0) {
        EXPECT_EQ(value, c.value);
      }
      if (!c.logged.empty()) {
        EXPECT_TRUE(Logged(box, c.logged));
      }
    });
  }
}

// A path outside the volumes returns -1 yet leaves the preset error code, the value and the syslog
// as they were. A null path sets NLIBC_ERR_BAD_PARAM, and a null value pointer is logged as a bad
// parameter.
TEST(VolumeAttribute, PathOutsideVolumesAndBadArguments) {
  sim::RunInSandbox(sim::Scenario{}, [](sim::Sandbox& box) {
    int value = -7;
    NLIBC_ERR_SET(0x4200);
    EXPECT_EQ(NIMBVolumeAttributeGet("/etc", &value), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), 0x4200);
    EXPECT_EQ(value, -7);
    // Records are taken before the null-argument calls, so their bad-parameter record cannot
    // affect this check.
    const auto records = box.Syslog();
    EXPECT_TRUE(records.empty());  // no record of its own for a path outside the volumes
    EXPECT_EQ(NIMBVolumeAttributeGet(nullptr, &value), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    EXPECT_EQ(NIMBVolumeAttributeGet("/volume1", nullptr), -1);
    EXPECT_TRUE(Logged(box, "Bad Parameter."));
  });
}

// For both optional files, nullopt leaves that file absent.
struct RoleCase {
  std::string name;
  std::optional<std::string> joinConf;     // /etc/nimbinfo.conf
  std::optional<std::string> glusterConf;  // the cluster filesystem's configuration
  int role;                                // NIMBGlusterfsRoleGet
  int nodeRole;                            // NIMBGlusterfsNodeRoleGet
  int storageNode;                         // NIMBGlusterfsIsStorageNode
};

// Roles 1 to 15 are read as they stand; 0, 16, letters or no key read as 0, and the 8-digit value
// makes all three readers return -1. The node role also needs gluster_id and join_oxn_cms set to
// yes in any letter case. Of the shown roles, 1, 3 and 15 count as storage nodes and 2 does not.
TEST(Glusterfs, RoleAndStorageNode) {
  const std::string joined = "join_oxn_cms=\"yes\"\n";
  const std::vector<RoleCase> cases = {
      {"storage role 3", joined, "gluster_id=\"c1\"\nrole=\"3\"\n", 3, 3, 1},
      {"role 2 is no storage node", joined, "gluster_id=\"c1\"\nrole=\"2\"\n", 2, 2, 0},
      {"role 15", joined, "gluster_id=\"c1\"\nrole=\"15\"\n", 15, 15, 1},
      {"role 16 is no role", joined, "gluster_id=\"c1\"\nrole=\"16\"\n", 0, 0, 0},
      {"role 0 is no role", joined, "gluster_id=\"c1\"\nrole=\"0\"\n", 0, 0, 0},
      {"role not a number", joined, "gluster_id=\"c1\"\nrole=\"abc\"\n", 0, 0, 0},
      {"no role", joined, "gluster_id=\"c1\"\n", 0, 0, 0},
      {"no cluster id", joined, "role=\"3\"\n", 3, 0, 0},
      {"joined in capitals", "join_oxn_cms=\"YES\"\n", "gluster_id=\"c1\"\nrole=\"1\"\n", 1, 1, 1},
      {"not joined", "join_oxn_cms=\"no\"\n", "gluster_id=\"c1\"\nrole=\"3\"\n", 3, 0, 0},
      {"no join key", "unique=\"x\"\n", "gluster_id=\"c1\"\nrole=\"3\"\n", 3, 0, 0},
      {"no model file", std::nullopt, "gluster_id=\"c1\"\nrole=\"3\"\n", 3, 0, 0},
      {"no configuration", joined, std::nullopt, 0, 0, 0},
      {"role too long to read", joined, "gluster_id=\"c1\"\nrole=\"12345678\"\n", -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario s;
    // The scenario's own nimbinfo.conf is dropped so each case starts from its own content. When a
    // case has none, the file is also unlinked inside the sandbox before the readers run.
    s.files.erase("/etc/nimbinfo.conf");
    if (c.joinConf) s.files["/etc/nimbinfo.conf"] = *c.joinConf;
    if (c.glusterConf) s.files[kGlusterConf] = *c.glusterConf;
    sim::RunInSandbox(s, [&] {
      if (!c.joinConf) unlink("/etc/nimbinfo.conf");
      EXPECT_EQ(NIMBGlusterfsRoleGet(), c.role);
      EXPECT_EQ(NIMBGlusterfsNodeRoleGet(), c.nodeRole);
      EXPECT_EQ(NIMBGlusterfsIsStorageNode(), c.storageNode);
    });
  }
}

// The buffer is filled with 'z' so each check shows whether the reader wrote. For the value "c1"
// the reader returns 3. A null key returns -1, and with no configuration file 0 comes back just as
// for an absent key.
TEST(Glusterfs, ConfigurationReader) {
  sim::Scenario s;
  s.files[kGlusterConf] = "gluster_id=\"c1\"\nrole=\"3\"\n";
  sim::RunInSandbox(s, [] {
    char buf[16];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(NIMBGlusterfsConfGet("gluster_id", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "c1");
    EXPECT_EQ(NIMBGlusterfsConfGet("absent", buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], '\0');  // cleared before the read
    EXPECT_EQ(NIMBGlusterfsConfGet(nullptr, buf, sizeof buf), -1);
    ASSERT_EQ(unlink(kGlusterConf), 0);
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(NIMBGlusterfsConfGet("gluster_id", buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 'z');  // untouched without a configuration file
  });
}

struct BrickCase {
  std::string name;
  std::string path;  // asked
  std::vector<std::string> entries;  // created in the root of path's volume ('/' ending: folder)
  int storageRole;   // role in the configuration (the unit has joined)
  // true creates /tmp/.dualhead, false creates /tmp/.not.dualhead.
  bool dualHead;
  // Expected return of NIMBVolumeIsUsedByGlusterfs.
  int result;
};

// An entry counts when its name holds "@brick", as a folder or a file, in the root of the asked
// path's volume; a '#'-entry or an entry one level down does not. The role is checked first: off a
// storage node /etc gives 0, while a storage node gives -1 for it and for the unmounted /volume3.
// USB volumes are skipped, and /volumeX1 counts only on a dual-controller unit.
TEST(Glusterfs, VolumeUsedAsBrick) {
  const std::vector<BrickCase> cases = {
      {"folder with @brick after a dot", "/volume1", {".vol1@brick/"}, 1, false, 1},
      {"file with @brick", "/volume1", {"data@brick"}, 1, false, 1},
      {"asked below the root", "/volume1/share", {"share/", "b@brick/"}, 1, false, 1},
      {"only a #-entry", "/volume1", {"#@brick/"}, 1, false, 0},
      {"no brick entry", "/volume1", {"share/"}, 1, false, 0},
      {"brick entry below the root only", "/volume1", {"share/", "share/x@brick/"}, 1, false, 0},
      {"not a storage node", "/volume1", {"x@brick/"}, 2, false, 0},
      {"outside the volumes on a storage node", "/etc", {}, 1, false, -1},
      {"outside the volumes on another unit", "/etc", {}, 2, false, 0},
      {"USB volumes are not examined", "/volumeUSB1/usbshare1", {"x@brick/"}, 1, false, 0},
      {"expansion unit on a single-controller unit", "/volumeX1", {"x@brick/"}, 1, false, 0},
      {"expansion unit on a dual-controller unit", "/volumeX1", {"x@brick/"}, 1, true, 1},
      {"volume root that cannot be listed", "/volume3", {}, 1, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario s;
    // Only these three volumes are mounted; /volume3 is not among them.
    s.volumes = {{"/volume1"}, {"/volumeUSB1/usbshare1"}, {"/volumeX1"}};
    s.files["/etc/nimbinfo.conf"] = "join_oxn_cms=\"yes\"\n";
    s.files[kGlusterConf] = "gluster_id=\"c1\"\nrole=\"" + std::to_string(c.storageRole) + "\"\n";
    // Exactly one of the two marker files is created, chosen by dualHead.
    s.files[c.dualHead ? "/tmp/.dualhead" : "/tmp/.not.dualhead"] = "";
    sim::RunInSandbox(s, [&] {
      VOL_ROOT_INFO root{};
      // Entries go into the volume root the path resolves to, so "/volume1/share" places b@brick
      // in /volume1. A path that does not resolve, like /etc, gets no entries.
      if (NIMBVolumePathParseRoot(c.path.c_str(), &root) == 0) {
        for (const auto& entry : c.entries) {
          const std::string p = std::string(root.szPath) + "/" + entry;
          // A trailing '/' makes a folder and anything else an empty file. Entries are made in
          // listed order, so "share/" must precede "share/x@brick/".
          if (entry.back() == '/') {
            ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
          } else {
            FILE* fp = fopen(p.c_str(), "w");
            ASSERT_NE(fp, nullptr) << p;
            fclose(fp);
          }
        }
      }
      EXPECT_EQ(NIMBVolumeIsUsedByGlusterfs(c.path.c_str()), c.result);
    });
  }
}

// The 8-digit role makes the role read fail, and the brick test passes that failure on as -1 with
// its own record. A null path is refused and logged as a bad parameter.
TEST(Glusterfs, FailingRoleReadFailsTheBrickTest) {
  sim::Scenario s;
  s.files["/etc/nimbinfo.conf"] = "join_oxn_cms=\"yes\"\n";
  s.files[kGlusterConf] = "gluster_id=\"c1\"\nrole=\"12345678\"\n";
  sim::RunInSandbox(s, [](sim::Sandbox& box) {
    EXPECT_EQ(NIMBVolumeIsUsedByGlusterfs("/volume1"), -1);
    EXPECT_TRUE(Logged(box, "Failed to check storage node of glusterservice."));
    EXPECT_EQ(NIMBVolumeIsUsedByGlusterfs(nullptr), -1);
    EXPECT_TRUE(Logged(box, "Bad Parameter."));
  });
}

}  // namespace
