// The files the second pass writes, each checked against every other file
// of the run before anything is written.
#ifndef QOR_SETTLEMENT_PASS_FILES_H_
#define QOR_SETTLEMENT_PASS_FILES_H_

#include "fileutil/file_identity.h"

namespace qor {

struct Config;

// What the files the pass writes may not be, for the opens that follow.
struct PassFiles {
  RunFiles users_others;   // the USERS file may be none of these
  RunFiles report_others;  // nor may the report
};

// Looks at the backup and its temporary name, the USERS file, and the report
// and its temporary name (when there is a report), as each name leads now,
// through trusted links only: each must be a regular file or absent, and
// none may be another file of the run (`run_files`: the configuration, the
// table, the caller logs), nor one of the others here, nor one of the
// table's companion files ("-journal", "-wal", "-shm", by name, whether or
// not they exist). Raises "Path/File access error" for a link that may not
// be followed or a file that is no regular file, "File already open" for a
// file or name in two roles.
PassFiles check_pass_files(const Config& config, const RunFiles& run_files);

}  // namespace qor

#endif  // QOR_SETTLEMENT_PASS_FILES_H_
