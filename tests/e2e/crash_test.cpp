// Runs of a generated board killed at chosen file calls: the fault library
// numbers every file call a run makes in the board directory, one clean run
// maps where each of them stands (the first pass reading its logs, the
// commit of its counts, the backup copy, the commits of rows, the USERS
// writes, the pack), and a run is killed exactly at the call named. Every
// kill lands where it is meant to in every run of the suite; none depends
// on timing. After each kill:
//   - "msgact.ism" opens and passes its integrity check, USERS has its
//     length and every byte but the credit counts as the night began, no
//     credit count is lower, and the previous backup is kept unless the
//     new one is whole;
//   - a kill before the commit of the first pass's counts leaves the table
//     byte for byte as the run found it;
//   - the board settled as a sysop does (the logs moved aside when the
//     table records them as counted, the run repeated until one completes
//     with them aside) holds the same USERS, report and table as a board
//     that ran the night without a kill and then once more with the logs
//     aside: no credit lost, none paid twice.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/board_run.h"
#include "e2e/fault_run.h"
#include "support/test_support.h"

namespace qor::test {
namespace {

constexpr size_t kRecordSize = 400;
constexpr size_t kCreditOffset = 111;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// A board with thousands of credits to pay in its second night: two nodes,
// 2,000 users, two messages a credit.
const std::vector<std::string> kBoardOptions = {"--nodes=2",      "--log-bytes=1500000",
                                                "--skip=0",       "--users=2000",
                                                "--callers=1500", "--per-credit=2"};

// The clock the runs see: still, but for this much at every reading, so
// that the run's steps taken by the clock fall at the same calls in the run
// that maps the calls and in every killed run, however loaded the machine.
// At 50 ms a reading the second pass writes USERS in about a dozen steps,
// so kills land between steps too.
constexpr int64_t kClockStepNs = 50000000;

// Where a kill is placed: the number of the call in the clean run's trace,
// and what the run is doing there.
struct KillPoint {
  int64_t at = 0;
  std::string place;
  std::string action = "kill";
};

bool is_log(const std::string& path) { return path.rfind("CALLER", 0) == 0; }
bool is_table(const std::string& path) {
  return path == "msgact.ism" || path == "msgact.ism-journal" || path.empty();
}
bool is_write(const std::string& call) {
  return call == "write" || call == "pwrite" || call == "copy_file_range" || call == "fsync" ||
         call == "fdatasync";
}

// The calls of one clean run and the places in it.
struct RunMap {
  std::string base;               // the board as the run found it
  std::vector<TracedCall> calls;  // paths relative to the board, "" the board itself
  int64_t last_log_call = 0;      // 0: the run read no caller log
  int64_t mid_log_call = 0;
  // The first call of the second pass (its backup copy's). The logs are
  // read from several threads while the table opens, so which call comes
  // when before it is theirs to decide; from it on the run's calls are
  // the same in every run.
  int64_t second_pass_begin = 0;
  int64_t first_commit_begin = 0;  // the commit that holds the first pass's counts
  // A kill before this call leaves the table byte for byte as found.
  int64_t table_as_found_before = 0;
  int64_t first_commit_end = 0;
  int64_t backup_rename = 0;

  const TracedCall& call(int64_t at) const { return calls.at(static_cast<size_t>(at - 1)); }
  int64_t size() const { return static_cast<int64_t>(calls.size()); }

