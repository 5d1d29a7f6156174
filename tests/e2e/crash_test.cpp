// Whole runs of a generated board killed with SIGKILL at many moments of
// all three passes, each followed by a normal run. After every kill and
// every normal run:
//   - "msgact.ism" opens, passes its integrity check, and every row keeps
//     TOTLMSGS = CRMSGS + UNCRMSGS within -32768..32767;
//   - the USERS file has its length, and every byte but the credit counts is
//     as the board was made;
//   - no user's credit count has gone down;
//   - no credit has been granted twice and none lost: for every active
//     user, credits times messages per credit, less the row's CRMSGS, never
//     grows (a kill may leave credits the table has moved still to be
//     written), and after the normal run that follows it is back where it
//     was after the last completed run (the next run pays what the killed
//     one left);
//   - a run killed before its first pass completed left the table exactly
//     as the run found it (or, killed in the moment after that pass's one
//     commit and before the backup, exactly as that pass completes it);
//   - a run killed during the backup copy left the previous backup as it
//     was, and its temporary file is gone after the next run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "e2e/board_run.h"
#include "e2e/e2e_support.h"
#include "fileutil/copy_file.h"
#include "support/test_support.h"

namespace qor::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPerCredit = 10;
constexpr size_t kRecordSize = 400;
constexpr size_t kCreditOffset = 111;

enum Phase { kStartOrFirst, kSecond, kThird, kCompleted, kPhases };
const char* const kPhaseNames[] = {"start-up or first pass", "second pass", "third pass",
                                   "completed before the kill"};

// A table by folded name, for comparing whole tables.
std::map<std::string, ActivityRow> by_name(const std::vector<ActivityRow>& rows) {
  std::map<std::string, ActivityRow> out;
  for (const ActivityRow& row : rows) out[text_key(row.name)] = row;
  return out;
}

bool same_table(const std::vector<ActivityRow>& a, const std::vector<ActivityRow>& b) {
  const auto x = by_name(a);
  const auto y = by_name(b);
  if (x.size() != y.size()) return false;
  for (const auto& [name, row] : x) {
    auto it = y.find(name);
    if (it == y.end()) return false;
    const ActivityRow& other = it->second;
    if (row.name != other.name || row.totlmsgs != other.totlmsgs || row.crmsgs != other.crmsgs ||
        row.uncrmsgs != other.uncrmsgs || row.flag != other.flag)
      return false;
  }
  return true;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bench_board_tool().empty()) GTEST_SKIP() << "make_bench_board is not built";
    make({"--nodes=3", "--log-bytes=120000", "--users=400", "--callers=150",
          "--per-credit=10"});
  }

  void make(const std::vector<std::string>& options) {
    ASSERT_TRUE(make_board(dir_.path(), options));
    original_users_ = read_file(dir_.file("USERS"));
    for (size_t n = 2; n * kRecordSize <= original_users_.size(); ++n) {
      if (original_users_[(n - 1) * kRecordSize + 107] != 0) {
        active_.push_back(n);
        name_of_[n] = text_key(original_users_.substr((n - 1) * kRecordSize, 25));
      }
    }
    last_credits_.assign(original_users_.size() / kRecordSize + 1, INT16_MIN);
  }

  // Every check of the files a run (killed or not) has left.
  void check_files(const std::string& when, bool completed = true) {
    SCOPED_TRACE(when);
    std::string error;
    const std::vector<ActivityRow> rows = read_activity(dir_.file("msgact.ism"), error);
    ASSERT_EQ(error, "");
    std::map<std::string, int64_t> crmsgs;
    for (const ActivityRow& row : rows) {
      ASSERT_EQ(row.totlmsgs, row.crmsgs + row.uncrmsgs) << row.name;
      for (int64_t v : {row.totlmsgs, row.crmsgs, row.uncrmsgs}) {
        ASSERT_TRUE(v >= -32768 && v <= 32767) << row.name << " " << v;
      }
      ASSERT_TRUE(crmsgs.emplace(text_key(row.name), row.crmsgs).second) << row.name;
    }

    const std::string users = read_file(dir_.file("USERS"));
    ASSERT_EQ(users.size(), original_users_.size());
    for (size_t i = 0; i < users.size(); ++i) {
      const size_t in_record = i % kRecordSize;
      if (in_record == kCreditOffset || in_record == kCreditOffset + 1) continue;
      ASSERT_EQ(users[i], original_users_[i]) << "USERS byte " << i << " changed";
    }
    for (size_t n = 2; n * kRecordSize <= users.size(); ++n) {
      const int16_t credits = credit_count_of(users, n);
      ASSERT_GE(credits, last_credits_[n]) << "credits of record " << n << " went down";
      last_credits_[n] = credits;
    }
    for (size_t n : active_) {
      const auto row = crmsgs.find(name_of_[n]);
      const int64_t credited = row == crmsgs.end() ? 0 : row->second;
      const int64_t balance = int64_t{credit_count_of(users, n)} * kPerCredit - credited;
      auto last = balance_.find(n);
      if (last != balance_.end()) {
        ASSERT_LE(balance, last->second)
            << "record " << n << " (" << name_of_[n] << ") was credited twice";
        if (completed) {
          ASSERT_EQ(balance, last->second)
              << "record " << n << " (" << name_of_[n] << ") lost credits";
        }
      }
      if (completed) balance_[n] = balance;
    }
  }

  // The table as the first pass of a run over `table` leaves it: the same
  // board run where no USERS file can be found, so that the run ends at the
  // start of the second pass, after the first pass has committed.
  std::vector<ActivityRow> after_first_pass(const std::string& table) {
    TempDir ref;
    for (const auto& [name, bytes] : snapshot(dir_.path())) {
      if (name == "USERS" || name == "USERS.QOR" || name == "QORRPT.TXT") continue;
      write_file(ref.file(name), name == "msgact.ism" ? table : bytes);
    }
    BoardRun run = run_board(ref.path());
    EXPECT_EQ(run.status, 255) << run.output;
    std::string error;
    std::vector<ActivityRow> rows = read_activity(ref.file("msgact.ism"), error);
    EXPECT_EQ(error, "");
    return rows;
  }

  // A run killed before the backup began found the table `before` (the
  // file `before_bytes`): it holds that table still, or, killed between the
  // first pass's commit and the backup, the table that pass makes of it.
  void check_first_pass(const std::vector<ActivityRow>& before, const std::string& before_bytes) {
    std::string error;
    const std::vector<ActivityRow> now = read_activity(dir_.file("msgact.ism"), error);
    ASSERT_EQ(error, "");
    if (same_table(now, before)) return;
    ASSERT_TRUE(same_table(now, after_first_pass(before_bytes)))
        << "a killed first pass left part of its counts";
  }

  // Where a killed run had got to, from what it left: the backup is made at
  // the start of the second pass, the report holds the last active record's
  // line at its end.
  Phase phase_reached(int status) {
    if (status == 0) return kCompleted;
    if (!path_exists(dir_.file("USERS.QOR"))) return kStartOrFirst;
    const std::string report =
        path_exists(dir_.file("QORRPT.TXT")) ? read_file(dir_.file("QORRPT.TXT")) : "";
    const std::string last_line = "\r\n " + std::to_string(active_.back()) + " ";
    return report.find(last_line) != std::string::npos ? kThird : kSecond;
  }

  TempDir dir_;
  std::string original_users_;
  std::vector<size_t> active_;
  std::map<size_t, std::string> name_of_;
  std::vector<int16_t> last_credits_;
  std::map<size_t, int64_t> balance_;
};

