// The terminal display: its bytes are replayed on a small terminal and the
// result compared with the screen model.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "console/platform.h"
#include "console/vt_replay.h"
#include "support/test_support.h"

namespace qor::test {
namespace {

// A console on a terminal display that writes into memory, with a clock and
// a terminal size the test sets.
class TerminalFixture : public ::testing::Test {
 protected:
  TerminalFixture() {
    TerminalPort port;
    port.write = [this](std::string_view frame) {
      frames.emplace_back(frame);
      output += frame;
    };
    port.now_ms = [this] { return now; };
    port.size = [this] { return std::pair<int, int>{rows, cols}; };
    display = make_terminal_display(std::move(port));
    console = std::make_unique<Console>(*display, keyboard);
  }

  // Replays everything written so far on a terminal of the current size.
  VtReplay replay() const {
    VtReplay vt(rows > 0 ? rows : kScreenRows, cols > 0 ? cols : kScreenCols);
    vt.feed(output);
    return vt;
  }

  // Every visible cell shows the model's glyph and the cursor is where the
  // model's cursor is.
  void expect_shows_model(const VtReplay& vt) const {
    const Screen& screen = console->screen();
    const int vis_rows = std::min(rows > 0 ? rows : kScreenRows, kScreenRows);
    const int vis_cols = std::min(cols > 0 ? cols : kScreenCols, kScreenCols);
    for (int r = 1; r <= vis_rows; ++r) {
      std::string shown;
      std::string wanted;
      for (int c = 1; c <= vis_cols; ++c) {
        shown += vt.cell(r, c);
        wanted += cp437_to_utf8(screen.cell(r, c));
      }
      EXPECT_EQ(shown, wanted) << "row " << r;
    }
    EXPECT_EQ(vt.cursor_row(), std::min(screen.row(), vis_rows));
    EXPECT_EQ(vt.cursor_col(), std::min({screen.col(), kScreenCols, vis_cols}));
    EXPECT_TRUE(vt.autowrap());
    for (const auto& fault : vt.faults()) ADD_FAILURE() << fault;
  }

  FakeKeyboard keyboard;
  std::unique_ptr<Display> display;
  std::unique_ptr<Console> console;
  std::vector<std::string> frames;
  std::string output;
  int64_t now = 1000;
  int rows = 25;
  int cols = 80;
};

TEST_F(TerminalFixture, FirstFrameClearsTheTerminalAndDrawsEveryRow) {
  console->clear_screen();
  console->print_text(std::string(24, ' ') + "\xDA" + std::string(30, '\xC4') + "\xBF");
  console->print_text(std::string(28, ' ') + "\xBA" + "  Run from board dir. " + "\xBA");
  console->locate(25, 1);
  console->write(std::string(80, '\xCD'));  // the last cell of the screen too
  console->locate(16, 1);
  console->finish();

  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].find("\x1b[H\x1b[2J"), std::string::npos);
  VtReplay vt = replay();
  EXPECT_EQ(vt.clears(), 1);
  expect_shows_model(vt);
  EXPECT_EQ(vt.cell(1, 25), "┌");
  EXPECT_EQ(vt.cell(2, 29), "║");
  EXPECT_EQ(vt.cell(25, 80), "═");
}

// A caller's name read from a log may hold any byte: each one takes one cell
// and shows as its glyph; none reaches the terminal as a control code.
TEST_F(TerminalFixture, ControlBytesInATextShowAsGlyphs) {
  static const char kName[] =
      "A\x1b[2J\r\n\x07\x9b\x1b"
      "c\x00\x7f\xff\x85\x1b]0;x\x07Z";
  const std::string name(kName, sizeof kName - 1);
  ASSERT_EQ(name.size(), 22u);
  console->clear_screen();
  console->locate(20, 1);
  console->print_text(name, Sep::kComma);
  console->print_number(12, Sep::kComma);
  console->finish();

  VtReplay vt = replay();
  expect_shows_model(vt);
  const std::vector<std::string> wanted = {"A", "←", "[", "2", "J", "♪",      "◙", "•",
                                           "¢", "←", "c", " ", "⌂", "\u00A0", "à", "←",
                                           "]", "0", ";", "x", "•", "Z"};
  for (size_t i = 0; i < wanted.size(); ++i) EXPECT_EQ(vt.cell(20, 1 + i), wanted[i]) << i;
  EXPECT_EQ(vt.cell(20, 29), " ");
  EXPECT_EQ(vt.cell(20, 30), "1");
  EXPECT_EQ(vt.clears(), 1);  // the name's own "ESC[2J" cleared nothing
}

