// Broker: the daemon's session host on one local socket. The accept loop starts one thread per
// client; each checks the client's hello, then reads framed requests and hands each, by its kind,
// to a request handler, until the client's stream ends. Sessions belong to the broker, not to the
// connection that made them: a client that disconnects is only detached. Every thread the broker
// starts (connections, and each session's output reader, input writer, senders, inject worker and
// exit watcher) runs in its task group; shutdown ends them all and joins them.
//
// Shared ownership: connection threads and the embedder hold the Broker. The
// session table is behind its own mutex (see SessionTable); the effect journal and the optional
// network host are shared with the handlers. Lock order: session table, then a session's SharedLog,
// and a ConnWriter lock is a leaf.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/effect.hpp"
#include "daemon/core/handler.hpp"
#include "daemon/core/outputlog.hpp"
#include "daemon/core/session.hpp"
#include "daemon/ipc/transport.hpp"
#include "platform/fdlimit.hpp"
#include "platform/taskgroup.hpp"

namespace zor::nethost {
class NetHost;
}

namespace zor::broker {

inline constexpr size_t kOutputRingCapacity = 4096;  // chunks kept per session
inline constexpr std::chrono::milliseconds kHelloTimeout{10000};  // for a client's whole hello

// The time rules of a broker; tests shorten or replace them.
struct Tuning {
  std::chrono::milliseconds send_timeout = kClientStale;  // bound on one frame's write to a client
  // The clock of every client's time rules (the write bound, the floor, the controller drop rule)
  // and of the exit's wait for the last output.
  Clock clock;
  std::chrono::milliseconds reader_end_wait{500};         // output drain allowed after a child's exit
  std::chrono::milliseconds hello_timeout = kHelloTimeout;  // a connection without its hello by then closes
};

class Broker {
 public:
  // bind_with the name, effects_log_path(), no network host and a ring of 4096 chunks.
  static IoResult<std::shared_ptr<Broker>> bind(std::string_view socket_name);
  // Binding also raises the process's soft open-file limit to its hard limit, for the whole process
  // and for good: every client and every session holds descriptors. Programs started afterwards
  // still get the limit from before the raise (see platform/fdlimit.hpp).
  // daemon-effects.log directly under the home directory.
  static std::filesystem::path effects_log_path();
  static IoResult<std::shared_ptr<Broker>> bind_with(std::string_view socket_name,
                                                     const std::filesystem::path& effects_path,
                                                     std::shared_ptr<nethost::NetHost> net,
                                                     size_t output_ring_capacity, Tuning tuning = {});

  // Accepts clients until stop_accepting or shutdown (then succeeds) or until an accept fails for
  // good (then gives that error). When no descriptor is left for a waiting client, it is taken off
  // the socket with a spare one and closed at once.
  static IoResult<void> serve(const std::shared_ptr<Broker>& broker);
  // Serves one accepted client to the end of its stream; fails only with the hello's error, also
  // when the whole hello has not arrived within the tuning's hello_timeout.
  static IoResult<void> handle_connection(const std::shared_ptr<Broker>& broker, transport::Stream stream);
  // Wakes the accept loop, which then returns; connections and sessions keep running.
  void stop_accepting();
  // Ends the broker: stops accepting and gives up the socket's name (its socket file and lock file
  // are removed, so the name may be bound again at once), shuts every client's socket down (so
  // blocked reads and writes return), lets every subscriber go, takes every session out of the
  // table and kills every process of it as "kill" does (the exit watcher reaps the child), lets
  // the record publisher write what is pending by the deadline, then joins the broker's threads
  // until the deadline. Gives the names of the threads still running then, also written as one
  // BROKER_SHUTDOWN line on stderr. Later calls only join again. The embedder's serve thread is
  // its own to join.
  std::vector<std::string> shutdown(std::chrono::steady_clock::time_point deadline);

  std::optional<uint32_t> session_pid(uint64_t session_id) const;
  size_t session_count() const;

  SessionTable& sessions() const { return *sessions_; }
  const std::shared_ptr<SessionTable>& sessions_ptr() const { return sessions_; }
  effect::EffectJournal& effects() const { return *effects_; }
  const std::shared_ptr<nethost::NetHost>& net() const { return net_; }
  size_t output_ring_capacity() const { return output_ring_capacity_; }
  const Tuning& tuning() const { return tuning_; }
  // Where every thread of the broker and its sessions runs.
  tasks::TaskGroup& tasks() const { return *tasks_; }
  const std::shared_ptr<tasks::TaskGroup>& tasks_ptr() const { return tasks_; }
  // Writes the sessions' agent-record fields from a thread of its own.
  const std::shared_ptr<Publisher>& publisher() const { return publisher_; }
  // The set-once slot of the flag a "brain-restart" raises; false when it was already filled.
  bool install_restart_signal(std::shared_ptr<std::atomic<bool>> flag);
  std::shared_ptr<std::atomic<bool>> restart_signal() const;

  // Ids 1, 2, 3, ...: a spawn takes the current value once its child has started.
  std::atomic<uint64_t> next_session_id{1};

  Broker(transport::Listener listener, std::shared_ptr<effect::EffectJournal> effects,
         std::shared_ptr<nethost::NetHost> net, size_t output_ring_capacity, Tuning tuning);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  // Shuts down with a deadline tasks::kShutdownWait away unless shutdown was called.
  ~Broker();

  // The sockets of the clients being served, so shutdown can end their reads.
  struct Clients {
    std::mutex mu;  // guards fds, closed; a leaf lock
    std::map<uint64_t, int> fds;
    uint64_t next_id = 0;
    bool closed = false;  // set by shutdown: a socket registered later is shut down at once
  };

  // The connections refused so far and not yet counted in a BROKER_CONNECTION_REFUSED line. At a
  // limit they come in bursts: the first is said at once, the rest in a line per reason a second
  // after the last line at the soonest, or once no client waits any more.
  struct Refusals {
    std::mutex mu;  // guards everything below; a leaf lock, let go before a line is written
    std::map<std::string, uint64_t> counted;  // by reason
    std::chrono::steady_clock::time_point said_at;
    bool said = false;
  };

 private:
  transport::Listener listener_;
  fdlimit::SpareFd spare_;  // held from the start; used by the accepting thread alone
  std::shared_ptr<SessionTable> sessions_;
  std::shared_ptr<effect::EffectJournal> effects_;
  std::shared_ptr<nethost::NetHost> net_;
  size_t output_ring_capacity_;
  Tuning tuning_;
  std::shared_ptr<tasks::TaskGroup> tasks_;
  std::shared_ptr<Publisher> publisher_;  // its writer is a task of tasks_
  mutable std::mutex restart_mu_;  // guards restart_signal_; a leaf lock
  std::shared_ptr<std::atomic<bool>> restart_signal_;
  Clients clients_;
  Refusals refusals_;
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> stopping_{false};  // set before the listener is woken: its accept's failure is the end
};

// The handler of a request kind, in the order kinds are tried; nullptr for an unknown kind.
Handler find_handler(std::string_view kind);

}  // namespace zor::broker