TEST_F(CrashTest, KilledRunsLoseNothingStoredAndNeverCreditTwice) {
  // A first whole run makes the table; its length of time sets the window.
  BoardRun first = run_board(dir_.path());
  ASSERT_EQ(first.status, 0) << first.output;
  check_files("after the first whole run");
  std::vector<Clock::duration> durations;
  for (int i = 0; i < 3; ++i) {
    BoardRun run = run_board(dir_.path());
    ASSERT_EQ(run.status, 0) << run.output;
    durations.push_back(run.duration);
  }
  std::sort(durations.begin(), durations.end());
  const auto full_run = durations[1];
  check_files("after the timing runs");

  std::mt19937 rng(20241223);
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(full_run);
  // Each pass's share of the window, learned from where kills land; until
  // a pass has been hit the whole window is drawn from.
  std::vector<std::vector<int64_t>> landed(kPhases);
  int kills = 0;
  int per_phase[kPhases] = {0, 0, 0, 0};
  // A cap, not a target: a sanitizer build on a loaded machine runs the
  // board several times slower, and still has to reach its kills.
  const auto deadline = Clock::now() + std::chrono::seconds(180);
  while ((kills < 120 || std::min({per_phase[0], per_phase[1], per_phase[2]}) < 20) &&
         kills < 400 && Clock::now() < deadline) {
    int64_t lo = 0;
    int64_t hi = window.count() * 11 / 10;
    const int short_phase = static_cast<int>(
        std::min_element(per_phase, per_phase + 3) - per_phase);
    if (kills >= 30 && !landed[static_cast<size_t>(short_phase)].empty()) {
      const auto& seen = landed[static_cast<size_t>(short_phase)];
      lo = *std::min_element(seen.begin(), seen.end()) * 9 / 10;
      hi = *std::max_element(seen.begin(), seen.end()) * 11 / 10 + 200;
    }
    const int64_t delay = std::uniform_int_distribution<int64_t>(lo, hi)(rng);

    ::unlink(dir_.file("USERS.QOR").c_str());
    ::unlink(dir_.file("QORRPT.TXT").c_str());
    std::string error;
    const std::vector<ActivityRow> table_before = read_activity(dir_.file("msgact.ism"), error);
    ASSERT_EQ(error, "");
    const std::string table_bytes = read_file(dir_.file("msgact.ism"));
    const pid_t pid = start_board(dir_.path());
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(pid, SIGKILL);
    const int status = wait_board(pid);
    const Phase phase = phase_reached(status);
    ++per_phase[phase];
    landed[phase].push_back(delay);
    if (phase != kCompleted) ++kills;
    check_files("after a run killed at " + std::to_string(delay) + " us (" +
                    kPhaseNames[phase] + ")",
                phase == kCompleted);
    if (HasFatalFailure()) return;
    if (phase == kStartOrFirst) {
      // Killed before the backup was whole: none was there before, none is
      // there now but perhaps the copy's temporary file.
      check_first_pass(table_before, table_bytes);
      if (HasFatalFailure()) return;
    }

    BoardRun normal = run_board(dir_.path());
    ASSERT_EQ(normal.status, 0) << normal.output;
    check_files("after the normal run that followed");
    if (HasFatalFailure()) return;
    ASSERT_FALSE(path_exists(copy_temporary_name(dir_.file("USERS.QOR"))));
  }
  std::printf("[ crash    ] whole run %lld us; %d kills: %d in start-up or first pass, %d in "
              "the second pass, %d in the third pass; %d runs completed before the kill\n",
              static_cast<long long>(window.count()), kills, per_phase[0], per_phase[1],
              per_phase[2], per_phase[3]);
  EXPECT_GE(kills, 100);
}

