#pragma once
// The answer of GET /api/files/font?sha256=<hash>: the bytes of a terminal font file the
// catalog serves, typed by its format and cacheable for a year (the URL names the
// content). The caller has already checked that a paired device asks.
//
//   return terminalFontAnswer(*catalog, request);
//
// Thread safety: thread-safe; blocks on reading and hashing the file (at most 16 MiB),
// so call it from a blocking-pool thread, never an executor.

#include "http/server/http_server.h"
#include "node/kit/fonts/terminal_font_catalog.h"

namespace varnel::kit {

// 405 for a method other than GET; 404 "없는 글꼴이에요" for a "sha256" that is not 64 hex
// digits (any case) or not served; otherwise 200 with the bytes.
http::HTTPServer::Response terminalFontAnswer(TerminalFontCatalog& catalog,
                                              const http::HTTPServer::Request& request);

}  // namespace varnel::kit
