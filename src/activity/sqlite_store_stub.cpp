// Placeholder until the SQLite store lands.
#include "activity/table_store.h"
#include "driver/failure.h"
namespace qor {
std::unique_ptr<TableStore> make_sqlite_store() { throw QorError(ErrorCode::kIllegalFunctionCall); }
}  // namespace qor