// Runs of a board with a large USERS file (so that its backup copy takes a
// while) killed while the copy is being written: the previous backup stays
// as it was, and the next run removes what the killed copy left.
class BackupCrashTest : public CrashTest {
 protected:
  void SetUp() override {
    if (bench_board_tool().empty()) GTEST_SKIP() << "make_bench_board is not built";
    make({"--nodes=1", "--log-bytes=20000", "--users=30000", "--callers=100",
          "--per-credit=10"});
  }
};

TEST_F(BackupCrashTest, KillsDuringTheBackupCopyKeepThePreviousBackup) {
  const std::string backup = dir_.file("USERS.QOR");
  const std::string temporary = copy_temporary_name(backup);
  BoardRun first = run_board(dir_.path());
  ASSERT_EQ(first.status, 0) << first.output;
  check_files("after the first whole run");

  // When the copy's temporary file is there, as seen from outside.
  int64_t seen_from = -1;
  int64_t seen_to = -1;
  for (int attempt = 0; attempt < 5 && seen_from < 0; ++attempt) {
    const auto started = Clock::now();
    const pid_t pid = start_board(dir_.path());
    for (;;) {
      const int64_t at = std::chrono::duration_cast<std::chrono::microseconds>(
                             Clock::now() - started).count();
      if (path_exists(temporary)) {
        if (seen_from < 0) seen_from = at;
        seen_to = at;
      } else if (seen_from >= 0 || at > 60000000) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_EQ(wait_board(pid), 0);
    check_files("after a timing run");
  }
  if (seen_from < 0) GTEST_SKIP() << "the backup copy was too quick to be seen";

  std::mt19937 rng(20241224);
  int in_copy = 0;
  int runs = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (in_copy < 10 && runs < 80 && Clock::now() < deadline) {
    ++runs;
    const std::string previous = read_file(backup);
    const int64_t delay = std::uniform_int_distribution<int64_t>(
        seen_from, seen_to + (seen_to - seen_from) / 4 + 100)(rng);
    const pid_t pid = start_board(dir_.path());
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(pid, SIGKILL);
    wait_board(pid);
    check_files("after a run killed at " + std::to_string(delay) + " us", false);
    if (HasFatalFailure()) return;
    if (path_exists(temporary)) {
      ++in_copy;
      ASSERT_EQ(read_file(backup), previous) << "a killed copy changed the backup";
    }
    BoardRun normal = run_board(dir_.path());
    ASSERT_EQ(normal.status, 0) << normal.output;
    check_files("after the normal run that followed");
    if (HasFatalFailure()) return;
    ASSERT_FALSE(path_exists(temporary)) << "the next run left the killed copy's file";
  }
  std::printf("[ crash    ] backup copy seen from %lld to %lld us; %d of %d kills during it\n",
              static_cast<long long>(seen_from), static_cast<long long>(seen_to), in_copy, runs);
  // How many kills land inside the copy depends on the machine's load; the
  // test has shown something only if one did.
  if (in_copy == 0) GTEST_SKIP() << "no kill landed inside the backup copy on this machine";
}

}  // namespace
}  // namespace qor::test
