#pragma once
// The waiting page's three files, compiled into the program (generated from desktop/ui at
// build time by embed_assets.cmake).
//
// Threading contract: immutable.

#include <string_view>

namespace varnel::desktop {

extern const std::string_view kIndexHtml;
extern const std::string_view kMainJs;
extern const std::string_view kStyleCss;

}  // namespace varnel::desktop
