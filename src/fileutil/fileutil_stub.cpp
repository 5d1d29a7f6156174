// Placeholder until the file utilities land.
#include "fileutil/file_exists.h"
namespace qor {
int16_t file_exists(std::string_view) { return 0; }
}  // namespace qor
