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

#include <string>
#include <string_view>

namespace qor {

// The file-system name of the file the board calls `name`. Today every
// name is used as it stands.
std::string resolve_path(std::string_view name);

}  // namespace qor

#endif  // QOR_FILEUTIL_NAMES_H_
