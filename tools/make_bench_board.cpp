// make_bench_board: writes a whole made-up board into a directory, for the
// benchmarks and for the crash tests: "qor.cfg", the caller logs CALLER1 to
// CALLERn, the USERS file and "scan.txt" (the scan texts, one per line, for
// comparing with grep). The same options and seed give the same bytes.
//
//   make_bench_board DIR [--nodes=8] [--log-bytes=26214400] [--users=32766]
//                        [--callers=5000] [--scan=50] [--skip=50] [--seed=1]
//                        [--per-credit=10] [--report=QORRPT.TXT]
//
// --users is the number of USERS records, record 1 included; the callers'
// names come first (records 2 on), about nine in ten records are active, and
// every byte a run must not change holds a pattern derived from the record
// number, so that a damaged record shows. --report= (empty) writes no report.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "fileutil/users_file.h"
#include "support/board_gen.h"

namespace {

struct Options {
  std::string dir;
  qor::bench::BoardSpec spec;
  long users = 32766;
  int per_credit = 10;
  std::string report = "QORRPT.TXT";
};

bool take(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

long number(const std::string& text, const char* name, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    throw std::runtime_error(std::string("--") + name + " must be a whole number from " +
                             std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

Options parse(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("usage: make_bench_board DIR [--name=value ...]");
  Options o;
  o.dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    if (take(arg, "nodes", v)) {
      o.spec.nodes = static_cast<int>(number(v, "nodes", 0, 999));
    } else if (take(arg, "log-bytes", v)) {
      o.spec.log_bytes = static_cast<size_t>(number(v, "log-bytes", 0, 1L << 34));
    } else if (take(arg, "users", v)) {
      o.users = number(v, "users", 1, 32766);
    } else if (take(arg, "callers", v)) {
      o.spec.callers = static_cast<int>(number(v, "callers", 1, 1000000));
    } else if (take(arg, "scan", v)) {
      o.spec.scan_texts = static_cast<int>(number(v, "scan", 1, 50));
    } else if (take(arg, "skip", v)) {
      o.spec.skip_texts = static_cast<int>(number(v, "skip", 0, 50));
    } else if (take(arg, "seed", v)) {
      o.spec.seed = static_cast<uint64_t>(number(v, "seed", 0, 1L << 40));
    } else if (take(arg, "per-credit", v)) {
      o.per_credit = static_cast<int>(number(v, "per-credit", 1, 32767));
    } else if (take(arg, "report", v)) {
      o.report = v;
    } else {
      throw std::runtime_error("unknown option " + arg);
    }
  }
  return o;
}

void write_whole(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

// Record n: the name padded to 25 bytes, the active byte, a credit count,
// and every other byte (n * 7 + offset) & 0xFF.
std::string users_file(const Options& o, const qor::bench::BoardTexts& texts) {
  qor::test::Random rng(o.spec.seed * 7919 + 3);
  std::string file;
  file.reserve(static_cast<size_t>(o.users) * qor::kUserRecordSize);
  for (long n = 1; n <= o.users; ++n) {
    qor::UserRecord record;
    for (size_t i = 0; i < qor::kUserRecordSize; ++i) {
      record.bytes[i] = static_cast<uint8_t>((static_cast<size_t>(n) * 7 + i) & 0xFF);
    }
    const size_t caller = static_cast<size_t>(n - 2);
    std::string name = n == 1                          ? std::string("Sysop")
                       : caller < texts.callers.size() ? texts.callers[caller]
                                                       : "Lurker " + std::to_string(n);
    name.resize(qor::kUserNameSize, ' ');
    std::memcpy(record.bytes.data() + qor::kUserNameOffset, name.data(), qor::kUserNameSize);
    record.bytes[qor::kActiveByteOffset] = rng.one_in(10) ? 0 : 1;
    record.set_credit_count(static_cast<int16_t>(rng.below(1000)));
    file.append(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
  }
  return file;
}

void make_board(const Options& o) {
  if (::mkdir(o.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + o.dir + ": " + std::strerror(errno));
  }
  const qor::bench::BoardTexts texts = qor::bench::make_board_texts(o.spec);
  for (int node = 1; node <= o.spec.nodes; ++node) {
    // One node's log goes by the stem alone ("1" on line 2).
    const std::string name = o.spec.nodes == 1 ? "CALLER" : "CALLER" + std::to_string(node);
    qor::bench::write_caller_log(o.dir + "/" + name, node, texts, o.spec);
  }
  write_whole(o.dir + "/USERS", users_file(o, texts));
  std::string scan;
  for (const std::string& s : texts.scan_strings) scan += s + "\n";
  write_whole(o.dir + "/scan.txt", scan);
  // Written last: a board with its qor.cfg is a complete board.
  write_whole(o.dir + "/qor.cfg", qor::bench::board_config_text("CALLER", o.spec, texts, "USERS",
                                                                o.report, o.per_credit));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    make_board(parse(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "make_bench_board: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
