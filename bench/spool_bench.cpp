// Spool enqueue and pending+mark as the spool runs them (a connection opened, configured and
// closed per operation), each beside the same statements on one connection held for the whole
// run, so the cost of the per-operation open shows as the difference. Fixed iteration counts keep
// the table the same size in each pair; wall time counts, since commits wait for the disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/spool.hpp"

namespace {

namespace fs = std::filesystem;
using zor::db::Connection;

constexpr int kIterations = 2000;
const std::string kBody(200, 'm');

// A fresh directory for each benchmark call, so no run sees another's messages. Declare it before
// any connection into it: locals are destroyed in reverse order, so the connection closes before
// the directory is removed.
struct BenchDir {
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "zor-bench-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in tmpl itself, so path can only be taken
    // from tmpl afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Marks the run as failed but returns normally, so the rest of the calling iteration still
// executes.
void must(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("spool operation failed");
}

// Prepares its statement anew on each call, so holding the connection saves the open but not the
// prepare. The chain stops at the first failing bind, and then nothing is inserted.
bool held_insert(const Connection& conn) {
  auto stmt = zor::db::prepare(conn.get(),
                               "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                               "VALUES (?1, ?2, ?3, ?4, 0)");
  return stmt && stmt->bind_text(1, "bench") && stmt->bind_text(2, kBody) &&
         stmt->bind_int(3, static_cast<int64_t>(zor::spool::now_secs())) && stmt->bind_int(4, 0) &&
         stmt->run();
}

void BM_EnqueuePerOperation(benchmark::State& state) {
  BenchDir dir;
  for (auto _ : state) must(zor::spool::enqueue(dir.path, "bench", kBody).has_value(), state);
  state.SetItemsProcessed(state.iterations());
}

void BM_EnqueueHeldConnection(benchmark::State& state) {
  BenchDir dir;
  auto conn = zor::spool::open(dir.path);
  for (auto _ : state) {
    must(held_insert(*conn), state);
    // Creating or truncating this file is part of the timed work; failing to open it does not fail
    // the run.
    int fd = ::open((dir.path / ".has-messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PendingMarkPerOperation(benchmark::State& state) {
  BenchDir dir;
  // Feeds one message per iteration over its own connection while the clock is paused, so only the
  // pending and mark calls are timed.
  auto feeder = zor::spool::open(dir.path);
  for (auto _ : state) {
    state.PauseTiming();
    must(held_insert(*feeder), state);
    state.ResumeTiming();
    auto got = zor::spool::pending(dir.path);
    std::vector<int64_t> ids;
    for (const auto& m : *got) ids.push_back(m.id);
    must(zor::spool::mark_delivered(dir.path, ids).has_value(), state);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PendingMarkHeldConnection(benchmark::State& state) {
  BenchDir dir;
  auto conn = zor::spool::open(dir.path);
  for (auto _ : state) {
    state.PauseTiming();
    must(held_insert(*conn), state);
    state.ResumeTiming();
    must(zor::spool::purge_expired(conn->get()).has_value(), state);
    auto sel = zor::db::prepare(
        conn->get(),
        "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
    std::vector<int64_t> ids;
    // An error ends the loop just as the last row does.
    while (sel->step().value_or(false)) {
      auto from = sel->text(1);
      auto body = sel->text(2);
      // Only the id is kept, but all four columns are read, and a row with an unreadable one stays
      // unmarked.
      if (auto id = sel->i64(0); id && from && body && sel->i64(3)) ids.push_back(*id);
    }
    // One transaction around the updates means one commit per iteration, however many ids there
    // are.
    must(zor::db::exec_batch(conn->get(), "BEGIN IMMEDIATE").has_value(), state);
    auto upd = zor::db::prepare(conn->get(), "UPDATE messages SET delivered = 1 WHERE id = ?1");
    for (int64_t id : ids) {
      must(upd->bind_int(1, id) && upd->run(), state);
      // SQLite refuses new bindings on a stepped statement until it is reset.
      upd->reset();
    }
    must(zor::db::exec_batch(conn->get(), "COMMIT").has_value(), state);
  }
  state.SetItemsProcessed(state.iterations());
}

// Rates follow wall time: 2000 iterations in 4 s would show as 500 items per second.
BENCHMARK(BM_EnqueuePerOperation)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_EnqueueHeldConnection)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_PendingMarkPerOperation)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_PendingMarkHeldConnection)->Iterations(kIterations)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
