#include "fileutil/names.h"

namespace qor {

std::string resolve_path(std::string_view name) { return std::string(name); }

}  // namespace qor
