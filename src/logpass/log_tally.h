// Inside the first pass: one caller log read on its own, with no table and
// no console, into a tally that says what its lines do in terms of what the
// log before it leaves behind (the current caller, the echoed name and the
// last "(" position). Tallies are applied to the pass state one log after
// another (caller_log_pass.cpp), with the same outcome as reading the logs
// line by line.
//
// Why a tally is enough: while a caller is current its 16-bit working
// counts equal the low 16 bits of its row, for every counted event writes
// the row at once; so a caller's counts move on from wherever the table has
// them, by one saturating step per counted event, in whichever log the
// events stand. A log's tally therefore needs per caller only the number of
// counted events and whether the row is written at all (a session-ending
// line writes it with unchanged counts, which narrows columns outside 16
// bits), and per echo the caller and which of its events the echo shows.
#ifndef QOR_LOGPASS_LOG_TALLY_H_
#define QOR_LOGPASS_LOG_TALLY_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_table.h"
#include "base/content_hash.h"
#include "fileutil/file_identity.h"
#include "logpass/line_rules.h"

namespace qor {

// A name key (25 bytes) as the table compares it, a-z and A-Z alike:
// folded once, as three 8-byte words and the last byte, with its hash, so
// that looking a caller up compares words and never folds a stored key.
struct FoldedKey {
  std::array<uint64_t, 4> words;
  uint64_t hash;
  bool operator==(const FoldedKey& other) const {
    return words[0] == other.words[0] && words[1] == other.words[1] && words[2] == other.words[2] &&
           words[3] == other.words[3];
  }
};
FoldedKey fold_name_key(const char* key);
// The hash fold_name_key gives the key of these folded words.
uint64_t folded_words_hash(const std::array<uint64_t, 4>& words);

// Stands for what the log before leaves: its current caller, or its
// current name.
constexpr uint32_t kCarriedIn = UINT32_MAX;

struct CallerTally {
  std::array<char, kNameWidth> key;  // as this log's first session line spells it
  uint32_t increments = 0;           // counted events
  bool written_back = false;         // the row is written at least once
};

// A name the echoes or the end state show.
struct TallyName {
  uint32_t offset;  // into LogTally::name_bytes
  uint32_t length;
  // A session-ending line ahead of every "(" search of the log: the kept
  // text still has to be cut by the "(" position carried in, then padded to
  // a name key. Only its first 25 bytes are kept.
  bool cut_by_carried_paren;
};

// A run of echoes of the same name and kind; counted echoes of the same
// caller and of its successive events.
struct EchoRun {
  uint32_t name;    // into LogTally::names, or kCarriedIn
  uint32_t caller;  // counted: into LogTally::callers, or kCarriedIn
  uint32_t first;   // counted: the caller's event (from 1, in this log) the first echo shows
  uint32_t repeat;  // echoes in the run
  bool skip;
  // Ahead of the log's first session line: shown only when the log before
  // leaves a caller current.
  bool needs_carried_caller;
};

struct LogTally {
  std::vector<CallerTally> callers;  // in order of first appearance
  // The caller carried in: counted events and write-backs ahead of the
  // log's first session line (they happen only when there is such a caller).
  uint32_t carried_increments = 0;
  bool carried_written_back = false;
  // The end state: the caller current at the end (kCarriedIn: none was
  // selected), the current name (kCarriedIn: unchanged) and the last "("
  // position, when some line set it.
  uint32_t last_caller = kCarriedIn;
  uint32_t end_name = kCarriedIn;
  bool paren_set = false;
  int16_t end_paren = 0;

  // The log as it stood while it was read ahead; a log that has changed
  // since is read again at its turn.
  FileStamp stamp;
  bool stamped = false;
  // The lines ended at a Ctrl-Z: nothing after it belongs to the log (a
  // chunk's tally: the chunks after it are not read).
  bool ends_log = false;
  // The bytes read: from the log's (or the chunk's) start up to read_end,
  // a Ctrl-Z that ended them included; their hash, each byte at its offset
  // in the log; the name the log was opened by and the open file's stamp
  // once they were read.
  uint64_t read_end = 0;
  ContentHash hash;
  std::string opened_path;
  FileStamp opened_stamp;

  std::string name_bytes;
  std::vector<TallyName> names;
  // Only the echoes that can show on the screen: an echo whose name is
  // known to keep it on row 20 is dropped once another follows it.
  std::vector<EchoRun> echoes;

  std::string_view name(uint32_t index) const {
    return std::string_view(name_bytes).substr(names[index].offset, names[index].length);
  }
};

// Gathers a tally line by line.
class LogTallier {
 public:
  LogTallier(std::string_view node_marker, const EventTexts& texts);

  void line(std::string_view line);
  // The tally of the lines so far; the tallier is spent.
  LogTally finish();

 private:
  void count_event();
  void session_end(std::string_view before_off);
  void select(std::string_view key);
  void set_name(std::string_view text, bool cut_by_carried_paren);
  uint32_t current_name_index();
  void add_echo(bool skip, uint32_t caller, uint32_t event);
  bool shows_on_row_only(const EchoRun& run) const;
  void grow_index();

  std::string node_marker_;
  const EventTexts& texts_;
  LogTally tally_;
  uint32_t current_ = kCarriedIn;
  // The current name: carried in until the first candidate line, then
  // name_text_, interned in tally_.names (name_index_) once an echo needs it.
  bool name_carried_ = true;
  bool name_cut_ = false;
  std::string name_text_;
  static constexpr uint32_t kNotInterned = kCarriedIn - 1;
  uint32_t name_index_ = kNotInterned;
  std::string key_;
  // Open addressing over callers, by folded key (see select).
  std::vector<uint64_t> slots_;
};

// Tallies the log at `path`, read by the line rules of text files. Raises
// QorError when the log cannot be opened or read; gives up (with an empty
// tally) once `stop` is set.
LogTally tally_log(const std::string& path, std::string_view node_marker, const EventTexts& texts,
                   const std::atomic<bool>& stop);

// Tallies chunk `chunk` (from 0) of `chunks` of the log at `path`: the log
// is cut near every chunks-th part of its size, each cut where reading the
// whole log surely begins a line (TextInput::line_start_from), so the
// chunks' tallies applied in order are the log's. The stamp is the log's
// before the chunk was read; the tally is unstamped when the log changed
// while the chunk was read.
LogTally tally_log_chunk(const std::string& path, uint32_t chunk, uint32_t chunks,
                         std::string_view node_marker, const EventTexts& texts,
                         const std::atomic<bool>& stop);

}  // namespace qor

#endif  // QOR_LOGPASS_LOG_TALLY_H_
