// Stand-ins for update stages whose real code has not been written yet.
//
// A stand-in answers with the value that the file "STAGE_STUBS" beside the running program
// gives its name ("name=value" lines), or with its default (success) when the file or the line is
// missing. This lets the driver's sequence, rollback and failure paths run end to end before the
// stages exist. Each stand-in goes away together with its entry here once the stage is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oxn {

// The raw value for name, if the stand-in file names it.
[[nodiscard]] std::optional<std::string> StageStubValue(std::string_view name);

// The value for name as an int, or fallback.
[[nodiscard]] int StageStubInt(std::string_view name, int fallback);

}  // namespace oxn
