// Text searches with "?" in the pattern matching any one byte. Positions are
// 1-based, counted from the start of the text; 0 means not found.
#ifndef QOR_LOGPASS_SEARCH_H_
#define QOR_LOGPASS_SEARCH_H_

#include <cstdint>
#include <string_view>

namespace qor {

// The leftmost match at or after `start`, bytes compared exactly.
int32_t search_text(int32_t start, std::string_view text, std::string_view pattern);
// The same with a-z and A-Z compared as equal (no other byte folded).
int32_t search_text_nocase(int32_t start, std::string_view text, std::string_view pattern);

}  // namespace qor

#endif  // QOR_LOGPASS_SEARCH_H_
