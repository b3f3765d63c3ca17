#pragma once
// SIGINT and SIGTERM as a request to stop: a long-running command checks for it between its waits (which the
// signal cuts short) and ends the way it ends when its time is up, removing what it made.
namespace cardsim {

void stop_on_signals();
bool stop_requested();

} // namespace cardsim
