#include "daemon/daemon.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "common/crypto.h"
#include "common/fd.h"
#include "common/log.h"
#include "daemon/internal.h"
#include "process/input.h"

namespace brimfetch::daemon {

std::string configHash(const std::string& path) {
  // The same bounds as the load: a FIFO or a huge file gives no digest.
  auto fd = common::OpenRegularFile(path, config::kMaxConfigSize);
  if (!fd) return "";
  common::Result<std::string> bytes = common::ReadAll(fd->Get(), path, config::kMaxConfigSize);
  return bytes ? common::SHAHash(*bytes) : "";
}

Daemon::Daemon(std::shared_ptr<const config::Config> cfg, config::ConfigPaths paths, std::string hash,
               std::unique_ptr<const Seams> seams)
    : cfg_(std::move(cfg)), paths_(std::move(paths)), lastHash_(std::move(hash)), seams_(std::move(seams)) {}

Daemon::~Daemon() = default;

std::unique_ptr<Daemon> NewDaemon(std::shared_ptr<const config::Config> cfg, config::ConfigPaths paths, Seams seams) {
  std::string hash = configHash(paths.File);
  return std::unique_ptr<Daemon>(new Daemon(std::move(cfg), std::move(paths), std::move(hash),
                                            std::make_unique<const Seams>(std::move(seams))));
}

std::unique_ptr<Daemon> Daemon::New(std::shared_ptr<const config::Config> cfg, config::ConfigPaths paths) {
  return NewDaemon(std::move(cfg), std::move(paths), Seams{});
}

common::Status Daemon::Run(std::stop_token stop) {
  ctx_.emplace(stop);
  common::Result<std::unique_ptr<Pool>> pool = newPool(poolCtx_.Token(), *currentConfig(), seams_->execute);
  if (!pool) return common::Fail(std::move(pool.error()));
  {
    common::WriterMutexLock lock(mu_);
    pool_ = std::move(*pool);
  }
  sched_ = newScheduler([this](const config::Job& job) { enqueueJob(job); }, seams_->clock);
  if (common::Status st = sched_->Start(currentConfig()); !st) {
    shutdown();
    return st;
  }
  auto started = server::Server::Start({[this] { return currentConfig(); },
                                        [this](process::Task task) { return submit(std::move(task)); },
                                        [this] { cancel(); }});
  if (!started) {
    shutdown();
    return common::Fail(std::move(started.error()));
  }
  server_ = std::move(*started);
  // HOOK (config watcher, not built yet): start its thread with a signal
  // derived from ctx_ and this daemon's reload.
  if (seams_->running) seams_->running();
  common::WaitStopped(ctx_->Token());
  shutdown();
  return {};
}

void Daemon::cancel() {
  if (ctx_) ctx_->Cancel();
}

std::shared_ptr<const config::Config> Daemon::currentConfig() const {
  common::ReaderMutexLock lock(mu_);
  return cfg_;
}

std::shared_ptr<Pool> Daemon::currentPool() const {
  common::ReaderMutexLock lock(mu_);
  return pool_;
}

bool Daemon::submit(process::Task task) {
  // A producer may stay blocked on a full queue while a reload replaces the
  // pool and closes the old one. Such a task is not lost: it goes to the pool
  // that replaced it. Only the daemon's own shutdown closes the pool that is
  // still current, so a refusal by the current pool means the daemon is
  // stopping, and only then is the task dropped with the warning.
  std::shared_ptr<Pool> pool = currentPool();
  while (pool != nullptr) {
    if (seams_->offering) seams_->offering();
    switch (pool->Offer(task)) {
      case Pool::EnqueueResult::kQueued:
        return true;
      case Pool::EnqueueResult::kCancelled:
        return false;  // the pool signal fires only at the very end of shutdown
      case Pool::EnqueueResult::kClosed:
        break;
    }
    std::shared_ptr<Pool> newest = currentPool();
    if (newest == pool) {
      logDroppedTask();
      return false;
    }
    pool = std::move(newest);
  }
  return false;
}

void Daemon::enqueueJob(const config::Job& job) {
  // One configuration for the whole run of the job, even if a reload
  // publishes another meanwhile.
  std::shared_ptr<const config::Config> cfg = currentConfig();
  auto [urls, err] = process::ReadJobInput(job);
  if (err) {
    common::log::Errorf("error reading job input: {}", err->Text());
    return;
  }
  for (const std::string& url : urls) {
    common::Result<process::Task> task = process::ResolveTask(*cfg, job, url);
    if (!task) {
      common::log::Error(task.error().Text());
      continue;
    }
    submit(std::move(*task));
  }
}

void Daemon::shutdown() {
  // First, so no firing starts during the drain.
  if (sched_) sched_->Stop();
  if (server_) server_->Stop(std::chrono::seconds(5));

  // The pool signal has not fired yet, so the queued downloads run normally.
  if (std::shared_ptr<Pool> pool = currentPool()) pool->Shutdown();
  if (seams_->drained) seams_->drained();
  // Firings still running meet the closed queue now and return at once.
  if (sched_) sched_->Wait();
  // Pools still draining after a swap now wind down and their tools are killed.
  poolCtx_.Cancel();
  if (ctx_) ctx_->Cancel();
  // Only the socket this daemon bound is removed: never a file that merely
  // sits at the configured path, nor another daemon's socket. Requests that
  // outlived the stop's limit return now that the queue is closed.
  if (server_) {
    server_->RemoveSocket();
    server_.reset();
  }
}

}  // namespace brimfetch::daemon
