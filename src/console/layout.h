// Where the run's texts stand on the screen, below the 11 banner rows. Each
// pass has a row of its own for its title and its completion text; row 20
// is the status row every pass rewrites for the item it is working on.
#ifndef QOR_CONSOLE_LAYOUT_H_
#define QOR_CONSOLE_LAYOUT_H_

namespace qor {

// The activity table's opening, then the first pass's title and completion.
constexpr int kFirstPassRow = 13;
// The USERS backup, then the second pass's title and completion.
constexpr int kSecondPassRow = 14;
// The third pass's title and completion.
constexpr int kThirdPassRow = 15;
// The steps of the third pass.
constexpr int kThirdPassStepRow = 16;
// A caller log that is not there.
constexpr int kMissingLogRow = 18;
// The event echo of the first pass, the user being settled by the second,
// the row deleted by the third.
constexpr int kStatusRow = 20;

}  // namespace qor

#endif  // QOR_CONSOLE_LAYOUT_H_