  // The numbers of the calls matching `want`, in order.
  template <typename Want>
  std::vector<int64_t> find(Want want, int64_t from = 1, int64_t to = INT64_MAX) const {
    std::vector<int64_t> found;
    for (int64_t at = std::max<int64_t>(from, 1); at <= std::min(to, size()); ++at)
      if (want(call(at))) found.push_back(at);
    return found;
  }
};

std::string relative_to(const std::string& path, const std::string& dir) {
  if (path.compare(0, dir.size(), dir) != 0) return path;
  std::string rest = path.substr(dir.size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  return rest;
}

class KillTest : public ::testing::Test {
 protected:
  virtual std::vector<std::string> board_options() const { return kBoardOptions; }

  void SetUp() override {
    ASSERT_FALSE(bench_board_tool().empty()) << "make_bench_board is not built";
    base_ = root_.path() + "/base";
    ASSERT_TRUE(make_second_night_board(base_, board_options()));
    {
      TempDir work;
      reference_ = clean_image(base_, work.path());
    }
    ASSERT_EQ(reference_.table_error, "");
    map_run(base_, map_);
  }

  // One clean run with every call traced, and the places found in it.
  void map_run(const std::string& base, RunMap& map) {
    TempDir work;
    const std::string board = work.path() + "/board";
    copy_board(base, board);
    map.base = base;
    FaultPlan plan;
    plan.file = board;
    plan.trace_file = work.path() + "/trace";
    plan.clock_step_ns = kClockStepNs;
    const FaultRun run = run_with_faults(board, plan);
    ASSERT_EQ(run.status, 0) << run.output;
    map.calls = read_trace(plan.trace_file);
    for (TracedCall& c : map.calls) c.path = relative_to(c.path, board);
    ASSERT_GT(map.size(), 100);

    const std::vector<int64_t> log_calls =
        map.find([](const TracedCall& c) { return is_log(c.path); });
    if (!log_calls.empty()) {
      map.last_log_call = log_calls.back();
      map.mid_log_call = log_calls[log_calls.size() / 2];
    }
    const std::vector<int64_t> copy_calls =
        map.find([](const TracedCall& c) { return c.path == "USERS.QOR.$$$"; });
    ASSERT_FALSE(copy_calls.empty());
    map.second_pass_begin = copy_calls.front();
    // The counts reach the table with the first commit after the logs are
    // read: its journal's open to the sync of the table file.
    const std::vector<int64_t> journal_opens = map.find(
        [](const TracedCall& c) { return c.call == "open" && c.path == "msgact.ism-journal"; },
        map.second_pass_begin);
    ASSERT_FALSE(journal_opens.empty());
    map.first_commit_begin = journal_opens.front();
    map.table_as_found_before = map.first_commit_begin;
    const std::vector<int64_t> table_syncs = map.find(
        [](const TracedCall& c) { return c.call == "fdatasync" && c.path == "msgact.ism"; },
        map.first_commit_begin);
    ASSERT_FALSE(table_syncs.empty());
    map.first_commit_end = table_syncs.front();
    const std::vector<int64_t> renames = map.find(
        [](const TracedCall& c) { return c.call == "rename" && c.path == "USERS.QOR.$$$"; });
    ASSERT_EQ(renames.size(), 1u) << "one rename of the backup copy";
    map.backup_rename = renames.front();
  }

  // The named places of the run.
  std::vector<KillPoint> first_pass_points() const {
    return {{map_.mid_log_call, "reading a caller log in the first pass"},
            {map_.last_log_call, "at the last read of a caller log"}};
  }

  // Of a commit's calls, the first and last of every run of like calls
  // (the journal's writes, its sync, the table's writes, ...) and a few
  // more spread between them.
  static std::vector<KillPoint> commit_points(const RunMap& map, const std::vector<int64_t>& calls,
                                              const std::string& place) {
    std::set<int64_t> chosen;
    auto kind = [&](size_t i) { return map.call(calls[i]).call + map.call(calls[i]).path; };
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i == 0 || i + 1 == calls.size() || kind(i) != kind(i - 1) || kind(i) != kind(i + 1))
        chosen.insert(calls[i]);
    }
    constexpr size_t kBetween = 6;
    for (size_t k = 1; k < kBetween && !calls.empty(); ++k)
      chosen.insert(calls[k * calls.size() / kBetween]);
    std::vector<KillPoint> points;
    for (int64_t at : chosen) points.push_back({at, place});
    return points;
  }

