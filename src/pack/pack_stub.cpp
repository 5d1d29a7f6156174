// Placeholder until the third pass lands.
#include "pack/pack_pass.h"
namespace qor {
void run_pack_pass(TableStore&, UsersFile&, Console&) {}
}  // namespace qor
