#include "logpass/log_tally.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "fileutil/text_input.h"
#include "logpass/line_rules.h"
#include "logpass/log_line.h"

namespace qor {
namespace {

// The table's name comparison: a-z and A-Z alike (keys are already padded,
// so trailing blanks need no care). Keys are looked at as three 8-byte words
// and one last byte, each folded at once.
constexpr uint64_t kOnes = 0x0101010101010101ull;

uint64_t fold_word(uint64_t w) {
  const uint64_t low7 = w & (kOnes * 0x7F);
  const uint64_t from_a = low7 + kOnes * (0x80 - 'a');      // high bit: >= 'a'
  const uint64_t past_z = low7 + kOnes * (0x80 - 'z' - 1);  // high bit: > 'z'
  const uint64_t lower = from_a & ~past_z & ~w & (kOnes * 0x80);
  return w ^ (lower >> 2);  // 0x80 >> 2 is the case bit
}

uint64_t key_word(const char* key, size_t i) {
  uint64_t w;
  std::memcpy(&w, key + 8 * i, sizeof w);
  return fold_word(w);
}

static_assert(kNameWidth == 25, "a key is three words and a byte");

}  // namespace

uint64_t folded_words_hash(const std::array<uint64_t, 4>& words) {
  uint64_t h = words[3];
  for (size_t i = 0; i < 3; ++i) h = (h ^ words[i]) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 31);
}

FoldedKey fold_name_key(const char* key) {
  FoldedKey folded;
  folded.words[3] = static_cast<uint8_t>(fold_byte(key[24]));
  for (size_t i = 0; i < 3; ++i) folded.words[i] = key_word(key, i);
  folded.hash = folded_words_hash(folded.words);
  return folded;
}

LogTallier::LogTallier(std::string_view node_marker, const EventTexts& texts)
    : node_marker_(node_marker), texts_(texts), slots_(1024, 0) {}

void LogTallier::line(std::string_view line) {
  // A caller may be carried in from the log before: every event is looked at.
  const LineMeaning meaning = line_meaning(line, node_marker_, texts_, true);
  switch (meaning.effect) {
    case LineEffect::kNothing:
      break;
    case LineEffect::kCountedEvent:
      count_event();
      break;
    case LineEffect::kExcludedEvent:
      add_echo(true, kCarriedIn, 0);
      break;
    case LineEffect::kSessionLine:
      tally_.paren_set = true;
      tally_.end_paren = meaning.paren;
      assign_name_key(key_, meaning.text);
      set_name(key_, false);
      select(key_);
      break;
    case LineEffect::kNamesNoOne:
      tally_.paren_set = true;
      tally_.end_paren = meaning.paren;
      set_name(meaning.text, false);
      break;
    case LineEffect::kSessionEnd:
      session_end(meaning.text);
      break;
  }
}

void LogTallier::count_event() {
  if (current_ == kCarriedIn) {
    ++tally_.carried_increments;
    tally_.carried_written_back = true;
    add_echo(false, kCarriedIn, tally_.carried_increments);
    return;
  }
  CallerTally& caller = tally_.callers[current_];
  ++caller.increments;
  caller.written_back = true;
  add_echo(false, current_, caller.increments);
}

void LogTallier::session_end(std::string_view before_off) {
  if (tally_.paren_set) {
    assign_session_end_key(key_, before_off, tally_.end_paren);
    set_name(key_, false);
  } else {
    set_name(uncut_session_end(before_off), true);
  }
  if (current_ == kCarriedIn) {
    tally_.carried_written_back = true;
  } else {
    tally_.callers[current_].written_back = true;
  }
}

// A slot holds the caller's index + 1 in its low half (0: empty) and the
// high half of the key's hash, so that most slots of other keys are passed
// over without comparing keys.
void LogTallier::select(std::string_view key) {
  const FoldedKey folded = fold_name_key(key.data());
  const uint64_t hash = folded.hash;
  const uint64_t tag = hash & ~uint64_t{0xFFFFFFFF};
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint64_t held = slots_[slot];
    if (held == 0) {
      CallerTally caller;
      std::memcpy(caller.key.data(), key.data(), kNameWidth);
      tally_.callers.push_back(caller);
      current_ = static_cast<uint32_t>(tally_.callers.size() - 1);
      slots_[slot] = tag | (current_ + 1);
      if (tally_.callers.size() * 2 > slots_.size()) grow_index();
      return;
    }
    const uint32_t index = static_cast<uint32_t>(held) - 1;
    // The stored key is folded only when its hash matches: a tally keeps
    // no folded copies or hashes, so that the tallies read ahead stay small.
    if ((held & ~uint64_t{0xFFFFFFFF}) == tag &&
        fold_name_key(tally_.callers[index].key.data()) == folded) {
      current_ = index;
      return;
    }
  }
}

void LogTallier::grow_index() {
  std::vector<uint64_t> slots(slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t i = 0; i < tally_.callers.size(); ++i) {
    const uint64_t hash = fold_name_key(tally_.callers[i].key.data()).hash;
    size_t slot = hash & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = (hash & ~uint64_t{0xFFFFFFFF}) | (i + 1);
  }
  slots_.swap(slots);
}

