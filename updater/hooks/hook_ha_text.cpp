// Small pieces of the high-availability pre-hooks that talk no cluster: the bounded formatter,
// the whole-stream reader, the JSON readers of the web-API answers, and the branches that the
// pre-hooks insert into the cluster's dispatch script.
#include <json-c/json.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "lib/core/error/error.h"
#include "updater/hooks/ha_hooks.h"

namespace {

constexpr size_t kChunk = 1024;
constexpr char kSettingName[] = "enable_spectre_meltdown_mitigation";

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

struct JsonRelease {
  void operator()(json_object* obj) const { json_object_put(obj); }
};
using Json = std::unique_ptr<json_object, JsonRelease>;

}  // namespace

int FormatBounded(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buf, size, format, args);
  va_end(args);
  if (length < 0 || static_cast<size_t>(length) >= size) return -1;
  return length;
}

size_t ReadAllFromStream(FILE* stream, char** text) {
  if (stream == nullptr || text == nullptr || *text != nullptr) {
    OXN_LOG("Bad parameters");
    return 0;
  }
  size_t capacity = kChunk;
  Text block(static_cast<char*>(std::calloc(capacity, 1)));
  if (!block) {
    OXN_LOG("Can't calloc: %m");
    return 0;
  }
  size_t length = 0;
  for (;;) {
    // One byte of the block always stays free for the terminator.
    if (capacity - length == 1) {
      char* bigger = static_cast<char*>(std::realloc(block.get(), capacity + kChunk));
      if (bigger == nullptr) {
        OXN_LOG("Can't realloc: %m");
        return 0;
      }
      (void)block.release();
      block.reset(bigger);
      capacity += kChunk;
    }
    const size_t room = std::min(capacity - 1 - length, kChunk);
    const size_t got = std::fread(block.get() + length, 1, room, stream);
    length += got;
    if (got == room) continue;
    if (std::feof(stream)) break;
    if (std::ferror(stream) || got == 0) {
      OXN_LOG("Can't read from pipe: %m");
      return 0;
    }
  }
  block.get()[length] = '\0';
  char* exact = static_cast<char*>(std::realloc(block.get(), length + 1));
  if (exact == nullptr) {
    OXN_LOG("Can't realloc: %m");
    return 0;
  }
  (void)block.release();
  *text = exact;
  return length + 1;
}

namespace oxn::hooks {

int KptiSettingFromJson(const char* text) {
  Json root(json_tokener_parse(text));
  json_object* data = nullptr;
  json_object* value = nullptr;
  if (!root || !json_object_is_type(root.get(), json_type_object) ||
      !json_object_object_get_ex(root.get(), "data", &data) || !json_object_is_type(data, json_type_object) ||
      !json_object_object_get_ex(data, kSettingName, &value) || !json_object_is_type(value, json_type_boolean)) {
    return -1;
  }
  return json_object_get_boolean(value) ? 1 : 0;
}

bool WebApiSucceeded(const char* text) {
  Json root(json_tokener_parse(text));
  json_object* success = nullptr;
  return root && json_object_is_type(root.get(), json_type_object) &&
         json_object_object_get_ex(root.get(), "success", &success) &&
         json_object_is_type(success, json_type_boolean) && json_object_get_boolean(success);
}

}  // namespace oxn::hooks

