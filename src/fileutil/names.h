// fileutil/: the file services. Every file the system reads or writes is
// reached through this folder (the configuration and the caller logs read as
// text, the report written as text, the USERS file's records, the existence
// test and the backup copy); the activity table alone is opened by the table
// store, through SQLite. May use base/ only.
//
// Every name that comes from the board is turned into the name handed to the
// file system by resolve_path, so that all of them follow one rule.
#ifndef QOR_FILEUTIL_NAMES_H_
#define QOR_FILEUTIL_NAMES_H_

#include <map>
#include <string>
#include <string_view>

namespace qor {

// The board's file names are DOS's, found here on a POSIX file system whose
// names are case-sensitive. A name is split into components at "\" and "/"
// alike. Each component is looked up in the directory reached so far:
//   - an entry with exactly that name is used as it is;
//   - otherwise the entries are compared with a-z and A-Z taken as equal
//     (every other byte exact) and the matching entry is used; of several,
//     the smallest in byte order, so the choice never depends on the order
//     the directory lists them in;
//   - a component that matches nothing stays as written, and so does the
//     rest of the name after it: a file to be created gets the name as
//     written, in the directory as found.
// A drive letter ("C:") is an ordinary component: it is not mapped.
//
// The file-system name (components joined by "/") of the file the board
// calls `name`. A name that exists exactly as written costs one lstat.
// Never fails: a directory that cannot be read is a component that matches
// nothing. A name holding a NUL byte is returned unchanged.
std::string resolve_path(std::string_view name);

// The seam of a dry run, which does the whole run on private copies: each
// file-system name that resolve_path would give as a key of `table` is
// handed on as its value instead, so every open of the run reaches the copy
// while the screen still shows the board's names. Set once, before the run;
// an empty table (the default) changes nothing.
void set_path_redirects(std::map<std::string, std::string> table);

// Whether a directory entry matches a name pattern as DOS's find-first does:
// "?" is any one character, "*" any run of characters (the empty run too),
// a-z and A-Z are equal, every other byte matches only itself; a pattern
// ending in ".*" also matches a name that holds no dot ("CALLER.*" matches
// "CALLER").
bool name_pattern_match(std::string_view pattern, std::string_view name);

}  // namespace qor

#endif  // QOR_FILEUTIL_NAMES_H_
