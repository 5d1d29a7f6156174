// Whether a directory entry matches a file name.
#ifndef QOR_FILEUTIL_FILE_EXISTS_H_
#define QOR_FILEUTIL_FILE_EXISTS_H_

#include <cstdint>
#include <string_view>

namespace qor {

// -1 when at least one regular file matches `name` ("?" and "*" wildcards
// allowed in its last part), otherwise 0. Directories never match. A name
// that is empty or longer than 64 characters gives 0 without any lookup;
// every failure of the lookup gives 0.
int16_t file_exists(std::string_view name);

constexpr size_t kMaxFileNameLength = 64;

}  // namespace qor

#endif  // QOR_FILEUTIL_FILE_EXISTS_H_