namespace oxn::hooks {
namespace {

// The new "P_CHKREQ" branch, run on the peer for a patch-check request. The message file $1 is
// fixed-column: label (1-8), the requester's process id (9-16), the update file (17-512). The
// answer file holds "P_CHKRES", the process id and one digit: 0 allowed, 1 the peer's update
// status refuses, 2 the peer lacks volume space, 3 the peer's patch check failed. Every value
// taken from the message stays quoted.
constexpr std::string_view kPatchCheckLines[] = {
    R"~("P_CHKREQ"))~",
    R"~(log "[check patch_new]")~",
    R"~({)~",
    R"~(err_msg="nimbupgrade --check-pat fail")~",
    R"~(pid=$(/usr/bin/cut -c9-16 "$1" | /usr/bin/tr -d " "))~",
    R"~(patch_path=$(/usr/bin/cut -c17-512 "$1"))~",
    R"~(resp_file="/tmp/ha/.ha.patch.check.$$")~",
    R"~(echo "P_CHKRES" > "$resp_file")~",
    R"~(echo "$pid" >> "$resp_file")~",
    R"~(ret=0)~",
    R"~(patch_size=$(/bin/stat --printf="%s" -- "$patch_path"))~",
    R"~(size_tmp=$(/bin/mktemp /tmp/server.pat.size.XXXXXX))~",
    R"~(if [ "$(/usr/nimb/bin/nimbgetkeyvalue /etc.defaults/VERSION productversion)" = "6.2.2" ]; then)~",
    R"~(echo "${patch_size:-0}" > "$size_tmp")~",
    R"~(else)~",
    R"~(echo "$((${patch_size:-0} / 2))" > "$size_tmp")~",
    R"~(fi)~",
    R"~(/bin/mv -fT -- "$size_tmp" /tmp/server.pat.size || /bin/rm -f -- "$size_tmp")~",
    R"~(response=$(/usr/nimb/bin/nimbwebapi --exec api=NIMB.Core.Upgrade method=status 2>/dev/null | /usr/bin/jq -c "." -))~",
    R"~(/bin/rm -f /tmp/server.pat.size)~",
    R"~(allow_upgrade=$(printf "%s" "$response" | /usr/bin/jq -c ".data.allow_upgrade"))~",
    R"~(if [ "$allow_upgrade" != "true" ]; then)~",
    R"~(printf "%s" "$response" | nimbha_log error)~",
    R"~(if printf "%s" "$response" | /bin/grep -q "no enough volume space"; then)~",
    R"~(/bin/df -h | nimbha_log notice)~",
    R"~(ret=2)~",
    R"~(else)~",
    R"~(ret=1)~",
    R"~(fi)~",
    R"~(else)~",
    R"~(check_out=$(/usr/nimb/sbin/nimbupgrade --check-pat "$patch_path" 2>&1) || { nimbha_log notice "check patch failed" "$check_out"; ret=3; })~",
    R"~(fi)~",
    R"~(if [ "$ret" != 0 ]; then)~",
    R"~(nimbha_log notice "check-pat failed: $err_msg")~",
    R"~(/bin/df -h | nimbha_log notice)~",
    R"~(if [ -f "$patch_path" ] && [ ! -L "$patch_path" ]; then /bin/rm -f -- "$patch_path"; fi)~",
    R"~(fi)~",
    R"~(printf "%s" "$ret" >> "$resp_file")~",
    R"~(crm_node --node="$REMOTE_HOST" --mesg="-fIlE-:$resp_file")~",
    R"~(/bin/rm -f "$resp_file" "$1")~",
    R"~(}&)~",
    R"~(;;)~",
};

// The "UPDT_PRE" branch, run on the peer before its own update: wait until the peer has its
// update file and is in standby, then keep its busy marker cleared until it is online again.
constexpr std::string_view kUpdatePreLines[] = {
    R"~("UPDT_PRE"))~",
    R"~(log "[UPDT_PRE]")~",
    R"~({)~",
    R"~(until local_name=$("$HA_PREFIX/sbin/nimbha" --local-name) && { [ -e /upd@te.pat ] || [ -e /upd@te_passv.pat ]; } && [ -n "$local_name" ] && /bin/crm status | /bin/grep standby | /bin/grep -qw -e "$local_name"; do sleep 1; done)~",
    R"~(count=0)~",
    R"~(while :; do)~",
    R"~(if [ -e /tmp/ha/ha_remote_busy ]; then /bin/rm -f /tmp/ha/ha_remote_busy; fi)~",
    R"~(if [ "$count" -ge 10 ]; then)~",
    R"~(if /bin/crm status | /bin/grep Online | /bin/grep -qw -e "$local_name"; then break; fi)~",
    R"~(count=0)~",
    R"~(else)~",
    R"~(count=$((count + 1)))~",
    R"~(sleep 1)~",
    R"~(fi)~",
    R"~(done)~",
    R"~(log "[UPDT_PRE] peer online again")~",
    R"~(}&)~",
    R"~(;;)~",
};

}  // namespace

std::string HaBranchExpression(HaBranch branch) {
  const bool patch_check = branch == HaBranch::kPatchCheck;
  // GNU sed turns each backslash-n of the inserted text into a line break; the lines hold no
  // other backslash.
  std::string expression = patch_check ? R"(/"P_CHKREQ")/ i )" : R"(/"STRUCT  ")/ i )";
  bool first = true;
  const std::span<const std::string_view> lines = patch_check ? std::span<const std::string_view>(kPatchCheckLines)
                                                               : std::span<const std::string_view>(kUpdatePreLines);
  for (const std::string_view line : lines) {
    if (!first) expression += "\\n";
    expression += line;
    first = false;
  }
  return expression;
}

const char* HaBranchMarker(HaBranch branch) {
  return branch == HaBranch::kPatchCheck ? "[check patch_new]" : "[UPDT_PRE]";
}

}  // namespace oxn::hooks