TEST_F(TerminalFixture, LaterFramesWriteOnlyTheChangedRows) {
  console->clear_screen();
  for (int r = 1; r <= 11; ++r) console->print_text("banner row " + std::to_string(r));
  console->locate(12, 1);
  console->pause(5);
  const size_t first_frames = frames.size();
  const size_t positioned_before = replay().positioned_rows().size();

  console->clear_status_row(20, 20);
  console->print_text("Make usr.rec: SOMEONE", Sep::kComma);
  console->locate(12, 1);
  console->pause(5);

  ASSERT_GT(frames.size(), first_frames);
  std::string later;
  for (size_t i = first_frames; i < frames.size(); ++i) later += frames[i];
  EXPECT_EQ(later.find("\x1b[2J"), std::string::npos);
  VtReplay vt = replay();
  const auto& positioned = vt.positioned_rows();
  for (size_t i = positioned_before; i < positioned.size(); ++i) {
    EXPECT_TRUE(positioned[i] == 20 || positioned[i] == 12) << positioned[i];
  }
  expect_shows_model(vt);
}

TEST_F(TerminalFixture, NothingIsWrittenWhenNothingChanged) {
  console->clear_screen();
  console->print_text("once");
  console->pause(5);
  const size_t count = frames.size();
  console->pause(5);
  now += 10000;
  display->update(console->screen());
  EXPECT_EQ(frames.size(), count);
}

// A status row rewritten over and over within one moment of the clock gets
// a burst of frames at most; a wait always shows the current state.
TEST_F(TerminalFixture, RedrawsAreCoalescedAndAWaitShowsTheCurrentState) {
  console->clear_screen();
  for (int i = 0; i < 10000; ++i) {
    console->clear_status_row(20, 20);
    console->print_text("Caller " + std::to_string(i), Sep::kComma);
    console->print_number(static_cast<int16_t>(i));
  }
  EXPECT_LE(frames.size(), static_cast<size_t>(kFrameBurst));
  const size_t before = frames.size();
  console->pause(5);
  EXPECT_EQ(frames.size(), before + 1);
  expect_shows_model(replay());

  // Time on: the next change is drawn by itself, without a wait.
  now += kFrameIntervalMs;
  console->write_row(21, "later");
  EXPECT_EQ(frames.size(), before + 2);
  expect_shows_model(replay());

  // Over a simulated minute of constant rewriting: about 30 frames a second.
  const size_t minute_start = frames.size();
  for (int i = 0; i < 60000; ++i) {
    now += 1;
    console->write_row(20, "tick " + std::to_string(i));
  }
  EXPECT_LE(frames.size() - minute_start,
            static_cast<size_t>(60 * 1000 / kFrameIntervalMs + kFrameBurst));
  console->finish();
  expect_shows_model(replay());
}

// The start of a run (banner, table opening, the first pass's title) comes
// within one moment of the clock and may be followed by a long log without a
// single event: all of it must be on the terminal without waiting for a
// later change.
TEST_F(TerminalFixture, TheStartOfARunIsDrawnWithoutALaterChange) {
  console->clear_screen();
  for (int r = 1; r <= 11; ++r) console->print_text("banner row " + std::to_string(r));
  console->write_row(13, "Opening MSGACT.ISM....");
  console->clear_status_row(13, 13);
  console->print_text("Creating/Selecting Index...");
  console->clear_status_row(13, 13);
  console->print_text("              First Pass - QOR ISAM table update from callers logs");
  VtReplay vt = replay();
  expect_shows_model(vt);
  EXPECT_EQ(vt.cell(11, 13), "1");
  EXPECT_EQ(vt.cell(13, 15), "F");
}

TEST_F(TerminalFixture, CursorAfterColumnEightyShowsAtColumnEighty) {
  console->clear_screen();
  console->locate(25, 1);
  console->write(std::string(80, 'x'));  // cursor at the "after column 80" state of row 25
  ASSERT_EQ(console->screen().col(), 81);
  console->finish();
  VtReplay vt = replay();
  expect_shows_model(vt);
  EXPECT_EQ(vt.cursor_row(), 25);
  EXPECT_EQ(vt.cursor_col(), 80);
}