void LogTallier::set_name(std::string_view text, bool cut_by_carried_paren) {
  name_carried_ = false;
  name_cut_ = cut_by_carried_paren;
  name_text_.assign(text);
  name_index_ = kNotInterned;
}

uint32_t LogTallier::current_name_index() {
  if (name_carried_) return kCarriedIn;
  if (name_index_ == kNotInterned) {
    name_index_ = static_cast<uint32_t>(tally_.names.size());
    tally_.names.push_back(TallyName{static_cast<uint32_t>(tally_.name_bytes.size()),
                                     static_cast<uint32_t>(name_text_.size()), name_cut_});
    tally_.name_bytes += name_text_;
  }
  return name_index_;
}

bool LogTallier::shows_on_row_only(const EchoRun& run) const {
  if (run.name == kCarriedIn) return false;  // its length is not known here
  const TallyName& name = tally_.names[run.name];
  // A cut name becomes a 25-byte key.
  return echo_stays_on_row(run.skip, name.cut_by_carried_paren ? kNameWidth : name.length);
}

void LogTallier::add_echo(bool skip, uint32_t caller, uint32_t event) {
  const bool needs_caller = current_ == kCarriedIn;
  // The current name's index, or kNotInterned when no echo has shown it.
  const uint32_t known = name_carried_ ? kCarriedIn : name_index_;
  if (!tally_.echoes.empty()) {
    EchoRun& last = tally_.echoes.back();
    if (last.name == known && last.skip == skip && last.caller == caller &&
        (skip || last.first + last.repeat == event)) {
      ++last.repeat;
      return;
    }
    if (shows_on_row_only(last)) {
      // The new echo blanks the last one: drop it, and its name when
      // nothing else shows that name.
      const uint32_t dropped = last.name;
      tally_.echoes.pop_back();
      const bool still_used =
          dropped == known || (!tally_.echoes.empty() && tally_.echoes.back().name == dropped);
      if (!still_used && dropped + 1 == tally_.names.size()) {
        tally_.name_bytes.resize(tally_.names.back().offset);
        tally_.names.pop_back();
      }
    }
  }
  tally_.echoes.push_back(EchoRun{current_name_index(), caller, event, 1, skip, needs_caller});
}

LogTally LogTallier::finish() {
  tally_.end_name = current_name_index();
  tally_.last_caller = current_;
  std::vector<uint64_t>().swap(slots_);
  tally_.callers.shrink_to_fit();
  return std::move(tally_);
}

namespace {

// Tallies what `log` yields from its current place to its end, then closes
// it. The tally keeps the log's stamp of before the read when the file still
// has it afterwards; a log written meanwhile gets none, so that it is read
// again at its turn.
LogTally tally_input(TextInput& log, const std::string& path, bool stamped, const FileStamp& before,
                     std::string_view node_marker, const EventTexts& texts,
                     const std::atomic<bool>& stop) {
  LogTallier tallier(node_marker, texts);
  ContentHash hash;
  log.hash_into(&hash);
  uint32_t lines = 0;
  while (!log.at_file_end()) {
    tallier.line(log.read_line_view());
    if ((++lines & 0xFFFF) == 0 && stop.load(std::memory_order_relaxed)) return LogTally{};
  }
  LogTally tally = tallier.finish();
  tally.ends_log = log.ended_by_ctrl_z();
  tally.read_end = log.read_end();
  tally.hash = hash;
  tally.opened_path = log.opened_path();
  log.opened_stamp(&tally.opened_stamp);
  log.close();
  FileStamp after;
  tally.stamped = stamped && file_stamp(path, &after) && after == before;
  tally.stamp = before;
  return tally;
}

}  // namespace

LogTally tally_log(const std::string& path, std::string_view node_marker, const EventTexts& texts,
                   const std::atomic<bool>& stop) {
  FileStamp before;
  const bool stamped = file_stamp(path, &before);
  TextInput log;
  log.open(path);
  return tally_input(log, path, stamped, before, node_marker, texts, stop);
}

LogTally tally_log_chunk(const std::string& path, uint32_t chunk, uint32_t chunks,
                         std::string_view node_marker, const EventTexts& texts,
                         const std::atomic<bool>& stop) {
  if (chunks <= 1) return tally_log(path, node_marker, texts, stop);
  FileStamp before;
  if (!file_stamp(path, &before) || before.size < 0) return LogTally{};
  const uint64_t size = static_cast<uint64_t>(before.size);
  TextInput log;
  log.open(path);
  const auto cut = [&](uint32_t k) -> uint64_t {
    if (k == 0) return 0;
    if (k >= chunks) return size;
    const uint64_t near = static_cast<uint64_t>(static_cast<unsigned __int128>(size) * k / chunks);
    return log.line_start_from(std::max<uint64_t>(near, 1), size);
  };
  const uint64_t begin = cut(chunk);
  const uint64_t end = cut(chunk + 1);
  log.limit_to(begin, end);
  return tally_input(log, path, true, before, node_marker, texts, stop);
}

}  // namespace qor
