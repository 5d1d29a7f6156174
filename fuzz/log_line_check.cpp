// The check behind two fuzz targets (log_line_fuzz.cpp, first_pass_fuzz.cpp):
// sequences of caller log lines and node changes through the
// line interpreter, on the in-memory store for every input, and for one
// input in 64 (picked by a hash of its bytes, so that a replay takes the
// same road) also on a real SQLite activity table in a directory of its own
// (made once per process under $TMPDIR or /tmp), the two compared.
//
// Input: line 1 holds the scan texts and line 2 the skip texts, each list
// separated by TAB (at most 50 of each, as the reader admits); every later
// line (separated by LF) goes to the interpreter, except a line that starts
// with byte 0x01: its remaining bytes, read as a number, change the node
// (marker "(" + node + ")").
//
// With tallies (the first-pass target), the same lines also go, log by log
// (a node change starts the next log), to the first pass's tallies, applied
// to a third table (in memory): it must end with the same rows, screen,
// current name and counts as the line-by-line reading. The log-line target
// itself leaves them out, to keep its pace.
//
// After every input, every row must keep TOTLMSGS = CRMSGS + UNCRMSGS with
// CRMSGS 0 and all counts within -32768..32767; after a compared input both
// tables must also hold the same rows and the screens the
// same texts. Each input starts from an
// empty table and holds far fewer than 32767 lines, so no count comes near
// the limit where counting stops.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity/activity_table.h"
#include "activity/sqlite_store.h"
#include "base/bytes.h"
#include "base/error.h"
#include "config/config.h"
#include "console/console.h"
#include "log_line_check.h"
#include "logpass/log_line.h"
#include "logpass/log_tally.h"
#include "logpass/tally_apply.h"
#include "support/memory_store.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The store directory and its open table, for the life of the process.
struct FuzzTable {
  std::string dir;
  std::unique_ptr<qor::TableStore> store;

