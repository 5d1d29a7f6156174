// A run asked to stop by the system: SIGTERM (a shutdown, a service
// stopped, kill) and SIGHUP (the terminal closed) do not end the process on
// the spot; they ask the run to stop at its next safe point, after the write
// in hand, where it ends as a failure does: its message ("Disk not ready",
// the drive going away under the run), every file closed, exit status 255,
// and no key wait. Nothing is left half done that the next run would not
// set right. A second signal of the same kind ends the process at once.
#ifndef QOR_CONSOLE_STOP_SIGNALS_H_
#define QOR_CONSOLE_STOP_SIGNALS_H_

namespace qor {

// Installs the handlers (a signal the caller chose to ignore, as nohup
// does, stays ignored). Call it after the keyboard is made: a second signal
// goes on to the handler that was there before, which puts the terminal
// back.
void catch_stop_signals();
// Whether a stop was asked for. Async-signal-safe.
bool stop_requested();
// What the signals do; tests call it. clear_stop_request() takes it back.
void request_stop();
void clear_stop_request();
// Raises the stop's failure when a stop was asked for.
void stop_if_requested();

}  // namespace qor

#endif  // QOR_CONSOLE_STOP_SIGNALS_H_
