// Placeholder until the first pass lands.
#include "logpass/caller_log_pass.h"
#include "driver/failure.h"
namespace qor {
std::string caller_log_name(const Config&, int16_t) { return {}; }
void run_caller_log_pass(const Config&, int16_t, TableStore&, Console&) {}
}  // namespace qor
