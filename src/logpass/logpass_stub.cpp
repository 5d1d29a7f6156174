// Placeholder until the first pass lands.
#include "logpass/caller_log_pass.h"
#include "logpass/log_line.h"
#include "driver/failure.h"
namespace qor {
void interpret_log_line(LogPassState&, std::string_view, std::string_view, const Config&, TableStore&, Console&) {}
std::string caller_log_name(const Config&, int16_t) { return {}; }
void run_caller_log_pass(const Config&, int16_t, TableStore&, Console&) {}
}  // namespace qor
