// Placeholder until the configuration reader lands.
#include "config/config.h"
#include "driver/failure.h"
namespace qor {
std::optional<Config> read_configuration(Console&) { throw QorError(ErrorCode::kIllegalFunctionCall); }
double text_to_number(std::string_view) { return 0; }
std::string upper_case(std::string_view t) { std::string s(t); for (auto& c : s) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32); return s; }
}  // namespace qor
