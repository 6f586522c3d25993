// Internal names shared by the conf_* modules.
#pragma once

namespace oxn::conf {

inline constexpr const char* kModelFile = "/etc.defaults/nimbinfo.conf";
inline constexpr const char* kLocalModelFile = "/etc/nimbinfo.conf";

// True when the marker at path (under /tmp) is root's own regular file; a marker planted by
// anyone else counts as absent, is logged and removed.
[[nodiscard]] bool RootMarker(const char* path);

}  // namespace oxn::conf
