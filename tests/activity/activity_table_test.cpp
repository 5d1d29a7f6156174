// The activity table: its 38-byte record image and its opening sequence on
// the SQLite store in a board directory.
#include "activity/activity_table.h"

#include <gtest/gtest.h>

#include <string>

#include "activity/table_store.h"
#include "base/error.h"
#include "support/memory_store.h"
#include "support/test_support.h"

namespace qor {
namespace {

using test::TempDir;
using test::TestConsole;

// Checks both directions: the bytes that encoding puts at each offset, then the same values
// decoded again. The name takes 25 bytes, the three counts 4 each and the flag 1, which makes 38.
TEST(ActivityImageTest, LayoutAndLittleEndianCounts) {
  ActivityRecord r{"John Doe", 67, -2, 0x12345678, '*'};
  ActivityImage image = encode_activity(r);
  EXPECT_EQ(std::string(image.begin(), image.begin() + 25), "John Doe" + std::string(17, ' '));
  // Low byte first: 67 is 43 hex followed by zeros, and -2 is FE FF FF FF in two's complement. The
  // four different bytes of 0x12345678 would show any change of byte order.
  const uint8_t totl[] = {67, 0, 0, 0}, cr[] = {0xFE, 0xFF, 0xFF, 0xFF},
                uncr[] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_TRUE(std::equal(totl, totl + 4, image.begin() + kTotlmsgsOffset));
  EXPECT_TRUE(std::equal(cr, cr + 4, image.begin() + kCrmsgsOffset));
  EXPECT_TRUE(std::equal(uncr, uncr + 4, image.begin() + kUncrmsgsOffset));
  EXPECT_EQ(image[kFlagOffset], '*');
  ActivityRecord back = decode_activity(image);
  // Decoding keeps the padding, so the name is compared with the 25-byte key and not with the bare
  // "John Doe".
  EXPECT_EQ(back.name, name_key("John Doe"));
  EXPECT_EQ(back.totlmsgs, 67);
  EXPECT_EQ(back.crmsgs, -2);
  EXPECT_EQ(back.uncrmsgs, 0x12345678);
  EXPECT_EQ(back.flag, '*');
}

TEST(ActivityImageTest, NameKeyCutsAndPads) {
  EXPECT_EQ(name_key(std::string(30, 'N')), std::string(25, 'N'));
  EXPECT_EQ(name_key(""), std::string(25, ' '));
  // Leading and inner blanks belong to the name: these 5 characters get 20 blanks after them and
  // nothing is trimmed.
  EXPECT_EQ(name_key(" a  b"), " a  b" + std::string(20, ' '));
  ActivityImage image = new_activity_image("Ann");
  ActivityRecord r = decode_activity(image);
  // The OR of the three counts is 0 only when each of them is 0.
  EXPECT_EQ(r.totlmsgs | r.crmsgs | r.uncrmsgs, 0);
  EXPECT_EQ(r.flag, ' ');
}

class OpenActivityTableTest : public testing::Test {
 protected:
  TempDir dir_{true};
  TestConsole tc_;
};

TEST_F(OpenActivityTableTest, FirstRunCreatesTheFileAndSecondRunReusesIt) {
  // Each run takes a new store, so what the second one finds can only have come from the file.
  for (int run = 1; run <= 2; ++run) {
    auto store = make_sqlite_store();
    open_activity_table(tc_.console, *store);
    EXPECT_EQ(tc_.row(13), "Creating/Selecting Index...") << "run " << run;
    EXPECT_EQ(tc_.row(14), "") << "run " << run;
    EXPECT_TRUE(test::path_exists(kActivityFile));
    // The index is current: seeks work at once.
    store->seek_equal(name_key("ANN"));
    // The first run finds no row and inserts "Ann"; the second finds that row under the key "ANN",
    // so the lookup ignores letter case.
    EXPECT_EQ(store->at_end(), run == 1);
    if (run == 1) store->insert_record(new_activity_image("Ann").data());
    store->close_table();
  }
}

TEST_F(OpenActivityTableTest, IndexFailuresAreIgnored) {
  // Both index calls throw here, so the test gets past the open only if neither error leaves
  // open_activity_table.
  struct NoIndexStore : test::MemoryStore {
    void create_index(const std::string&, bool, const std::string&) override {
      throw QorError(ErrorCode::kInvalidName);
    }
    void set_index(const std::string&) override { throw QorError(ErrorCode::kIndexNotFound); }
  } store;
  open_activity_table(tc_.console, store);
  EXPECT_EQ(tc_.row(13), "Creating/Selecting Index...");
}

TEST_F(OpenActivityTableTest, OpenFailureEndsTheSequence) {
  test::write_file(kActivityFile, "a text file, not a table");
  auto store = make_sqlite_store();
  try {
    open_activity_table(tc_.console, *store);
    FAIL() << "no failure";
  } catch (const QorError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kDatabaseNeedsRepair);
    EXPECT_STREQ(e.what(), "Database needs repair");
  }
  // The row still shows the opening text, not the index text: the failure stopped the sequence
  // before the index step.
  EXPECT_EQ(tc_.row(13), "Opening MSGACT.ISM....");
  EXPECT_EQ(test::read_file(kActivityFile), "a text file, not a table");
}

}  // namespace
}  // namespace qor
