#pragma once
// PathCanon: the one form in which the node compares, stores and shows paths, so that
// /home/me/proj, /home/me/./proj/ and a link to that folder are the same place. Linux paths
// are read natively; drive paths (C:\x), UNC shares (\\server\share) and folders inside WSL
// distributions (\\wsl$\Ubuntu\home) are read as pure string forms, as another PC names its
// paths that way.
//
//   PathCanon::canonical("/home/me/../me/proj/")     // "/home/me/proj" (links resolved)
//   PathCanon::canonical("c:\\")                     // "C:/"
//   PathCanon::unc("\\\\server\\share\\a\\..\\b")    // "//server/share/b"
//   PathCanon::join("/home/me", "notes.txt")         // "/home/me/notes.txt"
//   PathCanon::relative("/srv/proj/src/a.ts", "/srv/proj")   // "src/a.ts"
//
// Comparison: Linux paths compare exactly (file names are case-sensitive here, so a root
// /srv/Shared never admits /srv/shared); drive and UNC forms compare lower-cased.
//
// Thread safety: pure functions; `canonical` and `relative` read the file system to resolve
// links (blocking I/O), the others touch nothing.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnel::core::PathCanon {

// The canonical form: a drive root, else the WSL or UNC form, else the absolute Linux path
// with links resolved (as far as the path exists) and "." and ".." removed, without a
// trailing "/" (but "/" itself). Where links cannot be resolved (see `resolved`) this
// falls back to the text's own form: fit for showing and comparing paths a user typed,
// never for judging where a path leads.
std::string canonical(std::string_view path);
// The canonical form for deciding what a path reaches: as `canonical`, but when the links
// of a Linux path cannot be resolved (a component longer than the system allows, a loop of
// links, a folder that may not be searched) there is none, and the error says why. Judged
// on its text, "link/x/../y" would be "link/y" while the system reads "x/.." in the folder
// the link leads to. A ".." that follows a missing component is resolved again once it
// is gone, so "missing/../link" leaves no link unresolved. A path beginning with "/" is read
// as the kernel opens it, whatever follows: any run of leading slashes is the root, so
// "//home/me" reaches "/home/me", never a share.
base::Result<std::string> resolved(std::string_view path);
// The same without resolving links: the folder the user navigated, even through a link.
std::string displayed(std::string_view path);

// "C:/" for "c:", "C:\" or "c:/"; nothing for anything else (C:\x, é:).
std::optional<std::string> driveRoot(std::string_view path);

// The WSL ("//wsl.localhost/<distro>/...") or UNC ("//server/share/...") form; nothing for
// other paths, for "\\?\" and "\\.\" paths and for a server without a share.
std::optional<std::string> unc(std::string_view path);

// True for a path beginning with "/" (also "//", the root here), a UNC or WSL path, and a
// drive path "C:\..." or "C:/..."; false for relative paths, "C:" alone, "\\?\" and "\\.\"
// paths, "", and any text holding a NUL (the system would read the path only up to it:
// "a.txt\0.png" is "a.txt").
bool isAbsolute(std::string_view path);

// The path taken from `home`: "~" is home, "~/x" is home/x, an absolute path stays, any other
// path (a leading "./" dropped) is joined below home. White space around it is trimmed.
std::string expand(std::string_view path, std::string_view home);

// The folder joined with a relative path by "/": trailing separators of the folder dropped
// (down to one character), the relative path kept as written; an empty one gives the folder.
std::string joinRelative(std::string_view folder, std::string_view relative);

// A name appended to a folder as one more component ("/" between them, not doubled).
std::string join(std::string_view folder, std::string_view name);

// The rest of `path` below `root` (both brought to the canonical form first): "" for the root
// itself, nothing for a path outside it or on a sibling such as /srv/proj2 of /srv/proj.
std::optional<std::string> relative(std::string_view path, std::string_view root);

// What two canonical forms are compared by: Linux paths as they are, drive and UNC forms
// lower-cased.
std::string comparisonKey(std::string_view canonicalForm);

// True when `canonicalForm` is the folder `canonicalRoot` or lies below it.
bool isInside(std::string_view canonicalForm, std::string_view canonicalRoot);

}  // namespace varnel::core::PathCanon
