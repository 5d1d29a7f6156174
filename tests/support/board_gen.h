// A made-up bulletin board for benchmarks: scan and skip texts, callers and
// node caller logs in the line forms the first pass reads. Header-only, so
// any benchmark, test or tool can build the same board from the same seed.
//
// A log is a run of sessions:
//   ****************************************            separator
//   (3) Mary Jones (Springfield, IL) 14:22 06-11-24     session line
//        14:23 Read 12 messages in Main Board            event lines, about one
//        14:25 Left a message in PROGRAMMING              in four a message event
//   (3) Mary Jones Off at 14:50 (28 min)                 session-ending line
// Lines end with CR LF. Message events name a conference; about one in five
// of them is in a skipped conference. Callers come back under their own
// name, now and then spelled in capitals.
#ifndef QOR_TESTS_SUPPORT_BOARD_GEN_H_
#define QOR_TESTS_SUPPORT_BOARD_GEN_H_

#include <cstdint>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/random.h"

namespace qor::bench {

struct BoardSpec {
  int nodes = 8;
  size_t log_bytes = size_t{25} << 20;  // per node
  int scan_texts = 50;
  int skip_texts = 50;
  int callers = 5000;
  uint64_t seed = 1;
};

struct BoardTexts {
  std::vector<std::string> scan_strings;      // as an "O" entry holds them
  std::vector<std::string> skip_conferences;  // upper-cased, as "X" entries
  std::vector<std::string> open_conferences;  // conferences never skipped
  std::vector<std::string> callers;           // distinct names, at most 25 bytes
};

namespace board_detail {

inline const std::vector<std::string>& first_names() {
  static const std::vector<std::string> names = {
      "Ann",    "Bob",     "Carol",  "Dave",   "Eve",    "Frank",  "Grace",  "Hank",
      "Iris",   "Jack",    "Kate",   "Leo",    "Mary",   "Ned",    "Olga",   "Paul",
      "Quinn",  "Rita",    "Sam",    "Tina",   "Ugo",    "Vera",   "Walt",   "Xena",
      "Yves",   "Zoe",     "Arthur", "Betty",  "Chuck",  "Doris",  "Edgar",  "Fiona",
      "George", "Helen",   "Ivan",   "Judy",   "Karl",   "Linda",  "Mike",   "Nora",
      "Oscar",  "Peggy",   "Ralph",  "Sally",  "Ted",    "Ursula", "Victor", "Wendy",
      "Alvin",  "Bernice", "Cliff",  "Debbie", "Ernest", "Flo",    "Gus",    "Hattie",
      "Irving", "Joan",    "Kermit", "Lorna",  "Marvin", "Nadine", "Otis",   "Pearl"};
  return names;
}

inline const std::vector<std::string>& last_names() {
  static const std::vector<std::string> names = {
      "Smith",     "Jones",   "Brown",   "Miller",     "Davis",   "Garcia",  "Wilson",
      "Moore",     "Taylor",  "Thomas",  "White",      "Harris",  "Martin",  "Clark",
      "Lewis",     "Walker",  "Hall",    "Allen",      "Young",   "King",    "Wright",
      "Scott",     "Green",   "Baker",   "Adams",      "Nelson",  "Hill",    "Campbell",
      "Mitchell",  "Roberts", "Carter",  "Phillips",   "Evans",   "Turner",  "Torres",
      "Parker",    "Collins", "Edwards", "Stewart",    "Morris",  "Murphy",  "Cook",
      "Rogers",    "Morgan",  "Cooper",  "Peterson",   "Bailey",  "Reed",    "Kelly",
      "Howard",    "Cox",     "Ward",    "Richardson", "Watson",  "Brooks",  "Wood",
      "James",     "Bennett", "Gray",    "Hughes",     "Price",   "Sanders", "Myers",
      "Long",      "Ross",    "Foster",  "Powell",     "Jenkins", "Perry",   "Russell",
      "Sullivan",  "Bell",    "Coleman", "Butler",     "Simmons", "Barnes",  "Fisher",
      "Henderson", "Graham",  "Hayes"};
  return names;
}

inline const std::vector<std::string>& towns() {
  static const std::vector<std::string> names = {
      "Springfield, IL", "Portland, OR", "Dayton, OH", "Austin, TX", "Fresno, CA",
      "Tulsa, OK",       "Boise, ID",    "Albany, NY", "Salem, MA",  "Reno, NV",
      "Macon, GA",       "Provo, UT",    "Akron, OH",  "Erie, PA",   "Butte, MT"};
  return names;
}

// Message actions; "%" is replaced by a conference name.
inline const std::vector<std::string>& message_actions() {
  static const std::vector<std::string> actions = {
      "Left a message in ",  "Replied to a message in ", "Posted a bulletin in ",
      "Entered message in ", "Sent netmail via ",        "Uploaded a message to ",
      "Wrote a letter in ",  "Forwarded a message in ",  "Answered mail in ",
      "Saved a reply in "};
  return actions;
}

// Event lines that are no message event: they hold no scan text.
inline const std::vector<std::string>& other_events() {
  static const std::vector<std::string> events = {"Read 12 messages in Main Board",
                                                  "Downloaded FILE0042.ZIP (123k)",
                                                  "Opened door: TRADEWARS 2002",
                                                  "Paged the sysop, no answer",
                                                  "Listed files in area 7",
                                                  "Changed terminal to ANSI",
                                                  "Viewed bulletin 3",
                                                  "Scanned new files since 06-10-24",
                                                  "Time bank: deposited 10 minutes",
                                                  "Read 3 messages in PROGRAMMING",
                                                  "Checked for new mail: none",
                                                  "Joined conference GENERAL CHAT",
                                                  "Downloaded QMODEM45.ZIP (412k)",
                                                  "Voted in poll 2"};
  return events;
}

inline std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return s;
}

inline std::string two_digits(size_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", static_cast<unsigned>(v % 100));
  return buf;
}

inline std::string clock_text(size_t minutes) {
  return two_digits(minutes / 60 % 24) + ":" + two_digits(minutes % 60);
}

// A pattern's instance in a log: every "?" becomes some byte, and the
// letters take a case now and then different from the pattern's.
inline std::string instance_of(const std::string& pattern, test::Random& rng) {
  std::string s = pattern;
  const bool shout = rng.one_in(8);
  for (char& c : s) {
    if (c == '?') {
      c = static_cast<char>('a' + rng.below(26));
    } else if (shout && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    }
  }
  return s;
}

}  // namespace board_detail

