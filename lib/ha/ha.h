// High-availability status: whether a two-node cluster runs on this unit, the local role,
// whether a passive server is there, the states of the nodes read from the cluster software's
// node status file, the cluster configuration items with their cache, the node's host name,
// and the library's own log records ("[HA-<level>] <module>:<line>: <text>").
#pragma once

#include <syslog.h>

#include <cstddef>

// Status bits of a node in "/tmp/ha/ha_node_status" (HACrmNodeStatusGet).
enum : int {
  HA_CRM_UNCLEAN = 0x02,
  HA_CRM_ONLINE = 0x04,
  HA_CRM_OFFLINE = 0x08,
  HA_CRM_STANDBY = 0x10,
  HA_CRM_ONFAIL = 0x20,
  HA_CRM_PENDING = 0x40,
};

// Node numbers of HANodeStatusGet.
enum : int {
  HA_NODE_LOCAL = 1,
  HA_NODE_REMOTE = 2,
  HA_NODE_HOST0 = 3,  // the node named by "host0" of the configuration
  HA_NODE_HOST1 = 4,  // the node named by "host1"
};

// Node state codes (HANodeStatusGet).
enum : int {
  HA_NODE_ST_UNKNOWN = 0,
  HA_NODE_ST_NOT_RUNNING = 1,        // answer for the local node and host0
  HA_NODE_ST_NOT_RUNNING_OTHER = 2,  // answer for the others; also a host name empty in the configuration
  HA_NODE_ST_ONLINE = 3,             // exactly ONLINE
  HA_NODE_ST_ONLINE_OTHER = 4,       // ONLINE with other words
  HA_NODE_ST_OFFLINE_OTHER = 5,      // OFFLINE with other words besides UNCLEAN
  HA_NODE_ST_OFFLINE = 6,            // OFFLINE, with or without UNCLEAN
  HA_NODE_ST_FAILED = 7,             // ONFAIL
};

// Cluster states (HAClusterStatusGet).
enum : int {
  HA_CLUSTER_ST_BOTH_ONLINE = 1,
  HA_CLUSTER_ST_OTHER = 2,
  HA_CLUSTER_ST_FAILED = 3,
  HA_CLUSTER_ST_NOT_RUNNING = 4,
  HA_CLUSTER_ST_ONE_NODE = 5,  // one node online, the other without a name in the configuration
};

// Cluster configuration items used by the update (HAConfGet).
enum : int {
  HA_CONF_HOST0 = 7,
  HA_CONF_HOST1 = 8,
  HA_CONF_COROSYNC_KEY = 12,  // never cached
};

// 1 when a cluster runs on this unit, else 0. "/tmp/.ha.running" answers 1 and
// "/tmp/.ha.not.running" 0 (each only as a root-owned regular file); otherwise the model's
// "support_ha" and the unit's "runha" decide, and a "no" is remembered in "/tmp/.ha.not.running".
[[nodiscard]] int HAIsRunning();
// 1 when a cluster runs and this node holds the active role ("/tmp/ha_role_active"), else 0.
[[nodiscard]] int HAIsRoleActive();
// 1 when the cluster has a passive server to work with, 0 when it has none, -1 cannot tell.
[[nodiscard]] int HAHasPassiveServer();
// Cluster state 1 to 5 from the states of the nodes named "host0" and "host1".
[[nodiscard]] int HAClusterStatusGet();
// State code of a node (HA_NODE_*).
[[nodiscard]] int HANodeStatusGet(int node);
// Status bits (HA_CRM_*) of the node named host in the node status file; 0 when unknown.
[[nodiscard]] int HACrmNodeStatusGet(const char* host);
// 1 when both cluster daemons (corosync and pacemaker) are alive, else 0.
[[nodiscard]] int HADaemonsAlive();
// Reads configuration item (0 to 40; items 30 to 40 take an index 0 to 11, appended to the
// key) into buf, cut to size - 1 characters. 0, or -1 (bad arguments, an item whose key this
// program does not know, key not found, value of 1024 bytes or more). Known keys: "host0",
// "host1", "corosync_key". Every item but the corosync key is cached in "/tmp/.ha.conf".
[[nodiscard]] int HAConfGet(int item, int index, char* buf, int size);
// This node's host name as the cluster knows it, into a 64-byte buffer: from the saved host
// name files, else the system host name. 1 found, 0 empty name, -1 failure.
[[nodiscard]] int HAHostnameGet(char* buf);
// The system host name up to its first '.', into a 64-byte buffer, read under the host lock.
// 1 found, 0 empty name, -1 failure (0x0D00, 0x0400, 0x8100).
[[nodiscard]] int HANetHostnameGet(char* buf);

// Sends one record to the system log (no identity, with the process id, console fallback,
// facility user).
void HALog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// snprintf that fails (-1) when formatting fails or the text does not fit; else the length.
int HASnprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Records of the library: "[HA-ERROR] module:line: text" at error priority and
// "[HA-INFO] module:line: text" at information priority.
#define HA_LOG_ERR(format, ...) \
  HALog(LOG_ERR, "[HA-%s] %s:%d: " format, "ERROR", __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define HA_LOG_INFO(format, ...) \
  HALog(LOG_INFO, "[HA-%s] %s:%d: " format, "INFO", __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