  std::vector<KillPoint> first_commit_points() const {
    return commit_points(map_,
                         map_.find(
                             [](const TracedCall& c) {
                               return is_table(c.path) && (is_write(c.call) || c.call == "open");
                             },
                             map_.first_commit_begin, map_.first_commit_end + 2),
                         "inside the commit of the first pass's counts");
  }

  // The copy's writes (by the kernel, one large block at a time, or through
  // a buffer), its sync and its rename.
  std::vector<KillPoint> backup_points() const {
    const std::vector<int64_t> writes = map_.find([](const TracedCall& c) {
      return is_write(c.call) && c.call.find("sync") == std::string::npos &&
             c.path == "USERS.QOR.$$$";
    });
    std::vector<KillPoint> points;
    if (writes.empty()) return points;
    for (int64_t at : std::set<int64_t>{writes.front(), writes[writes.size() / 2], writes.back()})
      points.push_back({at, "writing the backup copy"});
    for (int64_t at : map_.find(
             [](const TracedCall& c) { return c.call == "fsync" && c.path == "USERS.QOR.$$$"; }))
      points.push_back({at, "syncing the backup copy"});
    points.push_back({map_.backup_rename, "renaming the backup copy into place"});
    return points;
  }

  // Each first USERS write after a commit of the table: the rows (and what
  // pays their credits) are durable, the records not yet written.
  std::vector<KillPoint> row_commit_points() const {
    std::vector<KillPoint> points;
    std::string last_written;
    for (int64_t at = 1; at <= map_.size(); ++at) {
      const TracedCall& c = map_.call(at);
      if (!is_write(c.call)) continue;
      if (c.path == "USERS" && c.call == "pwrite" && is_table(last_written))
        points.push_back({at, "after a commit of rows, before their USERS records"});
      if ((c.call == "fsync" || c.call == "fdatasync") && c.path == "USERS")
        points.push_back({at, "syncing USERS"});
      last_written = c.path;
    }
    return points;
  }

  // The last commit of the run: the pack's.
  std::vector<KillPoint> pack_points() const {
    const std::vector<int64_t> journal_opens = map_.find(
        [](const TracedCall& c) { return c.call == "open" && c.path == "msgact.ism-journal"; });
    if (journal_opens.empty()) return {};
    return commit_points(
        map_,
        map_.find([](const TracedCall& c) { return is_table(c.path) && is_write(c.call); },
                  journal_opens.back()),
        "inside the pack's commit");
  }

  // Points spread evenly over the second and third passes (the backup
  // copy's block loop left to its own points), with SIGTERM and SIGHUP at
  // every fifth.
  std::vector<KillPoint> spread_points(size_t count) const {
    const std::vector<int64_t> calls =
        map_.find([&](const TracedCall& c) { return c.path != "USERS.QOR.$$$" && !is_log(c.path); },
                  map_.second_pass_begin);
    std::vector<int64_t> in_passes;
    for (int64_t at : calls) {
      const bool copying =
          at < map_.backup_rename && map_.call(at).path == "USERS" && map_.call(at).call == "read";
      if (!copying) in_passes.push_back(at);
    }
    std::vector<KillPoint> points;
    for (size_t i = 0; i < count && !in_passes.empty(); ++i) {
      const int64_t at = in_passes[i * in_passes.size() / count];
      if (!points.empty() && points.back().at == at) continue;
      KillPoint p{at, "in the second or third pass"};
      if (i % 10 == 3) p.action = "term";
      if (i % 10 == 8) p.action = "hup";
      points.push_back(p);
    }
    return points;
  }

