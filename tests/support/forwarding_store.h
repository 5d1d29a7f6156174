// A TableStore that hands every call to another store, for tests that watch
// or break one operation of a real store: derive, override that operation
// and call the base's. insert_records and may_hold_rows keep the
// interface's own forms, so that an override of insert_record sees every
// row inserted and every caller of the first pass is sought.
#ifndef QOR_TESTS_SUPPORT_FORWARDING_STORE_H_
#define QOR_TESTS_SUPPORT_FORWARDING_STORE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "activity/table_store.h"

namespace qor::test {

class ForwardingStore : public TableStore {
 public:
  explicit ForwardingStore(std::unique_ptr<TableStore> inner) : inner_(std::move(inner)) {}
  void open_table(const std::string& f, const std::string& t, const Layout& l) override {
    inner_->open_table(f, t, l);
  }
  void create_index(const std::string& i, bool u, const std::string& c) override {
    inner_->create_index(i, u, c);
  }
  void set_index(const std::string& i) override { inner_->set_index(i); }
  void seek_equal(std::string_view key) override { inner_->seek_equal(key); }
  void insert_record(const uint8_t* image) override { inner_->insert_record(image); }
  void retrieve_record(uint8_t* image) override { inner_->retrieve_record(image); }
  void update_record(const uint8_t* image) override { inner_->update_record(image); }
  void delete_record() override { inner_->delete_record(); }
  void set_column_all(const std::string& column, std::string_view value) override {
    inner_->set_column_all(column, value);
  }
  void move_first() override { inner_->move_first(); }
  void move_next() override { inner_->move_next(); }
  void move_previous() override { inner_->move_previous(); }
  bool at_end() const override { return inner_->at_end(); }
  void close_table() override { inner_->close_table(); }
  void hold_changes() override { inner_->hold_changes(); }
  void commit_changes() override { inner_->commit_changes(); }
  void replace_counted_logs(std::vector<CountedLog> logs, std::string time) override {
    inner_->replace_counted_logs(std::move(logs), std::move(time));
  }
  std::vector<CreditIntent> credit_intents() const override { return inner_->credit_intents(); }
  std::vector<int64_t> add_credit_intents(std::vector<CreditIntent> intents) override {
    return inner_->add_credit_intents(std::move(intents));
  }
  void remove_credit_intents(const std::vector<int64_t>& ids) override {
    inner_->remove_credit_intents(ids);
  }
  void mark_credit_intents_doubt(const std::vector<int64_t>& ids) override {
    inner_->mark_credit_intents_doubt(ids);
  }

 protected:
  // The store the calls go to.
  TableStore& inner() { return *inner_; }

 private:
  std::unique_ptr<TableStore> inner_;
};

}  // namespace qor::test

#endif  // QOR_TESTS_SUPPORT_FORWARDING_STORE_H_
