/*
 * Ends processes with SIGKILL and probes them with signal 0; zombies count as running.
 */
#include <signal.h>

#include <cerrno>

#include "player_support.h"

namespace lv::node::playertest {

bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
void KillProcess(int pid) { ::kill(pid, SIGKILL); }

}  // namespace lv::node::playertest