  // The USERS writes of the second pass's first step, and the first write
  // of the table after them (the step's sync of USERS done, its intents
  // not yet cleared), last.
  std::vector<int64_t> first_step_writes() const {
    const std::vector<int64_t> users_writes =
        map_.find([](const TracedCall& c) { return c.call == "pwrite" && c.path == "USERS"; });
    if (users_writes.empty()) return {};
    const std::vector<int64_t> table_writes =
        map_.find([](const TracedCall& c) { return is_table(c.path) && is_write(c.call); },
                  users_writes.front());
    const int64_t step_end = table_writes.empty() ? map_.size() : table_writes.front();
    std::vector<int64_t> step;
    for (int64_t at : users_writes)
      if (at < step_end) step.push_back(at);
    step.push_back(step_end);
    return step;
  }

  // The checks of what a kill left, before anything else touches it.
  void check_left(const std::string& board, const RunMap& map, const KillPoint& p) {
    std::string error;
    read_activity(board + "/msgact.ism", error);
    ASSERT_EQ(error, "");
    const std::string users = read_file(board + "/USERS");
    const std::string before = read_file(map.base + "/USERS");
    ASSERT_EQ(users.size(), before.size());
    for (size_t i = 0; i < users.size(); ++i) {
      const size_t in_record = i % kRecordSize;
      if (in_record == kCreditOffset || in_record == kCreditOffset + 1) continue;
      ASSERT_EQ(users[i], before[i]) << "USERS byte " << i << " changed";
    }
    for (size_t n = 2; n * kRecordSize <= users.size(); ++n)
      ASSERT_GE(credit_count_of(users, n), credit_count_of(before, n)) << "record " << n;
    // The backup is the previous one until the new copy is whole and renamed.
    // (The copy is put in place after the walk over the records; a run
    // stopped by a caught signal before then puts it in place as it ends.)
    const std::string backup = read_file(board + "/USERS.QOR");
    if (p.at <= map.backup_rename && p.action != "kill") {
      EXPECT_TRUE(backup == read_file(map.base + "/USERS.QOR") || backup == before)
          << "the backup is neither the previous one nor the whole USERS file";
    } else if (p.at <= map.backup_rename) {
      EXPECT_EQ(backup, read_file(map.base + "/USERS.QOR")) << "the previous backup was changed";
    } else {
      EXPECT_EQ(backup, before) << "the backup is not the whole USERS file";
    }
    // Killed before its counts are committed, a run has changed nothing in
    // the table. (A journal the kill left was rolled back by the read
    // above. A caught signal lets the run go on to its next safe point.)
    if (p.action == "kill" && p.at < map.table_as_found_before) {
      EXPECT_EQ(read_file(board + "/msgact.ism"), read_file(map.base + "/msgact.ism"))
          << "the table was changed before the run could pay";
    }
  }

  // One kill (or signal) at `p`, the checks, the settling, the comparison.
  // Returns false when a fatal failure ended it.
  bool kill_at(const KillPoint& p, const std::string& after_kill = std::string()) {
    return kill_at(map_, p, after_kill);
  }