// The scan and skip texts and the callers of a board; some texts carry "?".
inline BoardTexts make_board_texts(const BoardSpec& spec) {
  using namespace board_detail;
  BoardTexts texts;
  test::Random rng(spec.seed);
  const auto& actions = message_actions();
  // Conferences: the skipped ones first, then as many that are never skipped.
  const char* kinds[] = {"PRIVATE", "SYSOP", "ADULT",   "ECHO",  "LOCAL",
                         "NET",     "FIDO",  "ARCHIVE", "VAULT", "STAFF"};
  std::vector<std::string> conferences;
  for (int i = 0; conferences.size() < static_cast<size_t>(2 * spec.skip_texts + 10); ++i) {
    // Two-digit numbers: no conference name is part of another.
    conferences.push_back(std::string(kinds[i % 10]) + " AREA " +
                          board_detail::two_digits(static_cast<size_t>(i / 10 + 1)));
  }
  for (int i = 0; i < spec.skip_texts; ++i) {
    std::string conf = conferences[static_cast<size_t>(i)];
    if (i % 7 == 3) conf[1] = '?';  // "E?HO AREA 01"
    texts.skip_conferences.push_back(upper(conf));
  }
  for (size_t i = static_cast<size_t>(spec.skip_texts); i < conferences.size(); ++i) {
    texts.open_conferences.push_back(conferences[i]);
  }
  // Scan texts: an action and a board name, "?" in every fifth.
  const char* boards[] = {"Main Board", "Programming", "Trading Post", "Games", "Sysop Desk"};
  for (int i = 0; i < spec.scan_texts; ++i) {
    std::string text = actions[static_cast<size_t>(i) % actions.size()];
    text += boards[(static_cast<size_t>(i) / actions.size()) % 5];
    if (i % 5 == 2) text[text.find(' ') + 1] = '?';  // "Left ? message"
    if (i % 5 == 4) text = "msg #??? " + text;
    texts.scan_strings.push_back(text);
  }
  std::set<std::string> seen;
  size_t serial = 0;
  const auto& firsts = first_names();
  const auto& lasts = last_names();
  while (texts.callers.size() < static_cast<size_t>(spec.callers)) {
    std::string name = firsts[rng.below(firsts.size())] + " ";
    if (rng.one_in(3)) name += std::string(1, static_cast<char>('A' + rng.below(26))) + ". ";
    name += lasts[rng.below(lasts.size())];
    if (seen.count(upper(name))) name += " " + std::to_string(++serial);
    if (name.size() > 25 || !seen.insert(upper(name)).second) continue;
    texts.callers.push_back(name);
  }
  return texts;
}

