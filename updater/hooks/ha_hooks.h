// The pre-hooks that reach the peer of a two-node high-availability cluster: the edit of the
// cluster's dispatch script that the peer runs (update preparation, patch check) and the
// kernel-mitigation setting sync, with their small helpers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Formats into buf of size bytes; -1 when formatting fails or the text does not fit (size
// characters or more), else its length.
[[nodiscard]] int FormatBounded(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Reads stream to its end into one newly allocated, NUL-terminated text (freed by the caller
// with free) stored in *text, which must be null on entry. Returns the size including the
// terminator; 0 on failure, with nothing stored.
[[nodiscard]] size_t ReadAllFromStream(FILE* stream, char** text);

// Sends the kernel-mitigation setting to the peer through the cluster's web-API relay and
// waits for its answer. 1 on success, 0 on any failure.
[[nodiscard]] int SetRemoteKpti(bool enable);

namespace oxn::hooks {

enum class HaBranch {
  kUpdatePre,   // "UPDT_PRE" before the "STRUCT  " branch (built-in cluster software)
  kPatchCheck,  // a new "P_CHKREQ" before the script's own one (cluster package)
};

// The expression that "/bin/sed -i" applies to the dispatch script to insert the branch.
[[nodiscard]] std::string HaBranchExpression(HaBranch branch);
// The log marker that the inserted branch carries; a script holding it has the branch already.
[[nodiscard]] const char* HaBranchMarker(HaBranch branch);

// The boolean "data"."enable_spectre_meltdown_mitigation" of the local web-API answer: 1 true,
// 0 false, -1 when the text is not an object of that shape.
[[nodiscard]] int KptiSettingFromJson(const char* text);
// True when the text is a JSON object whose "success" is the boolean true.
[[nodiscard]] bool WebApiSucceeded(const char* text);

}  // namespace oxn::hooks