  // The same, in a run of `map.base` mapped as `map`.
  bool kill_at(const RunMap& map, const KillPoint& p, const std::string& after_kill) {
    const std::string where = p.place + ", call " + std::to_string(p.at) + " (" +
                              map.call(p.at).call + " " + map.call(p.at).path + "), " + p.action;
    SCOPED_TRACE(where);
    TempDir work;
    const std::string board = work.path() + "/board";
    copy_board(map.base, board);
    FaultPlan plan;
    plan.file = board;
    plan.at = p.at;
    plan.action = p.action;
    plan.trace_file = work.path() + "/trace";
    plan.clock_step_ns = kClockStepNs;
    const FaultRun run = run_with_faults(board, plan);
    std::vector<TracedCall> seen = read_trace(plan.trace_file);
    EXPECT_GE(static_cast<int64_t>(seen.size()), p.at) << "the run ended before the point";
    if (static_cast<int64_t>(seen.size()) < p.at) return false;
    // (Before the second pass the logs are read from several threads while
    // the table opens: which call comes when there is theirs to decide.)
    const TracedCall& hit = seen[static_cast<size_t>(p.at - 1)];
    if (p.at >= map.second_pass_begin) {
      EXPECT_EQ(hit.call + " " + relative_to(hit.path, board),
                map.call(p.at).call + " " + map.call(p.at).path)
          << "the run's calls are not those of the clean run";
    }
    if (p.action == "kill") {
      EXPECT_EQ(run.signal, SIGKILL) << run.output;
      ++kills_;
    } else {
      // A caught signal ends the run at its next safe point with "Disk not
      // ready", or lets a run past its last one complete.
      EXPECT_EQ(run.signal, 0) << "the run was ended by the signal itself";
      EXPECT_TRUE(run.status == 0 ||
                  (run.status == 255 && failure_message(run.output) == "Disk not ready"))
          << run.output;
      ++signals_;
    }
    check_left(board, map, p);
    if (::testing::Test::HasFatalFailure()) return false;
    if (!after_kill.empty()) write_file(board + "/USERS", read_file(board + "/" + after_kill));
    const int runs = settle_board(board, work.path() + "/moved");
    EXPECT_GT(runs, 0) << "the board did not settle";
    if (runs <= 0) return false;
    const std::string diff = difference(image_of(board), reference_);
    EXPECT_EQ(diff, "") << "after " << runs << " runs to settle";
    return diff.empty();
  }

  void kill_at_all(const std::vector<KillPoint>& points) {
    ASSERT_FALSE(points.empty());
    int failed = 0;
    for (const KillPoint& p : points) {
      if (!kill_at(p)) ++failed;
      if (HasFatalFailure() || failed >= 10) break;
    }
    std::printf("[ crash    ] %zu points, %d kills, %d signals, %d not equal to the clean run\n",
                points.size(), kills_, signals_, failed);
  }

