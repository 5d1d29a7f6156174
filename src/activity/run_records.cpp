#include "activity/run_records.h"

#include <cstdlib>

#include "activity/table_look.h"

namespace qor {

namespace {

uint64_t hash_of(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 16); }

}  // namespace

std::vector<CountedLog> read_counted_logs(const std::string& table_file) {
  std::vector<CountedLog> logs;
  TableLook look(table_file);
  for (const TableLook::Row& row : look.rows_of("QOR_LOGS")) {
    CountedLog log;
    log.node = static_cast<int16_t>(integer_of(row, "NODE"));
    log.name = column_of(row, "NAME");
    log.size = static_cast<uint64_t>(integer_of(row, "SIZE"));
    log.mtime_ns = integer_of(row, "MTIME_NS");
    log.ctime_ns = integer_of(row, "CTIME_NS");
    log.device = static_cast<uint64_t>(integer_of(row, "DEVICE"));
    log.inode = static_cast<uint64_t>(integer_of(row, "INODE"));
    log.hash = hash_of(column_of(row, "HASH"));
    logs.push_back(std::move(log));
  }
  return logs;
}

std::vector<CreditIntent> read_credit_intents(const std::string& table_file) {
  std::vector<CreditIntent> intents;
  TableLook look(table_file);
  for (const TableLook::Row& row : look.rows_of("QOR_INTENTS")) {
    CreditIntent intent;
    intent.recno = static_cast<int32_t>(integer_of(row, "RECNO"));
    intent.name = column_of(row, "NAME");
    intent.credits_read = static_cast<int32_t>(integer_of(row, "CREDITS_READ"));
    intent.credits_new = static_cast<int32_t>(integer_of(row, "CREDITS_NEW"));
    intent.crmsgs = static_cast<int32_t>(integer_of(row, "CRMSGS"));
    intent.uncrmsgs = static_cast<int32_t>(integer_of(row, "UNCRMSGS"));
    intent.state = column_of(row, "STATE");
    intents.push_back(std::move(intent));
  }
  return intents;
}

}  // namespace qor
