// A run killed at any moment: a child process streams writes into the SQLite
// store and is killed with SIGKILL at random moments. After each kill the
// file must open without error, every row must hold TOTLMSGS = CRMSGS +
// UNCRMSGS, and the table must be the state after some operation of the
// killed child, which a replay of the same writes on the in-memory store
// finds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "activity/activity_table.h"
#include "activity/sqlite_store.h"
#include "support/memory_store.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::path_exists;
using test::TempDir;

void open_activity(TableStore& store, const std::string& path) {
  store.open_table(path, kActivityTableName, activity_layout());
  store.create_index(kActivityIndexName, true, "name");
  store.set_index(kActivityIndexName);
}

// The writes of the passes, drawn from a seed: counted events (with runs of
// updates of one current row), settlements, deletions, pack walks and
// reopenings. Every image written keeps TOTLMSGS = CRMSGS + UNCRMSGS.
// `after_write` is called after every call that changes the table.
class Workload {
 public:
  Workload(TableStore& store, std::string path, uint32_t seed, std::function<void()> after_write)
      : store_(store), path_(std::move(path)), rng_(seed), after_write_(std::move(after_write)) {}

  void step() {
    uint32_t r = rng_() % 100;
    if (r < 55) {
      count_events();
    } else if (r < 80) {
      settle();
    } else if (r < 92) {
      remove();
    } else if (r < 98) {
      pack_walk();
    } else {
      store_.close_table();
      open_activity(store_, path_);
    }
  }

 private:
  std::string pick_name() {
    static const char* const kFirst[] = {"ann", "Bob", "CY", "dee", "Ed", "\x81va"};
    std::string name = kFirst[rng_() % 6];
    return name + " " + std::to_string(rng_() % 12);
  }
  bool find(const std::string& name) {
    store_.seek_equal(name_key(name));
    return !store_.at_end();
  }
  ActivityRecord current() {
    ActivityImage image;
    store_.retrieve_record(image.data());
    return decode_activity(image);
  }
  void write(const ActivityRecord& r) {
    store_.update_record(encode_activity(r).data());
    after_write_();
  }
  void count_events() {
    std::string name = pick_name();
    if (!find(name)) {
      store_.insert_record(new_activity_image(name).data());
      after_write_();
      find(name);
    }
    ActivityRecord r = current();
    for (uint32_t n = 1 + rng_() % 40; n > 0; --n) {
      ++r.totlmsgs;
      ++r.uncrmsgs;
      write(r);
    }
  }
  void settle() {
    if (!find(pick_name())) return;
    ActivityRecord r = current();
    while (r.uncrmsgs >= 5) {
      r.uncrmsgs -= 5;
      r.crmsgs += 5;
    }
    r.flag = ' ';
    write(r);
  }
  void remove() {
    if (!find(pick_name())) return;
    store_.delete_record();
    after_write_();
  }
  void pack_walk() {
    store_.move_first();
    store_.move_previous();
    for (store_.move_next(); !store_.at_end(); store_.move_next()) {
      ActivityRecord r = current();
      if (rng_() % 4 == 0) {
        store_.delete_record();
        after_write_();
        store_.move_previous();
      } else {
        r.flag = '*';
        write(r);
      }
    }
  }

  TableStore& store_;
  std::string path_;
  std::mt19937 rng_;
  std::function<void()> after_write_;
};

// The table as the next run finds it, in index order; checks the invariant.
std::vector<std::string> reopen_and_check(const std::string& path) {
  auto store = make_sqlite_store();
  open_activity(*store, path);
  std::vector<std::string> rows;
  ActivityImage image;
  store->move_first();
  store->move_previous();
  for (store->move_next(); !store->at_end(); store->move_next()) {
    store->retrieve_record(image.data());
    ActivityRecord r = decode_activity(image);
    EXPECT_EQ(r.totlmsgs, r.crmsgs + r.uncrmsgs) << r.name;
    rows.emplace_back(image.begin(), image.end());
  }
  store->close_table();
  return rows;
}

// Replays the child's writes from `before` and tells whether `after` is the
// state after one of them (or `before` itself).
bool is_state_of_replay(const std::vector<std::string>& before,
                        const std::vector<std::string>& after, uint32_t seed) {
  test::MemoryStore memory;
  open_activity(memory, "memory");
  for (const std::string& row : before)
    memory.insert_record(reinterpret_cast<const uint8_t*>(row.data()));
  if (memory.rows() == after) return true;
  bool matched = false;
  Workload replay(memory, "memory", seed, [&] { matched = matched || memory.rows() == after; });
  for (int steps = 0; steps < 200000 && !matched; ++steps) replay.step();
  return matched;
}

TEST(StoreCrashTest, KilledWriterLeavesAnEarlierConsistentState) {
  TempDir dir;
  const std::string path = dir.file(kActivityFile);
  std::mt19937 rng(20240601);
  std::vector<std::string> state;
  const int kIntervalsMs[] = {0, 1, 5, 500};
  int kills_with_rows = 0;
  for (int round = 0; round < 40; ++round) {
    const uint32_t seed = rng();
    const int interval = kIntervalsMs[round % 4];
    const int delay_us = 1000 + static_cast<int>(rng() % 25000);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        auto store = make_sqlite_store(SqliteStoreOptions{std::chrono::milliseconds(interval)});
        open_activity(*store, path);
        Workload work(*store, path, seed, [] {});
        for (;;) work.step();
      } catch (...) {
      }
      ::_exit(3);
    }
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;

    std::vector<std::string> after = reopen_and_check(path);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(path_exists(path + suffix)) << suffix << " in round " << round;
    }
    EXPECT_TRUE(is_state_of_replay(state, after, seed)) << "round " << round;
    if (!after.empty()) ++kills_with_rows;
    state = std::move(after);
    if (HasFailure()) break;
  }
  // The kills must have come while the writer was writing, not only while
  // it opened the file.
  EXPECT_GT(kills_with_rows, 20);
}

// What commit_changes has returned from survives a kill at once after it,
// however long the commit interval; the cursor stays on its row.
TEST(StoreCrashTest, CommittedChangesSurviveAKill) {
  TempDir dir;
  const std::string path = dir.file(kActivityFile);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {
      auto store = make_sqlite_store(SqliteStoreOptions{std::chrono::hours(1)});
      open_activity(*store, path);
      store->insert_record(new_activity_image("ann").data());
      store->seek_equal(name_key("ann"));
      ActivityRecord r = decode_activity(new_activity_image("ann"));
      r.totlmsgs = r.uncrmsgs = 9;
      store->update_record(encode_activity(r).data());
      store->commit_changes();
      ActivityImage image;
      store->retrieve_record(image.data());
      r.totlmsgs = r.uncrmsgs = decode_activity(image).totlmsgs + 1;
      store->update_record(encode_activity(r).data());
      store->insert_record(new_activity_image("bob").data());
      if (::write(ready[1], "x", 1) != 1) ::_exit(4);
      ::pause();
    } catch (...) {
    }
    ::_exit(3);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::vector<std::string> rows = reopen_and_check(path);
  ASSERT_EQ(rows.size(), 1u);
  ActivityImage image;
  std::copy(rows[0].begin(), rows[0].end(), image.begin());
  EXPECT_EQ(decode_activity(image).totlmsgs, 9);
}

}  // namespace
}  // namespace qor
