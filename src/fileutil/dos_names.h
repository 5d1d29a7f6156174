// File names as the board's DOS software writes them, found on a POSIX file
// system whose names are case-sensitive.
//
// A name is split into components at "\" and "/" alike. Each component is
// looked up in the directory reached so far:
//   - an entry with exactly that name is used as it is;
//   - otherwise the entries are compared with a-z and A-Z taken as equal
//     (every other byte exact) and the matching entry is used; of several,
//     the smallest in byte order, so the choice never depends on the order
//     the directory lists them in;
//   - a component that matches nothing stays as written, and so does the
//     rest of the name after it: a file to be created gets the name as
//     written, in the directory as found.
// A drive letter ("C:") is an ordinary component: it is not mapped.
#ifndef QOR_FILEUTIL_DOS_NAMES_H_
#define QOR_FILEUTIL_DOS_NAMES_H_

#include <string>
#include <string_view>

namespace qor {

// The POSIX name (components joined by "/") of the file `name` denotes by
// the rules above. A name that exists exactly as written costs one lstat.
// Never fails: a directory that cannot be read is a component that matches
// nothing. A name holding a NUL byte is returned unchanged.
std::string resolve_dos_name(std::string_view name);

// Whether a directory entry matches a name pattern as DOS's find-first does:
// "?" is any one character, "*" any run of characters (the empty run too),
// a-z and A-Z are equal, every other byte matches only itself; a pattern
// ending in ".*" also matches a name that holds no dot ("CALLER.*" matches
// "CALLER").
bool dos_pattern_match(std::string_view pattern, std::string_view name);

}  // namespace qor

#endif  // QOR_FILEUTIL_DOS_NAMES_H_
