// Parsing inside the high-availability status library, apart from the fixed file it reads.
#pragma once

#include <istream>
#include <map>
#include <string>

namespace oxn::ha {

// The node status lines ("<name>:<words>") of the stream: node name -> status bits (HA_CRM_*)
// of the words found after the first ':'; for a name on several lines the last line counts.
// Lines without ':' are skipped.
[[nodiscard]] std::map<std::string, int, std::less<>> ParseNodeStatus(std::istream& in);

}  // namespace oxn::ha
