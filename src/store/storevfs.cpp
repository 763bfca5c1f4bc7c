#include "store/storevfs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zor::storevfs {

namespace {

constexpr const char* kName = "zor-store";
sqlite3_vfs* g_platform = nullptr;

// Paths: the platform's layer looks up each part of the path with a system call of its own, to
// follow links, and a store opened per operation paid that on every open. A linked folder needs no
// following: the log and index are named after the file in its own folder however that folder is
// reached. A link at the file's own name is still followed, so the log and index are named after
// the file it leads to, whichever name a connection used.

// Whether the path is absolute and names each folder plainly: no empty, "." or ".." part.
bool plainly_named(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (size_t at = 1; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

int full_pathname(sqlite3_vfs*, const char* path, int size, char* out) {
  const std::string_view p(path);
  struct stat st {};
  if (plainly_named(p) && p.size() < static_cast<size_t>(size) && ::lstat(path, &st) == 0 &&
      !S_ISLNK(st.st_mode)) {
    std::memcpy(out, path, p.size() + 1);
    return SQLITE_OK;
  }
  return g_platform->xFullPathname(g_platform, path, size, out);
}

// Log replay: the first connection to open a store rebuilds the log's index by reading the whole
// log, one read per frame; with a connection per operation, that was most of an open's system
// calls. The log file reads ahead for it instead. The header read that begins a replay takes the
// log's bytes a window at a time, and the frame reads that follow it in order are answered from
// the window. Any other call on the file ends the replay and drops the window first, so nothing
// but the replay, which holds every lock of the log while it runs, ever reads from it.
constexpr int kLogHeader = 32;              // bytes
constexpr int kFrameHeader = 24;            // bytes before each page in the log
constexpr sqlite3_int64 kWindow = 1 << 20;  // bytes read ahead at a time

struct LogFile {
  sqlite3_file base;    // first, so SQLite's pointer to the file is one to this
  sqlite3_file* inner;  // the platform's file, in the same allocation after this
  char* window;         // bytes of the log from window_at, while a replay is under way
  sqlite3_int64 window_at;
  sqlite3_int64 window_len;
  sqlite3_int64 next;      // the offset of the frame the replay reads next
  sqlite3_int64 log_size;  // at the header read
  int frame;               // bytes per frame, from the header
  bool size_known;         // the last call on the file asked its size, which was size
  sqlite3_int64 size;
};

constexpr size_t kLogFileHead = (sizeof(LogFile) + 15) / 16 * 16;

uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

void end_replay(LogFile* f) {
  sqlite3_free(f->window);
  f->window = nullptr;
  f->window_len = 0;
  f->size_known = false;
}

bool fill_window(LogFile* f, sqlite3_int64 at) {
  const sqlite3_int64 len = std::min(kWindow, f->log_size - at);
  if (len <= 0) return false;
  if (f->window == nullptr) {
    const auto room = static_cast<sqlite3_uint64>(std::min(kWindow, f->log_size));
    f->window = static_cast<char*>(sqlite3_malloc64(room));
  }
  if (f->window == nullptr) return false;
  if (f->inner->pMethods->xRead(f->inner, f->window, static_cast<int>(len), at) != SQLITE_OK) return false;
  f->window_at = at;
  f->window_len = len;
  return true;
}

// size is the log's, when the call just before this one asked it; otherwise -1.
bool begin_replay(LogFile* f, sqlite3_int64 size) {
  if (size < 0 && f->inner->pMethods->xFileSize(f->inner, &size) != SQLITE_OK) return false;
  if (size < kLogHeader) return false;
  f->log_size = size;
  if (!fill_window(f, 0)) return false;
  f->frame = static_cast<int>(std::min<uint32_t>(be32(f->window + 8), 1 << 16)) + kFrameHeader;
  f->next = kLogHeader;
  return true;
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<LogFile*>(file);
  if (f->window != nullptr && amount == f->frame && offset == f->next &&
      (offset + amount <= f->window_at + f->window_len ||
       (offset + amount <= f->log_size && fill_window(f, offset)))) {
    std::memcpy(out, f->window + (offset - f->window_at), static_cast<size_t>(amount));
    f->next += amount;
    return SQLITE_OK;
  }
  const sqlite3_int64 size = f->size_known ? f->size : -1;
  end_replay(f);
  if (offset == 0 && amount == kLogHeader) {
    if (begin_replay(f, size)) {
      std::memcpy(out, f->window, kLogHeader);
      return SQLITE_OK;
    }
    end_replay(f);
  }
  return f->inner->pMethods->xRead(f->inner, out, amount, offset);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* out) {
  auto* f = reinterpret_cast<LogFile*>(file);
  end_replay(f);
  const int rc = f->inner->pMethods->xFileSize(f->inner, out);
  f->size_known = rc == SQLITE_OK;
  f->size = *out;
  return rc;
}

int log_close(sqlite3_file* file) {
  auto* f = reinterpret_cast<LogFile*>(file);
  end_replay(f);
  return f->inner->pMethods->xClose(f->inner);
}

// Every other method ends a replay, then is the platform's.
template <auto Method>
struct Forward;
template <class R, class... Args, R (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...)>
struct Forward<Method> {
  static R call(sqlite3_file* file, Args... args) {
    auto* f = reinterpret_cast<LogFile*>(file);
    end_replay(f);
    return (f->inner->pMethods->*Method)(f->inner, args...);
  }
};

// Ours for a platform file whose methods are of the given version: the same version, so SQLite
// never calls one of ours that the platform's file lacks.
const sqlite3_io_methods* log_methods(int version) {
  static const auto tables = [] {
    std::array<sqlite3_io_methods, 3> all{};
    for (int v = 1; v <= 3; ++v) {
      sqlite3_io_methods& m = all[static_cast<size_t>(v - 1)];
      m.iVersion = v;
      m.xClose = log_close;
      m.xRead = log_read;
      m.xWrite = Forward<&sqlite3_io_methods::xWrite>::call;
      m.xTruncate = Forward<&sqlite3_io_methods::xTruncate>::call;
      m.xSync = Forward<&sqlite3_io_methods::xSync>::call;
      m.xFileSize = log_file_size;
      m.xLock = Forward<&sqlite3_io_methods::xLock>::call;
      m.xUnlock = Forward<&sqlite3_io_methods::xUnlock>::call;
      m.xCheckReservedLock = Forward<&sqlite3_io_methods::xCheckReservedLock>::call;
      m.xFileControl = Forward<&sqlite3_io_methods::xFileControl>::call;
      m.xSectorSize = Forward<&sqlite3_io_methods::xSectorSize>::call;
      m.xDeviceCharacteristics = Forward<&sqlite3_io_methods::xDeviceCharacteristics>::call;
      if (v >= 2) {
        m.xShmMap = Forward<&sqlite3_io_methods::xShmMap>::call;
        m.xShmLock = Forward<&sqlite3_io_methods::xShmLock>::call;
        m.xShmBarrier = Forward<&sqlite3_io_methods::xShmBarrier>::call;
        m.xShmUnmap = Forward<&sqlite3_io_methods::xShmUnmap>::call;
      }
      if (v >= 3) {
        m.xFetch = Forward<&sqlite3_io_methods::xFetch>::call;
        m.xUnfetch = Forward<&sqlite3_io_methods::xUnfetch>::call;
      }
    }
    return all;
  }();
  return &tables[static_cast<size_t>(std::clamp(version, 1, 3) - 1)];
}

int open_platform(sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return g_platform->xOpen(g_platform, name, file, flags, out);
  auto* f = reinterpret_cast<LogFile*>(file);
  *f = LogFile{};
  f->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kLogFileHead);
  const int rc = g_platform->xOpen(g_platform, name, f->inner, flags, out);
  // The platform's file may need closing even when its open failed; it says so by its methods.
  if (f->inner->pMethods != nullptr) f->base.pMethods = log_methods(f->inner->pMethods->iVersion);
  return rc;
}

// Log opens: SQLite syncs the folder at the first sync of every log opened with "create", so a
// new log's name is sure to be on disk; with a connection per operation that was a second disk
// sync per commit. A log with frames in it was written by a connection that opened it while it
// was empty, with "create", and that connection's first commit synced the folder already. So such
// a log is opened without "create"; an empty or missing log is opened as before.
bool log_has_frames(const char* name) {
  struct stat st {};
  return ::lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  if ((flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0 && name != nullptr &&
      log_has_frames(name)) {
    const int rc = open_platform(name, file, flags & ~SQLITE_OPEN_CREATE, out);
    if (rc == SQLITE_OK) return rc;
    if (file->pMethods != nullptr) (void)file->pMethods->xClose(file);
    file->pMethods = nullptr;
  }
  return open_platform(name, file, flags, out);
}

}  // namespace

const char* name() {
  static const char* registered = [] {
    g_platform = sqlite3_vfs_find(nullptr);
    if (g_platform == nullptr) return static_cast<const char*>(nullptr);
    static sqlite3_vfs vfs = *g_platform;
    vfs.zName = kName;
    vfs.szOsFile = static_cast<int>(kLogFileHead) + g_platform->szOsFile;
    vfs.xOpen = open_file;
    vfs.xFullPathname = full_pathname;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return static_cast<const char*>(nullptr);
    return kName;
  }();
  return registered;
}

}  // namespace zor::storevfs
