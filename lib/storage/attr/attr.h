// Volume attributes and the cluster filesystem's bricks: the attribute stored in the extended
// attribute "user.nimb.vol.attr" of a volume's root, this unit's role in the cluster filesystem
// (package GlusterfsAdmin), and whether a volume serves as one of its bricks.
#pragma once

inline constexpr const char* kVolumeAttrName = "user.nimb.vol.attr";
inline constexpr const char* kGlusterConfPath = "/var/packages/GlusterfsAdmin/etc/nimbgluster.conf";
inline constexpr const char* kGlusterJoinConfPath = "/etc/nimbinfo.conf";

// Role bit of a storage node.
enum : int { NIMB_GLUSTER_ROLE_STORAGE = 0x1 };

// The volume attribute of the volume that holds path. Without the attribute it is 1 for a root
// that is a mount point and 0 otherwise. 0 (*out set), or -1.
[[nodiscard]] int NIMBVolumeAttributeGet(const char* path, int* out);

// Reads key of the cluster-filesystem configuration into buffer (size bytes, cleared first).
// The key-value read's result: positive when found, 0 when absent or without a configuration
// file (buffer then untouched), -1 on failure.
[[nodiscard]] int NIMBGlusterfsConfGet(const char* key, char* buffer, int size);

// The configured role bits (1 to 15); 0 when absent or invalid; -1 on failure.
[[nodiscard]] int NIMBGlusterfsRoleGet();

// As NIMBGlusterfsRoleGet, but 0 when the unit has not joined the central management or
// belongs to no cluster.
[[nodiscard]] int NIMBGlusterfsNodeRoleGet();

// 1 when this unit is a storage node of the cluster filesystem, 0 when not, -1 on failure.
[[nodiscard]] int NIMBGlusterfsIsStorageNode();

// 1 when the volume that holds path serves as a brick of the cluster filesystem (its root holds
// an entry whose name contains "@brick"), 0 when not, -1 on failure.
[[nodiscard]] int NIMBVolumeIsUsedByGlusterfs(const char* path);