// Appends one session (separator, session line, events, session end).
inline void append_session(std::string& out, int node, const BoardTexts& texts, test::Random& rng) {
  using namespace board_detail;
  const std::string marker = "(" + std::to_string(node) + ")";
  std::string name = texts.callers[rng.below(texts.callers.size())];
  if (rng.one_in(20)) name = upper(name);
  size_t minute = rng.below(24 * 60);
  out += "****************************************\r\n";
  out += marker + " " + name + " (" + towns()[rng.below(towns().size())] + ") " +
         clock_text(minute) + " 06-11-24\r\n";
  const size_t events = 4 + rng.below(14);
  for (size_t e = 0; e < events; ++e) {
    minute += rng.below(4);
    out += "     " + clock_text(minute) + " ";
    if (rng.one_in(4)) {
      const std::string& scan = texts.scan_strings[rng.below(texts.scan_strings.size())];
      out += instance_of(scan, rng);
      const bool skipped = !texts.skip_conferences.empty() && rng.one_in(5);
      const std::string conf =
          skipped
              ? instance_of(texts.skip_conferences[rng.below(texts.skip_conferences.size())], rng)
              : texts.open_conferences[rng.below(texts.open_conferences.size())];
      out += " [" + conf + "]";
    } else {
      out += other_events()[rng.below(other_events().size())];
    }
    out += "\r\n";
  }
  out += marker + " " + name + " Off at " + clock_text(minute + 1) + " (" +
         std::to_string(events * 2 + 1) + " min)\r\n";
}

// Writes node `node`'s log of about spec.log_bytes bytes (whole sessions).
inline void write_caller_log(const std::string& path, int node, const BoardTexts& texts,
                             const BoardSpec& spec) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  test::Random rng(spec.seed * 1000 + static_cast<uint64_t>(node));
  std::string chunk;
  size_t written = 0;
  while (written < spec.log_bytes) {
    chunk.clear();
    while (chunk.size() < (size_t{1} << 20) && written + chunk.size() < spec.log_bytes) {
      append_session(chunk, node, texts, rng);
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) {
      std::fclose(f);
      throw std::runtime_error("cannot write " + path);
    }
    written += chunk.size();
  }
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

// A value as a "qor.cfg" item: quoted when it holds a comma or outer blanks.
inline std::string cfg_item(const std::string& value) {
  const bool plain = value.find(',') == std::string::npos && !value.empty() &&
                     value.front() != ' ' && value.back() != ' ' && value.front() != '"';
  return plain ? value : "\"" + value + "\"";
}

// The "qor.cfg" text of the board: five lines, then the O and X entries.
inline std::string board_config_text(const std::string& log_stem, const BoardSpec& spec,
                                     const BoardTexts& texts, const std::string& users_path,
                                     const std::string& report_path, int messages_per_credit = 10) {
  std::string cfg = log_stem + "\r\n" + std::to_string(spec.nodes) + "\r\n" +
                    std::to_string(messages_per_credit) + "\r\n" + users_path + "\r\n" +
                    report_path + "\r\n";
  for (const std::string& s : texts.scan_strings) cfg += "O," + cfg_item(s) + "\r\n";
  for (const std::string& s : texts.skip_conferences) cfg += "X," + cfg_item(s) + "\r\n";
  return cfg;
}

}  // namespace qor::bench

#endif  // QOR_TESTS_SUPPORT_BOARD_GEN_H_
