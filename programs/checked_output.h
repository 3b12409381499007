// What the programs (zorpctl, zorpd, zpbridge) share: the check that their output was written.
#pragma once

namespace zpprograms {

// Takes the number of each standard stream that is closed with /dev/null opened for reading, so
// that no descriptor opened later (a library's socket) becomes standard output or error and
// receives what the program writes there.  A write to such a stream fails, as on the closed one,
// and OutputChecked reports it.  Called first in main by a program that uses such a library.
void KeepStandardStreamsTaken();

// The exit status of a program that ends with `status`, once its output is accounted for: each
// program returns OutputChecked(name, status) from main.  Standard output is flushed and closed;
// when a write, the flush or the close failed (a full disk, /dev/full, a closed descriptor that
// was written to), or standard error lost a write, a message says so on standard error (as far
// as it can still be written) and the status is 1 (a failing status stays as it is).  A stream
// that was closed from the start and never written to is no failure.  With `standardErrorToo`
// false, standard error is not looked at (a thread of the program may still be blocked on it).
int OutputChecked(const char *program, int status, bool standardErrorToo = true);

} // namespace zpprograms
