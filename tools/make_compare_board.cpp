// make_compare_board: writes a small random board for comparing two builds of
// qor run for run (tools/compare_runs.sh). The board's shape comes from the
// seed alone; the caller logs from the seed and the round, so that round 2
// and 3 bring new logs to a board that has already been run.
//
//   make_compare_board DIR SEED ROUND
//
// Round 0 writes everything: "qor.cfg", the USERS file and the caller logs
// (directories included). Later rounds only write the caller logs anew (a
// log missing this round is removed), so the USERS file and "msgact.ism"
// that earlier runs left stay. The same seed and round give the same bytes.
//
// The boards vary what a run reads: 0 to 8 nodes (line 2 sometimes " 1" or
// "01"), missing logs, messages per credit 1 to 50 (sometimes written as
// "2.5" or "1E1"), 0 to 3000 USERS records (sometimes a partial last
// record), names in another letter case or with CP437 letters, callers whose
// counts come close to or pass 32767, empty and "?" scan texts, up to 52
// scan or skip texts, a report or none, names written as DOS writes them (a
// directory part with "\", letters in other case), and log lines of every
// kind, malformed ones included (no marker, another node's marker, "(" at
// the start, a marker at the end of the line, NUL, Ctrl-Z, LF alone), and
// on one board in four lines pieced together from what the rules look for.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/random.h"

