// Fuzz target: any bytes as the content of "qor.cfg". The reader must end
// in a Config, an orderly stop or a QorError; never a crash or a hang. The
// same bytes also go through the item and number rules on their own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/int16.h"
#include "config/config.h"
#include "console/console.h"
#include "fileutil/text_input.h"

namespace {

void convert(const std::string& text) {
  try {
    qor::round_to_int16(qor::text_to_number(text));
  } catch (const qor::QorError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qor::NullDisplay display;
  qor::NullKeyboard keyboard;
  qor::Console console(display, keyboard);
  console.locate(12, 1);

  qor::TextInput input;
  input.open_text(text);
  try {
    std::optional<qor::Config> config = qor::parse_configuration(input, console);
    if (config) {
      if (config->scan_strings.size() > static_cast<size_t>(qor::kMaxEntries) ||
          config->skip_conferences.size() > static_cast<size_t>(qor::kMaxEntries)) {
        __builtin_trap();
      }
      convert(config->messages_per_credit_text);
      convert(config->node_count_text);
    }
  } catch (const qor::QorError&) {
  }
  input.close();

  // The item rules over the whole text.
  input.open_text(text);
  try {
    while (!input.at_file_end()) input.read_item();
  } catch (const qor::QorError&) {
    __builtin_trap();  // at_file_end was false, so an item must be there
  }
  input.close();

  convert(text);
  return 0;
}