// Many random changes, shown at random moments: the replayed terminal always
// equals the model, including scrolling of rows 1 to 24.
TEST_F(TerminalFixture, RandomChangesAlwaysReplayToTheModel) {
  std::mt19937 rng(20240611);
  console->clear_screen();
  for (int step = 0; step < 3000; ++step) {
    switch (rng() % 6) {
      case 0:
        console->locate(1 + rng() % 25, 1 + rng() % 80);
        break;
      case 1:
      case 2: {
        std::string text(rng() % 90, ' ');
        for (auto& ch : text) ch = static_cast<char>(rng() % 256);
        console->print_text(text, rng() % 2 ? Sep::kComma : Sep::kEndLine);
        break;
      }
      case 3:
        console->clear_status_row(1 + rng() % 24, 1 + rng() % 24);
        break;
      case 4:
        console->print_number(static_cast<int16_t>(rng()), Sep::kSemicolon);
        break;
      case 5:
        now += rng() % 50;
        break;
    }
    if (rng() % 40 == 0) {
      console->pause(5);
      VtReplay vt = replay();
      expect_shows_model(vt);
      if (HasFailure()) return;
    }
  }
  console->finish();
  expect_shows_model(replay());
}

struct TerminalSize {
  int rows;
  int cols;
};

class TerminalSizeTest : public TerminalFixture,
                         public ::testing::WithParamInterface<TerminalSize> {};

// Larger terminals get the model in their top-left 80x25 cells, smaller ones
// the part that fits; an unknown size (0) counts as 80x25.
TEST_P(TerminalSizeTest, DrawsThePartThatFits) {
  rows = GetParam().rows;
  cols = GetParam().cols;
  console->clear_screen();
  for (int r = 1; r <= 25; ++r) {
    console->locate(r, 1);
    console->write(std::string(80, static_cast<char>('A' + r % 26)));
  }
  console->locate(24, 70);
  console->finish();
  VtReplay vt = replay();
  expect_shows_model(vt);
  const int shown_rows = rows > 0 ? rows : kScreenRows;
  const int shown_cols = cols > 0 ? cols : kScreenCols;
  for (int r = 1; r <= shown_rows; ++r) {
    for (int c = 1; c <= shown_cols; ++c) {
      if (r > kScreenRows || c > kScreenCols) {
        EXPECT_EQ(vt.cell(r, c), " ") << r << "," << c;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TerminalSizeTest,
                         ::testing::Values(TerminalSize{25, 80}, TerminalSize{50, 132},
                                           TerminalSize{24, 80}, TerminalSize{10, 40},
                                           TerminalSize{1, 1}, TerminalSize{0, 0}));

TEST_F(TerminalFixture, AChangeOfSizeRedrawsEverything) {
  console->clear_screen();
  console->write_row(3, "before the change of size");
  console->pause(5);
  rows = 30;
  cols = 100;
  console->write_row(4, "after");
  console->pause(5);
  VtReplay vt = replay();
  EXPECT_EQ(vt.clears(), 2);
  expect_shows_model(vt);
}

// Leaving the terminal after the final screen: the cursor goes to column 1
// of the row below the lowest row holding text, with one line feed on the
// terminal's last row; the model and the drawn cells stay as they were.
TEST_F(TerminalFixture, LeavingPutsTheCursorBelowTheLowestTextRow) {
  struct Case {
    int lowest_text_row;  // 0: none
    int terminal_rows;
    std::string wanted;
  };
  const std::vector<Case> cases = {
      {15, 25, "\x1b[16;1H"}, {24, 25, "\x1b[25;1H"}, {25, 25, "\x1b[25;1H\n"},
      {0, 25, "\x1b[1;1H"},   {25, 30, "\x1b[26;1H"}, {20, 20, "\x1b[20;1H\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lowest_text_row);
    rows = c.terminal_rows;
    TerminalPort port;
    std::string written;
    port.write = [&written](std::string_view frame) { written += frame; };
    port.now_ms = [] { return int64_t{0}; };
    port.size = [&c] { return std::pair<int, int>{c.terminal_rows, 80}; };
    auto terminal = make_terminal_display(std::move(port));
    Console screen(*terminal, keyboard);
    screen.clear_screen();
    screen.print_text("banner");
    if (c.lowest_text_row > 0) {
      screen.locate(c.lowest_text_row, 1);
      screen.print_text("Inactive ISAM:FRANK", Sep::kSemicolon);
    }
    if (c.lowest_text_row == 0) screen.clear_screen();
    screen.locate(16, 1);
    terminal->leave();
    EXPECT_EQ(written.find('\n'), std::string::npos) << "left before the final screen";
    screen.finish();
    const size_t drawn = written.size();
    const std::string model = screen.screen().dump_utf8();
    terminal->leave();
    terminal->leave();  // once only
    EXPECT_EQ(written.substr(drawn), c.wanted);
    EXPECT_EQ(screen.screen().dump_utf8(), model);
    EXPECT_EQ(screen.screen().row(), 16);
  }
}

}  // namespace
}  // namespace qor::test
