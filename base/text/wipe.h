#pragma once
// wipeText: overwrites a string's whole buffer with zeros in a way the compiler keeps, then
// empties it; for the places a secret's text passes through (a password on its way into
// locked memory).
//
//   std::string password = ...;
//   take(password);
//   base::text::wipeText(password);
//
// The whole buffer, not only the current size: a short string something was moved out of
// keeps its bytes in the buffer inside the object (its size is 0 then).
//
// Thread safety: a plain function of the caller's string.

#include <string>

namespace varnel::base::text {

void wipeText(std::string& text) noexcept;

}  // namespace varnel::base::text
