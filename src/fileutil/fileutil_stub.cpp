// Placeholder until the file utilities land.
#include "fileutil/copy_file.h"
#include "fileutil/file_exists.h"
namespace qor {
int16_t file_exists(std::string_view) { return 0; }
void copy_file(std::string_view, std::string_view, std::string&, int16_t& status, Keyboard*) { status = 0; }
}  // namespace qor
