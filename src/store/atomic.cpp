#include "store/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/regfile.hpp"

namespace zor::atomic {

namespace {

IoResult<void> sys_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_fail(errno);
  return {};
}

IoResult<void> sys_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno_fail(errno);
  }
  return {};
}

const Ops kSystemOps{sys_rename, sys_sync,
                     [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};

swapops::Slot<Ops> g_ops{kSystemOps};

const Ops& current_ops() {
  return g_ops.current();
}

Ops over_current(Ops ops) {
  const Ops& base = current_ops();
  if (!ops.rename) ops.rename = base.rename;
  if (!ops.sync) ops.sync = base.sync;
  if (!ops.sleep) ops.sleep = base.sleep;
  return ops;
}

// One mutex per target that a write is using right now, so that two threads never fill the same
// "<name>.tmp" at once. Entries live only while someone holds or waits for them.
class TargetLocks {
  struct Entry {
    std::mutex mutex;
    size_t users = 0;
  };

 public:
  class Hold {
   public:
    Hold(TargetLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      entry_ = owner_.enter(key_);
      entry_->mutex.lock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      entry_->mutex.unlock();
      owner_.leave(key_);
    }

   private:
    TargetLocks& owner_;
    std::string key_;
    Entry* entry_;
  };

 private:
  Entry* enter(const std::string& key) {
    std::lock_guard lock(table_mutex_);
    Entry& e = table_[key];
    ++e.users;
    return &e;
  }
  void leave(const std::string& key) {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(key);
    if (--it->second.users == 0) table_.erase(it);
  }

  // Guards table_ only; never held while a target's mutex is waited for.
  std::mutex table_mutex_;
  std::map<std::string, Entry> table_;
};

TargetLocks& target_locks() {
  static TargetLocks* locks = new TargetLocks();  // never destroyed: writes may run during exit
  return *locks;
}

std::string lock_key(const fs::path& target) {
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  return (ec ? target : abs).lexically_normal().native();
}

// Makes the rename itself durable. A file system that cannot flush folders says EINVAL; the
// rename is as durable there as it gets.
IoResult<void> sync_folder(const fs::path& temp, const Ops& ops) {
  fs::path folder = temp.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno_fail(errno);
  auto ok = ops.sync(dir.get());
  if (!ok && ok.error().os_error() != EINVAL) return ok;
  return {};
}

}  // namespace

const Ops& system_ops() {
  return kSystemOps;
}

ScopedOps::ScopedOps(Ops ops) : swapops::Scope<Ops>(g_ops, over_current(std::move(ops))) {}

fs::path temp_path_for(const fs::path& target) {
  std::vector<fs::path> parts(target.begin(), target.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  bool has_name = !parts.empty() && parts.back() != ".." && parts.back() != target.root_directory();
  if (!has_name) return target / "epoch.tmp";
  fs::path temp;
  for (size_t i = 0; i + 1 < parts.size(); ++i) temp /= parts[i];
  return temp / (parts.back().native() + ".tmp");
}

std::chrono::milliseconds backoff(uint32_t failed) {
  return std::chrono::milliseconds(std::min<uint64_t>(uint64_t{2} * failed, 50));
}

bool is_retryable(const IoError& e) {
  switch (e.os_error()) {
    case 0:
      return e.kind() == IoKind::PermissionDenied;
    case EACCES:
    case EPERM:
    case EBUSY:
      return true;
    default:
      return false;
  }
}

IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to, const Ops& ops) {
  for (uint32_t failed = 0;;) {
    auto ok = ops.rename(from, to);
    if (ok) return {};
    ++failed;
    if (failed >= kRenameAttempts || !is_retryable(ok.error())) return ok;
    ops.sleep(backoff(failed));
  }
}

IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to) {
  return rename_with_retry(from, to, current_ops());
}

IoResult<void> write_temp(const fs::path& temp, std::string_view bytes) {
  const Ops& ops = current_ops();
  // A link planted at the temporary name must not redirect the write, nor a FIFO stall it.
  auto opened = regfile::open(temp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return io_fail(opened.error());
  UniqueFd fd = std::move(*opened);
  // A write that stops part way (a full disk) takes its temporary file with it.
  auto written = write_all_fd(fd.get(), bytes);
  if (written) written = ops.sync(fd.get());
  if (written && ::close(fd.release()) != 0) written = errno_fail(errno);
  if (!written) {
    fd.reset();
    ::unlink(temp.c_str());
  }
  return written;
}

IoResult<void> put_in_place(const fs::path& temp, const fs::path& target) {
  const Ops& ops = current_ops();
  if (auto ok = rename_with_retry(temp, target, ops); !ok) {
    ::unlink(temp.c_str());
    return ok;
  }
  return sync_folder(temp, ops);
}

IoResult<void> write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path temp = temp_path_for(target);
  TargetLocks::Hold hold(target_locks(), lock_key(target));
  if (auto written = write_temp(temp, bytes); !written) return written;
  return put_in_place(temp, target);
}

}  // namespace zor::atomic
