#pragma once
// The session's end (SIGTERM) and a terminal's (SIGINT, SIGHUP), caught from
// the program's first moment to its last. A signal only marks the end as asked
// for and wakes whoever watches the descriptor; the quit itself is the
// shell's, once its loop runs. Later signals change nothing.
namespace tavrin::session_end {

// Installs the handlers, once per process. SIGINT and SIGHUP that the program
// was started with ignored (nohup, a background job) stay ignored; SIGTERM is
// always caught.
void catch_signals();

// Readable from the first end signal on (it is never drained); -1 before
// catch_signals.
int watch_fd();

}  // namespace tavrin::session_end