  TempDir root_;
  std::string base_;
  BoardImage reference_;
  RunMap map_;
  int kills_ = 0;
  int signals_ = 0;
};

TEST_F(KillTest, KillsInTheFirstPassLeaveTheTableAsFound) { kill_at_all(first_pass_points()); }

TEST_F(KillTest, KillsInsideTheCommitOfTheFirstPassCounts) { kill_at_all(first_commit_points()); }

TEST_F(KillTest, KillsInsideTheBackupCopyKeepThePreviousBackup) { kill_at_all(backup_points()); }

TEST_F(KillTest, KillsBetweenARowCommitAndItsUsersWrite) { kill_at_all(row_commit_points()); }

TEST_F(KillTest, KillsInsideThePack) { kill_at_all(pack_points()); }

// USERS replaced by its backup between the kill and the next run, the kill
// inside the first batch of USERS writes (the records written so far are
// undone, none of their intents yet cleared): every credit is paid once.
TEST_F(KillTest, UsersRestoredFromItsBackupAfterAKillIsPaidOnce) {
  const std::vector<int64_t> step = first_step_writes();
  ASSERT_GE(step.size(), 2u);
  const std::string place = "in the first step of USERS writes, USERS then restored";
  for (int64_t at : {step[step.size() / 2 - 1], step[step.size() - 2], step.back()}) {
    kill_at({at, place}, "USERS.QOR");
    if (HasFatalFailure()) return;
  }
}

// A run killed in the first step of its USERS writes leaves intents; the
// next run (the logs moved aside) is killed in turn while it carries them
// out at the table's opening, and at its commit that clears them: the
// board, once settled, is still what a clean night makes.
TEST_F(KillTest, KillsWhileCarryingOutAKilledRunsIntents) {
  const std::vector<int64_t> step = first_step_writes();
  ASSERT_GE(step.size(), 2u);
  TempDir stage;
  RunMap next;
  next.base = stage.path() + "/board";
  copy_board(base_, next.base);
  FaultPlan plan;
  plan.file = next.base;
  plan.at = step[step.size() / 2];
  plan.action = "kill";
  plan.clock_step_ns = kClockStepNs;
  ASSERT_EQ(run_with_faults(next.base, plan).signal, SIGKILL);
  ASSERT_GT(count_intents(next.base + "/msgact.ism"), 0) << "the kill left no intent";
  const std::string moved = stage.path() + "/moved";
  std::filesystem::create_directories(moved);
  for (const std::string& log : counted_logs(next.base))
    std::filesystem::rename(next.base + "/" + log, moved + "/" + log);
  map_run(next.base, next);
  if (HasFatalFailure()) return;
  // Carrying out intents changes the table before any count does.
  next.table_as_found_before = 0;
  // The carrying out: every call before the backup copy begins.
  const std::vector<int64_t> copy_opens =
      next.find([](const TracedCall& c) { return c.call == "open" && c.path == "USERS.QOR.$$$"; });
  ASSERT_FALSE(copy_opens.empty());
  const std::vector<int64_t> writes = next.find(
      [](const TracedCall& c) {
        return is_write(c.call) && (c.path == "USERS" || is_table(c.path));
      },
      1, copy_opens.front() - 1);
  const std::vector<KillPoint> points =
      commit_points(next, writes, "carrying out the intents of a killed run");
  ASSERT_FALSE(points.empty());
  for (const KillPoint& p : points) {
    kill_at(next, p, std::string());
    if (HasFatalFailure()) return;
  }
  std::printf("[ crash    ] %zu points while carrying out intents\n", points.size());
}

// The same board where no record earns a credit: nothing is paid, so the
// run's counts, rows and record of its logs reach the table with one
// commit, the pack's. A kill anywhere before that commit ends leaves the
// table as found, and the board settles as a clean night does.
class NoCreditKillTest : public KillTest {
 protected:
  std::vector<std::string> board_options() const override {
    std::vector<std::string> options = kBoardOptions;
    for (std::string& o : options)
      if (o.rfind("--per-credit=", 0) == 0) o = "--per-credit=32000";
    return options;
  }
};

TEST_F(NoCreditKillTest, TheTableIsCommittedOnceAfterTheLogs) {
  const std::vector<int64_t> journal_opens = map_.find(
      [](const TracedCall& c) { return c.call == "open" && c.path == "msgact.ism-journal"; },
      map_.second_pass_begin);
  EXPECT_EQ(journal_opens.size(), 1u);
  EXPECT_TRUE(map_.find([](const TracedCall& c) { return c.path == "USERS" && c.call == "pwrite"; })
                  .empty())
      << "a record was written with no credit to pay";
}

TEST_F(NoCreditKillTest, KillsBeforeAndInsideTheOneCommitLoseNothing) {
  std::vector<KillPoint> points = first_commit_points();
  for (const KillPoint& p : spread_points(24))
    if (p.at < map_.first_commit_begin) points.push_back(p);
  kill_at_all(points);
}

// At least 200 points over the second and third passes, in four shards
// that run side by side; the sanitizer build runs every second point.
class KillSweepTest : public KillTest, public ::testing::WithParamInterface<int> {};

TEST_P(KillSweepTest, KillsAnywhereInTheSecondAndThirdPassesLoseNoCredit) {
  constexpr int kShards = 4;
  const std::vector<KillPoint> all = spread_points(216);
  ASSERT_GE(all.size(), 200u);
  std::vector<KillPoint> mine;
  for (size_t i = 0; i < all.size(); ++i) {
    if (static_cast<int>(i % kShards) != GetParam()) continue;
    if (kSanitizerBuild && (i / kShards) % 2 != 0) continue;
    mine.push_back(all[i]);
  }
  kill_at_all(mine);
}

INSTANTIATE_TEST_SUITE_P(Shards, KillSweepTest, ::testing::Range(0, 4));

}  // namespace
}  // namespace qor::test