  FuzzTable() {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qor-fuzz-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    store = qor::make_sqlite_store(qor::SqliteStoreOptions{});
    store->open_table(dir + "/" + qor::kActivityFile, qor::kActivityTableName,
                      qor::activity_layout());
    store->create_index(qor::kActivityIndexName, true, "name");
    store->set_index(qor::kActivityIndexName);
  }
  ~FuzzTable() {
    store->close_table();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

FuzzTable& fuzz_table() {
  static FuzzTable table;
  return table;
}

// Every row in index order, as raw images.
std::vector<std::string> rows_of(qor::TableStore& store) {
  std::vector<std::string> rows;
  qor::ActivityImage image{};
  store.move_first();
  store.move_previous();
  for (store.move_next(); !store.at_end(); store.move_next()) {
    store.retrieve_record(image.data());
    rows.emplace_back(reinterpret_cast<const char*>(image.data()), image.size());
  }
  return rows;
}

void delete_every_row(qor::TableStore& store) {
  store.move_first();
  store.move_previous();
  for (store.move_next(); !store.at_end(); store.move_next()) {
    store.delete_record();
    store.move_previous();
  }
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string> entry_list(const std::string& line, bool upper) {
  std::vector<std::string> texts = split(line, '\t');
  if (texts.size() > static_cast<size_t>(qor::kMaxEntries)) texts.resize(qor::kMaxEntries);
  if (upper) {
    for (std::string& text : texts) text = qor::fold_ascii(text);
  }
  return texts;
}

// FNV-1a over the input: which inputs also go to the SQLite table.
bool compared_with_sqlite(std::string_view input) {
  uint32_t hash = 2166136261u;
  for (char c : input) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash % 64 == 0;
}

// The scan and skip texts prepared for the lists met lately: most inputs
// the fuzzer makes keep lines 1 and 2 of an input it has seen, and
// preparing the texts costs more than interpreting a short log.
const qor::EventTexts& prepared_texts(const qor::Config& config) {
  using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
  static std::map<Lists, qor::EventTexts> cache;
  Lists key{config.scan_strings, config.skip_conferences};
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  if (cache.size() >= 256) cache.clear();
  return cache.emplace(std::move(key), qor::EventTexts(config)).first->second;
}

struct Side {
  qor::TableStore& table;
  qor::NullDisplay display;
  qor::NullKeyboard keyboard;
  qor::Console console{display, keyboard};
  qor::LogPassState state;
  bool failed = false;
  Side(qor::TableStore& t, const qor::Config& config) : table(t) {
    state.event_texts.emplace(prepared_texts(config));
  }
};

void interpret(Side& side, std::string_view line, std::string_view marker,
               const qor::Config& config) {
  if (side.failed) return;
  try {
    qor::interpret_log_line(side.state, line, marker, config, side.table, side.console);
  } catch (const qor::QorError&) {
    side.failed = true;  // a table failure ends the run; compared below
  }
}

void check_rows(const std::vector<std::string>& rows) {
  for (const std::string& row : rows) {
    qor::ActivityImage image{};
    std::copy(row.begin(), row.end(), image.begin());
    const int32_t total = qor::image_int32(image, qor::kTotlmsgsOffset);
    const int32_t credited = qor::image_int32(image, qor::kCrmsgsOffset);
    const int32_t uncredited = qor::image_int32(image, qor::kUncrmsgsOffset);
    for (int32_t value : {total, credited, uncredited}) {
      check(value >= -32768 && value <= 32767);
    }
    check(total == credited + uncredited);
    check(credited == 0);
    check(total >= 0);
  }
}

// The first pass's road: each log tallied apart, applied in node order to a
// table of its own.
struct Tallies {
  qor::test::MemoryStore store;
  Side side;
  qor::PassRows rows;
  std::unique_ptr<qor::LogTallier> tallier;

  explicit Tallies(const qor::Config& config) : side(open_activity(store), config), rows(store) {}
  static qor::TableStore& open_activity(qor::test::MemoryStore& table) {
    table.open_table(qor::kActivityFile, qor::kActivityTableName, qor::activity_layout());
    table.create_index(qor::kActivityIndexName, true, "name");
    table.set_index(qor::kActivityIndexName);
    return table;
  }
  void start(std::string_view marker) {
    tallier = std::make_unique<qor::LogTallier>(marker, *side.state.event_texts);
  }
  void apply() { qor::apply_tally(tallier->finish(), side.state, rows, side.console); }
  void finish() {
    apply();
    rows.write(side.state.has_record ? &side.state.current_record : nullptr);
    qor::show_echo(side.state, side.console);
  }
};

// The tallies applied log by log end as the line-by-line reading did.
void check_tallied(qor::TableStore& tallied_store, const Side& tallied, const Side& model,
                   std::vector<std::string> model_rows) {
  std::vector<std::string> tallied_rows = rows_of(tallied_store);
  std::sort(tallied_rows.begin(), tallied_rows.end());
  std::sort(model_rows.begin(), model_rows.end());
  check(tallied_rows == model_rows);
  for (int row = 1; row <= qor::kScreenRows; ++row) {
    check(tallied.console.screen().row_bytes(row) == model.console.screen().row_bytes(row));
  }
  check(tallied.console.screen().row() == model.console.screen().row());
  check(tallied.console.screen().col() == model.console.screen().col());
  check(tallied.state.current_name == model.state.current_name);
  check(tallied.state.last_paren_position == model.state.last_paren_position);
  check(tallied.state.has_record == model.state.has_record);
  check(tallied.state.counts.total_count == model.state.counts.total_count);
  check(tallied.state.counts.uncredited_count == model.state.counts.uncredited_count);
  check(tallied.state.counts.credited_count == model.state.counts.credited_count);
}

}  // namespace

int check_log_lines(const uint8_t* data, size_t size, bool with_tallies) {
  if (size > 64 * 1024) return 0;  // keeps every count far below 32767
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = split(input, '\n');

  qor::Config config;
  config.scan_strings = entry_list(lines[0], false);
  config.skip_conferences = entry_list(lines.size() > 1 ? lines[1] : std::string(), true);

  qor::test::MemoryStore memory;
  memory.open_table(qor::kActivityFile, qor::kActivityTableName, qor::activity_layout());
  memory.create_index(qor::kActivityIndexName, true, "name");
  memory.set_index(qor::kActivityIndexName);
  Side model(memory, config);

  std::unique_ptr<Tallies> tallies;
  if (with_tallies) tallies = std::make_unique<Tallies>(config);

  std::unique_ptr<Side> real;
  if (compared_with_sqlite(input)) {
    FuzzTable& fuzz = fuzz_table();
    delete_every_row(*fuzz.store);
    real = std::make_unique<Side>(*fuzz.store, config);
  }

  std::string marker = "(1)";
  if (tallies) tallies->start(marker);
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.empty() && line[0] == '\x01') {
      marker = "(" + std::to_string(std::strtoul(line.c_str() + 1, nullptr, 10) % 100000) + ")";
      if (tallies) {
        tallies->apply();
        tallies->start(marker);
      }
      continue;
    }
    if (real) interpret(*real, line, marker, config);
    interpret(model, line, marker, config);
    if (tallies) tallies->tallier->line(line);
  }
  if (tallies) tallies->finish();
  qor::show_echo(model.state, model.console);
  if (real) qor::show_echo(real->state, real->console);

  // No line of a log may end the run on a sound table.
  check(!model.failed);
  std::vector<std::string> model_rows = rows_of(memory);
  check_rows(model_rows);

  // The tallies: the same rows, screen and pass state.
  if (tallies) check_tallied(tallies->store, tallies->side, model, model_rows);
  if (!real) return 0;

  check(!real->failed);
  // Both stores hold the same rows; their order of unequal keys may differ.
  std::vector<std::string> real_rows = rows_of(real->table);
  std::sort(real_rows.begin(), real_rows.end());
  std::sort(model_rows.begin(), model_rows.end());
  check(real_rows == model_rows);
  for (int row = 1; row <= qor::kScreenRows; ++row) {
    check(real->console.screen().row_bytes(row) == model.console.screen().row_bytes(row));
  }
  check(real->state.current_name == model.state.current_name);
  return 0;
}
