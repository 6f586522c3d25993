// Internal names shared by the conf_* modules.
#pragma once

namespace oxn::conf {

inline constexpr const char* kModelFile = "/etc.defaults/nimbinfo.conf";
inline constexpr const char* kLocalModelFile = "/etc/nimbinfo.conf";

}  // namespace oxn::conf
