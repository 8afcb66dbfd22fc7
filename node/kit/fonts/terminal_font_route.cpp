/*
 * Tests a font request in order, first the method, then that a hash is present, then its shape,
 * and asks the catalog only for a request that passes all three. The catalog's bytes become the
 * body and its file record gives the content type.
 */
#include "node/kit/fonts/terminal_font_route.h"

#include <algorithm>

#include "base/text/case_mapping.h"
#include "base/text/hex.h"

namespace varnel::kit {

http::HTTPServer::Response terminalFontAnswer(TerminalFontCatalog& catalog,
                                              const http::HTTPServer::Request& request) {
  using Response = http::HTTPServer::Response;
  using wire::WireTerminalFont;
  if (request.method != "GET") return Response::text(WireTerminalFont::kUnsupportedRequest, 405);
  auto query = request.query.find("sha256");
  if (query == request.query.end()) return Response::text(WireTerminalFont::kUnknownFont, 404);
  // The catalog is asked with lower-case digits, so a hash sent in upper case finds the same file
  // and the ETag has one spelling for one content.
  const std::string sha = base::text::asciiLowercased(query->second);
  const bool wellFormed =
      sha.size() == 64 &&
      std::all_of(sha.begin(), sha.end(), [](char c) { return base::text::hexDigitValue(c) >= 0; });
  if (!wellFormed) return Response::text(WireTerminalFont::kUnknownFont, 404);
  auto found = catalog.data(sha);
  if (!found) return Response::text(WireTerminalFont::kUnknownFont, 404);
  Response response;
  response.status = 200;
  response.headers["Content-Type"] = std::string(found->second.contentType());
  response.headers["Cache-Control"] = std::string(WireTerminalFont::kCacheControl);
  response.headers["ETag"] = "\"" + sha + "\"";
  response.body = std::move(found->first);
  return response;
}

}  // namespace varnel::kit
