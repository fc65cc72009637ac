#pragma once
// SIGINT and SIGTERM are blocked in main before any thread exists and taken here with sigwait,
// so a signal during the start-up restore still leads to the graceful shutdown.

#include <memory>

#include "grpc/manager_access.h"
#include "server/shutdown.h"

namespace korvo::daemon::server {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts later.
void block_shutdown_signals();

// Starts the detached signal thread: each signal kind runs the graceful shutdown once, then
// fires `shutdown`; a repeated signal of a kind already handled has no effect.
void start_signal_thread(std::shared_ptr<rpc::ManagerAccess> manager, std::shared_ptr<ShutdownSignal> shutdown,
                         ShutdownLimits limits = {});

}  // namespace korvo::daemon::server