namespace {

using qor::test::Random;

struct Board {
  int nodes = 1;
  std::string node_line;
  std::string per_credit_line;
  std::string log_stem_cfg;   // line 1 as written
  std::string log_stem_disk;  // the same name as the files are spelt on disk
  std::string log_dir_disk;   // directory to create ("" for none)
  std::string users_cfg, users_disk, users_dir_disk;
  std::string report_cfg, report_dir_disk;
  std::vector<std::string> scan, skip;
  std::vector<std::string> callers;
  int users = 0;
  int partial_bytes = 0;
  bool big = false;    // caller logs of megabytes, read in chunks
  bool chaos = false;  // lines pieced together from the bits the rules test
};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string pick(Random& rng, const std::vector<std::string>& v) { return v[rng.below(v.size())]; }

const std::vector<std::string> kFirst = {"ANN",
                                         "Bob",
                                         "CAROL",
                                         "dave",
                                         "Eve",
                                         "FRANK",
                                         "Gus",
                                         "Helen",
                                         "IRIS",
                                         "Jack",
                                         "kate",
                                         "Leo",
                                         "MARY",
                                         "Ned",
                                         "Olga",
                                         "Paul",
                                         "Zoe",
                                         "J\x8e"
                                         "RG"};
const std::vector<std::string> kLast = {"LEE",
                                        "Stone",
                                        "KING",
                                        "Price",
                                        "moss",
                                        "Miller",
                                        "Smith",
                                        "Jones",
                                        "Walker",
                                        "Hall",
                                        "Young",
                                        "M\x81LLER",
                                        "Vanderbilt-Featherstonehaugh"};
const std::vector<std::string> kScanPool = {"Message left",   "Replied to", "Posted",  "msg #???",
                                            "Left ? message", "netmail",    "E-Mail",  "Uploaded",
                                            "Wrote",          "REPLY",      "m?ssage", "Saved"};
const std::vector<std::string> kConfPool = {"PRIVATE", "SYSOP ONLY", "ADULT", "ECHO ?REA",
                                            "LOCAL",   "FIDO",       "NET",   "ARCHIVE"};
const std::vector<std::string> kOpenConf = {"MAIN", "GENERAL", "PROGRAMMING", "GAMES", "TRADING"};
const std::vector<std::string> kOther = {"Joined conference MAIN", "Downloaded FILE.ZIP",
                                         "Read 12 messages",       "Paged the sysop",
                                         "Opened door LORD",       "Logged off normally"};

// Name spelt on disk as the board writes it in the configuration, or in another case.
std::string disk_spelling(Random& rng, const std::string& cfg) {
  switch (rng.below(3)) {
    case 0:
      return cfg;
    case 1:
      return upper(cfg);
    default:
      return lower(cfg);
  }
}

// A name the configuration writes as DOS does ("Dir\\Name" or "Name"):
// how the board spells it on disk (as written or in another case), and the
// directory to create for it ("" for none).
void place_on_disk(Random& rng, const std::string& cfg, std::string& dir, std::string& path) {
  const std::string disk = disk_spelling(rng, cfg);
  const size_t slash = disk.find('\\');
  dir = slash == std::string::npos ? "" : disk.substr(0, slash);
  path = slash == std::string::npos ? disk : dir + "/" + disk.substr(slash + 1);
}

Board make_board(uint64_t seed) {
  Random rng(seed * 7 + 11);
  Board b;
  b.nodes = static_cast<int>(rng.below(9));  // 0 to 8
  if (b.nodes == 0 && !rng.one_in(3)) b.nodes = 1;
  b.node_line = std::to_string(b.nodes);
  if (b.nodes == 1 && rng.one_in(4)) b.node_line = rng.one_in(2) ? " 1" : "01";
  const int per_credit = 1 + static_cast<int>(rng.below(50));
  b.per_credit_line = std::to_string(per_credit);
  if (rng.one_in(10)) b.per_credit_line = rng.one_in(2) ? "2.5" : "1E1";
  if (rng.one_in(10)) b.per_credit_line += " messages";
  // Caller logs: plain, or in a directory named the DOS way.
  if (rng.one_in(3)) {
    b.log_stem_cfg = rng.one_in(2) ? "Logs\\Caller" : "logs\\NODE";
  } else {
    b.log_stem_cfg = rng.one_in(3) ? "caller" : "CALLER";
  }
  place_on_disk(rng, b.log_stem_cfg, b.log_dir_disk, b.log_stem_disk);
  if (rng.one_in(4)) {
    b.users_cfg = rng.one_in(2) ? "Data\\Users" : "DATA\\USERS";
  } else {
    b.users_cfg = rng.one_in(3) ? "users" : "USERS";
  }
  place_on_disk(rng, b.users_cfg, b.users_dir_disk, b.users_disk);
  switch (rng.below(5)) {
    case 0:
      b.report_cfg = "";
      break;
    case 1:
      b.report_cfg = "rpt\\Qorrpt.txt";
      b.report_dir_disk = "RPT";
      break;
    default:
      b.report_cfg = "QORRPT.TXT";
      break;
  }
  const size_t scans = rng.one_in(12) ? 51 + rng.below(2) : rng.below(8);
  for (size_t i = 0; i < scans; ++i) {
    std::string s = pick(rng, kScanPool);
    if (i >= 8) s += " " + std::to_string(i);
    if (rng.one_in(40)) s = "";
    b.scan.push_back(s);
  }
  if (scans == 0 && !rng.one_in(6)) b.scan.push_back("Message left");
  const size_t skips = rng.one_in(12) ? 51 : rng.below(5);
  for (size_t i = 0; i < skips; ++i) {
    std::string s = pick(rng, kConfPool);
    if (i >= 8) s += " " + std::to_string(i);
    if (rng.one_in(3)) s = lower(s);
    b.skip.push_back(s);
  }
  const size_t callers = 1 + rng.below(rng.one_in(3) ? 400 : 40);
  for (size_t i = 0; i < callers; ++i) {
    std::string name = pick(rng, kFirst) + " " + pick(rng, kLast);
    if (rng.one_in(4)) name += " " + std::to_string(i);
    b.callers.push_back(name);
  }
  b.users = rng.one_in(15) ? static_cast<int>(rng.below(2)) : static_cast<int>(rng.below(3001));
  if (rng.one_in(6)) b.partial_bytes = 1 + static_cast<int>(rng.below(399));
  b.big = rng.one_in(15);
  b.chaos = rng.one_in(4);
  return b;
}

void write_whole(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

void make_dir(const std::string& path) {
  if (!path.empty() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
  }
}

std::string item(const std::string& v) {
  const bool plain = !v.empty() && v.find(',') == std::string::npos && v.front() != ' ' &&
                     v.back() != ' ' && v.front() != '"';
  return plain ? v : "\"" + v + "\"";
}

std::string config_text(const Board& b, Random& rng) {
  std::string cfg = b.log_stem_cfg + "\r\n" + b.node_line + "\r\n" + b.per_credit_line + "\r\n" +
                    b.users_cfg + "\r\n" + b.report_cfg + "\r\n";
  size_t s = 0, k = 0;
  while (s < b.scan.size() || k < b.skip.size()) {
    const bool scan_next = k >= b.skip.size() || (s < b.scan.size() && rng.one_in(2));
    const std::string marker =
        scan_next ? (rng.one_in(3) ? "o" : "O") : (rng.one_in(3) ? "x" : "X");
    const std::string& value = scan_next ? b.scan[s++] : b.skip[k++];
    cfg += rng.one_in(5) ? marker + "\r\n" + item(value) + "\r\n"
                         : marker + "," + item(value) + "\r\n";
    if (rng.one_in(15)) cfg += "\r\n";  // an empty marker, ignored
  }
  if (rng.one_in(8)) cfg += "\x1a";
  return cfg;
}

std::string users_file(const Board& b, Random& rng) {
  std::string file;
  for (int n = 1; n <= b.users; ++n) {
    std::string rec(400, '\0');
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<char>((n * 7 + i) & 0xFF);
    std::string name;
    if (n == 1) {
      name = "SYSOP";
    } else if (rng.one_in(40)) {
      // A deleted user's slot: all NUL, or a blank name.
      name = rng.one_in(2) ? std::string(25, '\0') : std::string(25, ' ');
    } else if (rng.one_in(40)) {
      name = pick(rng, b.callers) + std::string(3, '\0');  // padded with NUL
    } else if (rng.one_in(3)) {
      name = "Lurker " + std::to_string(n);
    } else {
      name = pick(rng, b.callers);
      if (rng.one_in(6)) name = rng.one_in(2) ? upper(name) : lower(name);
    }
    name.resize(25, ' ');
    rec.replace(0, 25, name);
    rec[107] = static_cast<char>(rng.one_in(8) ? 0 : 1 + rng.below(255));
    int credits = static_cast<int>(rng.below(1000));
    if (rng.one_in(20)) credits = 32767 - static_cast<int>(rng.below(5));
    if (rng.one_in(30)) credits = -static_cast<int>(rng.below(100));
    rec[111] = static_cast<char>(credits & 0xFF);
    rec[112] = static_cast<char>((credits >> 8) & 0xFF);
    file += rec;
  }
  if (b.users > 0 && b.partial_bytes > 0)
    file += std::string(static_cast<size_t>(b.partial_bytes), 'P');
  return file;
}

std::string event_line(const Board& b, Random& rng) {
  std::string line =
      "     " + std::to_string(10 + rng.below(14)) + ":" + std::to_string(10 + rng.below(50)) + " ";
  if (!b.scan.empty() && rng.one_in(2)) {
    std::string s = pick(rng, b.scan);
    for (char& c : s)
      if (c == '?') c = static_cast<char>('a' + rng.below(26));
    if (rng.one_in(4)) s = rng.one_in(2) ? upper(s) : lower(s);
    line += s + " to ALL in ";
    line += (!b.skip.empty() && rng.one_in(4)) ? b.skip[rng.below(b.skip.size())]
                                               : pick(rng, kOpenConf);
  } else {
    line += pick(rng, kOther);
  }
  return line;
}

std::string session_name(const Board& b, Random& rng) {
  std::string name = pick(rng, b.callers);
  if (rng.one_in(8)) name = rng.one_in(2) ? upper(name) : lower(name);
  if (rng.one_in(30)) name = " " + name;
  if (rng.one_in(80)) name += rng.one_in(2) ? "\tTAB" : "\x1b[2J\x7f\xff";  // control bytes
  return name;
}

// A line pieced together from what the line rules look for: markers, "(",
// " Off ", five blanks, separators, scan and skip texts, line ends, NUL.
std::string chaos_line(const Board& b, int node, Random& rng) {
  static const std::vector<std::string> bits = {
      "(1)",   "(2)", "(",       ")",         " Off ", "Off", " ",  "     ",
      "*****", "A",   "ann lee", "BOB STONE", "x",     "\r",  "\n", std::string(1, '\0'),
      "\r\n",  "\t",  "\xe9",    "?"};
  std::string line;
  const size_t pieces = rng.below(14);
  for (size_t i = 0; i < pieces; ++i) {
    if (rng.one_in(6) && !b.scan.empty()) {
      line += pick(rng, b.scan);
    } else if (rng.one_in(8) && !b.skip.empty()) {
      line += pick(rng, b.skip);
    } else if (rng.one_in(5)) {
      line += "(" + std::to_string(node) + ")";
    } else {
      line += pick(rng, bits);
    }
  }
  if (rng.one_in(400)) line += "\x1a";
  return line;
}

// One node's log for a round.
std::string caller_log(const Board& b, int node, Random& rng) {
  const std::string m = "(" + std::to_string(node) + ")";
  std::string log;
  const auto add = [&log](const std::string& line) { log += line + "\r\n"; };
  if (rng.one_in(4)) add(event_line(b, rng));  // counts for the caller current from before
  const size_t sessions = b.big ? 6000 + rng.below(14000) : rng.below(30);
  for (size_t s = 0; s < sessions; ++s) {
    const std::string name = session_name(b, rng);
    add(std::string(60, '*'));
    add(m + " " + name + " (SPRINGFIELD) 2400 baud  03-04-91 10:02");
    size_t events = rng.below(12);
    if (!b.big && rng.one_in(60)) events = 32700 + rng.below(120);  // near the 16-bit limit
    for (size_t e = 0; e < events; ++e) {
      if (events > 1000) {
        add("     10:11 Message left to ALL in MAIN");
      } else {
        add(event_line(b, rng));
      }
    }
    switch (rng.below(25)) {
      case 0:
        add("xx " + name + " (TOWN) no marker");
        break;
      case 1:
        add("(" + std::to_string(node % 8 + 1) + ") " + name + " (ELSEWHERE)");
        break;
      case 2:
        add(m + " (" + name + ") strange line");
        break;
      case 3:
        add(name + " (TOWN) x " + m + "x");
        break;
      case 4:
        add("short line");
        break;
      case 5:
        add("******************** (1) X (Y)");
        break;
      case 6:
        add(name + " line ending in marker " + m);
        break;
      case 7:
        add("    " + m + " " + name + " (four blanks)");
        break;
      case 8:
        log += "     LF alone\n" + m + " " + name + " (LF)\r\n";
        break;
      case 9:
        log += std::string("     Message left with NUL \0 inside\r\n", 37);
        break;
      default:
        break;
    }
    if (b.chaos) {
      for (size_t c = rng.below(6); c > 0; --c) add(chaos_line(b, node, rng));
    }
    if (!rng.one_in(6)) add(m + " " + name + " Off at 10:31 (29 min)");
  }
  if (rng.one_in(10))
    log +=
        "\x1a"
        "     Message left after Ctrl-Z\r\n";
  if (rng.one_in(8)) log += "     Message left, no line end";
  return log;
}

void write_logs(const Board& b, const std::string& dir, uint64_t seed, int round) {
  Random rng(seed * 1000003 + static_cast<uint64_t>(round) * 7919 + 5);
  make_dir(dir + "/" + b.log_dir_disk);
  const bool single = b.node_line == "1";
  for (int node = 1; node <= b.nodes; ++node) {
    const std::string path = dir + "/" + b.log_stem_disk + (single ? "" : std::to_string(node));
    const std::string log = caller_log(b, node, rng);
    if (rng.one_in(5)) {
      ::unlink(path.c_str());
    } else {
      write_whole(path, log);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc != 4) throw std::runtime_error("usage: make_compare_board DIR SEED ROUND");
    const std::string dir = argv[1];
    const uint64_t seed = std::strtoull(argv[2], nullptr, 10);
    const int round = std::atoi(argv[3]);
    const Board b = make_board(seed);
    make_dir(dir);
    if (round == 0) {
      Random rng(seed * 31 + 3);
      make_dir(dir + "/" + b.users_dir_disk);
      make_dir(dir + "/" + b.report_dir_disk);
      write_whole(dir + "/" + b.users_disk, users_file(b, rng));
      write_whole(dir + "/qor.cfg", config_text(b, rng));
    }
    write_logs(b, dir, seed, round);
  } catch (const std::exception& e) {
    std::cerr << "make_compare_board: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
