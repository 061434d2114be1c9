/*
 * Each Run keeps, under its own mutex, what its run has started, and end() tears that down and
 * returns a description of it. RunsInFlight keeps the set of Runs; end_all() closes the set and
 * ends each one. Every setter checks ended_ first, so whatever is recorded after the end is torn
 * down on the spot instead of stored.
 */
#include "executor/runs_in_flight.h"

#include <signal.h>

#include <exception>
#include <stdexcept>
#include <vector>

#include "core/value.h"
#include "docker/client.h"
#include "executor/run_groups.h"
#include "jobnest/run_dir.h"
#include "logger/logger.h"

namespace korvane {
namespace {

// A pgid above 1 matters: kill(0) would signal the caller's own group and kill(-1) every process
// it may signal.
void kill_group(pid_t pgid, int group_fd) {
  if (group_fd >= 0) kill_run_group(group_fd);
  if (pgid > 1) ::kill(-pgid, SIGKILL);
}

std::string remove_container(const docker::Client& client,
                             const std::string& id) {
  const docker::Status removed = client.container_remove(id, true);
  std::string text = "container " + id.substr(0, 12);
  // A container that is already gone counts as removed; any other failure is only noted in the
  // returned text.
  if (!removed.ok() && removed.error().kind != docker::ErrorKind::kNotFound) {
    text += " (not removed: " + removed.error().message + ")";
  }
  return text;
}

}  // namespace

bool RunsInFlight::Run::set_run_dir(const std::string& run_dir) {
  MutexLock lock(mu_);
  if (ended_) return false;
  run_dir_ = run_dir;
  return true;
}

void RunsInFlight::Run::set_process_group(pid_t pgid, int group_fd) {
  MutexLock lock(mu_);
  if (ended_) {
    kill_group(pgid, group_fd);
  } else {
    pgid_ = pgid;
    group_fd_ = group_fd;
  }
}

void RunsInFlight::Run::clear_process_group() {
  MutexLock lock(mu_);
  pgid_.reset();
  group_fd_ = -1;
}

bool RunsInFlight::Run::ended() {
  MutexLock lock(mu_);
  return ended_;
}

void RunsInFlight::Run::set_container(std::shared_ptr<docker::Client> client,
                                      const std::string& id) {
  MutexLock lock(mu_);
  if (ended_) {
    remove_container(*client, id);
    return;
  }
  client_ = std::move(client);
  container_id_ = id;
}

void RunsInFlight::Run::clear_container() {
  MutexLock lock(mu_);
  client_.reset();
  container_id_.clear();
}

std::string RunsInFlight::Run::end() {
  MutexLock lock(mu_);
  // Set under the lock before anything is torn down, so a setter racing with end() is either torn
  // down here or sees ended_ and tears down its own record.
  ended_ = true;
  std::vector<std::string> parts;
  if (pgid_) {
    kill_group(*pgid_, group_fd_);
    parts.push_back("process group " + std::to_string(*pgid_));
  }
  if (client_ && !container_id_.empty()) {
    parts.push_back(remove_container(*client_, container_id_));
  }
  if (!run_dir_.empty()) {
    cleanup(run_dir_);
    parts.push_back("run folder " + quoted_text(run_dir_));
  }
  std::string text;
  for (const std::string& part : parts) {
    text += text.empty() ? part : ", " + part;
  }
  return text.empty() ? "nothing under way yet" : text;
}

std::shared_ptr<RunsInFlight::Run> RunsInFlight::enter() {
  auto run = std::make_shared<Run>();
  MutexLock lock(mu_);
  // Checked under the same lock end_all() closes with, so no Run enters a set that has already
  // been swapped out.
  if (closed_) throw std::runtime_error("the service is shutting down");
  runs_.insert(run);
  return run;
}

void RunsInFlight::leave(const std::shared_ptr<Run>& run) noexcept {
  MutexLock lock(mu_);
  runs_.erase(run);
}

void RunsInFlight::end_all() noexcept {
  std::set<std::shared_ptr<Run>> runs;
  {
    MutexLock lock(mu_);
    closed_ = true;
    // The runs are taken out under the lock but ended after it is released, so leave() on request
    // threads does not wait on kills and container removals.
    runs.swap(runs_);
  }
  for (const std::shared_ptr<Run>& run : runs) {
    // A failure ending one run is logged and the loop goes on, which keeps end_all() noexcept.
    try {
      logger::warning("Ended a run still in flight at shutdown: " + run->end());
    } catch (const std::exception& e) {
      logger::error(std::string("Ending a run at shutdown failed: ") +
                    e.what());
    }
  }
}

}  // namespace korvane
