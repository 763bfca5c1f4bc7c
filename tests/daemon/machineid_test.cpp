#include "daemon/start/machineid.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fd.hpp"
#include "platform/lockfile.hpp"
#include "platform/process.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::machineid {
namespace {

using zor::testing::JoiningThread;
using zor::testing::read_file;
using zor::testing::read_line;
using zor::testing::write_file;

// How long a look at the id is given before the test gives up on it: only a look that waits on
// what stands at the id's name gets near it, however loaded the machine.
constexpr std::chrono::seconds kHang{120};

// A socket bound at path while it lives.
UniqueFd bind_socket_at(const std::filesystem::path& path) {
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return sock;
}

class MachineId : public zor::testing::TempHome {
 protected:
  std::filesystem::path id_file() const { return home() / "identity" / "machine-id"; }
  std::filesystem::path src(const char* name, const std::string& text) {
    auto p = home() / name;
    write_file(p, text);
    return p;
  }
  // machine_id_file on a thread of its own, given kHang: a look still going then fails the test
  // and is let go by unstick, which is told whether the look is done.
  std::optional<std::string> look_on_a_thread(const std::function<void(const std::atomic<bool>&)>& unstick) {
    std::optional<std::string> got;
    std::atomic<bool> done{false};
    {
      JoiningThread looking(
          [&] {
            got = machine_id_file();
            done = true;
          },
          [&] { unstick(done); });
      EXPECT_TRUE(zor::testing::eventually([&] { return done.load(); }, kHang)) << "the look waits on";
    }
    return got;
  }
  // A folder at the id's name, one that holds a file "kept" or an empty one.
  void plant_folder(bool holding_a_file) {
    std::filesystem::create_directory(id_file());
    if (holding_a_file) write_file(id_file() / "kept", "mine");
  }
};

TEST_F(MachineId, HashVectorsAndTrimming) {
  EXPECT_EQ(hash_machine_guid("abc"), "3b6859d50749a34441b529a2cb282da07935b393173aeb8ddb192a6d8d22c04f");
  EXPECT_EQ(hash_machine_guid("  abc\n"), hash_machine_guid("abc"));
}

TEST_F(MachineId, GuidSourceWinsAndTheFileIsNotTouched) {
  auto guid = src("mid", "0123456789abcdef0123456789ABCDEF\n");
  auto id = machine_id({home() / "absent", src("bad", "uninitialized\n"), guid});
  EXPECT_EQ(id, "b9a1f6c083789e5b0bf4198b9147f869c057cd2b9d3571e7a3ba4d63dfb61fca");
  EXPECT_FALSE(std::filesystem::exists(id_file()));
}

TEST_F(MachineId, FileIsCreatedOnceAndStable) {
  auto first = machine_id({home() / "absent"});
  ASSERT_TRUE(first);
  std::string text = read_file(id_file());
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*first, hash_machine_guid(text));
  EXPECT_EQ(machine_id({home() / "absent"}), first);
  struct stat st {};
  ASSERT_EQ(::stat(id_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MachineId, BlankOrNonUtf8FileIsReplacedPaddedIdIsKept) {
  std::filesystem::create_directories(id_file().parent_path());
  // U+3000 and U+00A0 are white space as much as a blank is.
  for (const char* bad : {"  \n\t", "\xff\xfe", "\u3000\u00a0"}) {
    write_file(id_file(), bad);
    auto fresh = machine_id_file();
    ASSERT_TRUE(fresh) << bad;
    EXPECT_EQ(fresh->size(), 64u) << bad;
    EXPECT_EQ(read_file(id_file()), *fresh);
  }
  for (const char* padded : {"  my-id \n", "\u3000my-id\u00a0\u2029"}) {
    write_file(id_file(), padded);
    EXPECT_EQ(machine_id_file(), "my-id") << padded;
    EXPECT_EQ(read_file(id_file()), padded);
  }
  EXPECT_EQ(hash_machine_guid("\u3000my-id\u00a0"), hash_machine_guid("my-id"));
}

// What stands at the id's name and is not a regular file counts as unreadable: it is replaced by a
// new id, a link's target is neither read nor written, a FIFO nobody writes holds nothing up, and
// what a folder there holds is kept beside it.
TEST_F(MachineId, AnythingButARegularFileAtItsNameIsReplacedByANewIdWithoutFollowingOrWaiting) {
  std::filesystem::create_directories(id_file().parent_path());
  const auto victim = src("victim", "0123456789abcdef0123456789abcdef");
  const auto victim_dir = home() / "victim-dir";
  std::filesystem::create_directories(victim_dir);
  zor::testing::StderrCapture err;
  UniqueFd sock;
  const std::vector<std::pair<const char*, std::function<void()>>> planted = {
      {"link", [&] { std::filesystem::create_symlink(victim, id_file()); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(id_file().c_str(), 0600), 0); }},
      {"empty folder", [&] { plant_folder(false); }},
      {"folder holding a file", [&] { plant_folder(true); }},
      {"link to a folder", [&] { std::filesystem::create_directory_symlink(victim_dir, id_file()); }},
      {"socket", [&] { sock = bind_socket_at(id_file()); }},
  };
  for (const auto& [what, plant] : planted) {
    std::filesystem::remove(id_file());
    plant();
    const auto got = look_on_a_thread([&](const std::atomic<bool>& done) {
      // Let a reader stuck on the FIFO go: a writer that comes and goes gives it an empty read.
      while (!done) {
        int w = ::open(id_file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
        std::this_thread::yield();
      }
    });
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->size(), 64u) << what;
    EXPECT_NE(*got, read_file(victim)) << what;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(id_file()))) << what;
    EXPECT_EQ(read_file(id_file()), *got) << what;
    EXPECT_EQ(machine_id_file(), got) << what;
  }
  EXPECT_EQ(read_file(victim), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(std::filesystem::is_empty(victim_dir));
  // The folder's file is where the folder went, beside the new id.
  size_t kept = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(id_file().parent_path())) {
    kept += e.path().filename() == "kept" && read_file(e.path()) == "mine";
  }
  EXPECT_EQ(kept, 1u);
  EXPECT_NE(err.text().find("MACHINE_ID_SET_ASIDE:" + id_file().native() + " -> " + id_file().native() +
                            ".unreadable-"),
            std::string::npos)
      << err.text();
}

// A process of its own that reads the id each time it is told to.
struct Repairer {
  std::optional<process::Child> child;
  UniqueFd to;    // a line here starts one look; its end ends the process
  UniqueFd from;  // what each look gave

  Repairer() {
    auto in = process::make_pipe();
    auto out = process::make_pipe();
    if (!in || !out) return;
    auto started = process::spawn({.program = ZOR_TEST_HELPER,
                                   .args = {"machine-id-rounds"},
                                   .in = process::Stdio::fd(in->first.get()),
                                   .out = process::Stdio::fd(out->second.get()),
                                   .err = process::Stdio::null()});
    if (!started) return;
    child.emplace(std::move(*started));
    to = std::move(in->second);
    from = std::move(out->first);
  }
};

// Four processes that find the same broken id, or none, at once: the id that got there first is
// the one all of them give, and the one at its name. A socket at the name, which cannot even be
// opened, is among them: the one who finds it gone when it looks again reads what replaced it.
TEST_F(MachineId, ProcessesRepairingTheIdAtOnceAllEndWithTheOneThatWon) {
  std::filesystem::create_directories(id_file().parent_path());
  const auto victim = src("victim", "not the id");
  UniqueFd sock;
  const std::vector<std::pair<const char*, std::function<void()>>> broken = {
      {"missing", [] {}},
      {"blank file", [&] { write_file(id_file(), " \n"); }},
      {"empty folder", [&] { plant_folder(false); }},
      {"folder holding a file", [&] { plant_folder(true); }},
      {"link", [&] { std::filesystem::create_symlink(victim, id_file()); }},
      {"socket", [&] { sock = bind_socket_at(id_file()); }},
  };
  std::array<Repairer, 4> racers;
  for (const auto& r : racers) ASSERT_TRUE(r.child);
  // The socket's rounds are most of them: a racer that loses to the replacement does so rarely.
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const size_t kind = round < 50 ? static_cast<size_t>(round) % broken.size() : broken.size() - 1;
    const auto& [what, plant] = broken[kind];
    SCOPED_TRACE(::testing::Message() << what << ", round " << round);
    std::filesystem::remove_all(id_file());
    plant();
    for (const auto& r : racers) ASSERT_EQ(::write(r.to.get(), "\n", 1), 1);
    const std::string first = read_line(racers[0].from.get());
    ASSERT_EQ(first.size(), 64u) << first;
    for (size_t i = 1; i < racers.size(); ++i) {
      ASSERT_EQ(read_line(racers[i].from.get()), first) << "racer " << i;
    }
    ASSERT_EQ(read_file(id_file()), first);
  }
  EXPECT_EQ(read_file(victim), "not the id");
  for (const auto& e : std::filesystem::directory_iterator(id_file().parent_path())) {
    EXPECT_EQ(e.path().filename().native().find(".tmp."), std::string::npos) << e.path() << " was left behind";
  }
  for (Repairer& r : racers) {
    r.to.reset();
    auto status = r.child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
}

// What stands at the lock's name and is no lock file is dealt with as a broken id is: replaced by a
// lock file (a folder holding anything moved aside), and the id is repaired. A link there is not
// followed: what it points at is neither written nor given another mode.
TEST_F(MachineId, ABrokenEntryAtTheLockNameIsReplacedAndTheIdRepaired) {
  const auto lock = id_file().parent_path() / ".machine-id.lock";
  std::filesystem::create_directories(id_file().parent_path());
  const auto victim = src("victim", "theirs");
  std::filesystem::permissions(victim, std::filesystem::perms(0644));
  zor::testing::StderrCapture err;
  UniqueFd sock;
  const std::vector<std::pair<const char*, std::function<void()>>> planted = {
      {"empty folder", [&] { std::filesystem::create_directory(lock); }},
      {"folder holding a file",
       [&] {
         std::filesystem::create_directory(lock);
         write_file(lock / "kept", "mine");
       }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"link", [&] { std::filesystem::create_symlink(victim, lock); }},
      {"dangling link", [&] { std::filesystem::create_symlink(home() / "nowhere", lock); }},
      {"socket", [&] { sock = bind_socket_at(lock); }},
      // Unreadable only to a process without the right to read anything (CI runs as root).
      {"unreadable file",
       [&] {
         write_file(lock, "");
         std::filesystem::permissions(lock, std::filesystem::perms::none);
       }},
  };
  for (const auto& [what, plant] : planted) {
    SCOPED_TRACE(what);
    std::filesystem::remove(lock);
    plant();
    write_file(id_file(), " \n");
    const auto got = machine_id_file();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 64u);
    EXPECT_EQ(read_file(id_file()), *got);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock)));
  }
  EXPECT_EQ(read_file(victim), "theirs");
  EXPECT_EQ(std::filesystem::status(victim).permissions(), std::filesystem::perms(0644));
  EXPECT_FALSE(std::filesystem::exists(home() / "nowhere"));
  const std::string aside = "MACHINE_ID_SET_ASIDE:" + lock.native() + " -> " + lock.native() + ".unreadable-";
  EXPECT_NE(err.text().find(aside), std::string::npos)
      << err.text();
}

// A repair waits for a lock another process holds (here one that never lets go) only so long:
// it gives no id, says who held the lock, and leaves the broken id as it is for a later look.
TEST_F(MachineId, ARepairWaitsForAHeldLockAtMostItsBoundAndNamesTheHolder) {
  const auto lock = id_file().parent_path() / ".machine-id.lock";
  std::filesystem::create_directories(id_file().parent_path());
  write_file(id_file(), " \n");
  zor::testing::StderrCapture err;
  auto held = lockfile::LockFile::take(lock, lockfile::LockMode::Exclusive, lockfile::Wait::none());
  ASSERT_TRUE(held);
  const auto got = look_on_a_thread([&](const std::atomic<bool>& done) {
    if (!done) held = lockfile::LockFile::open(home() / "other.lock");
  });
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(read_file(id_file()), " \n");
  const std::string told = fmt::format("MACHINE_ID_LOCK_HELD:{} held for 5000 ms by pid {} (", lock.native(), ::getpid());
  EXPECT_NE(err.text().find(told), std::string::npos)
      << err.text();
  // Once the holder lets go, the next look repairs it.
  held = lockfile::LockFile::open(home() / "other.lock");
  const auto repaired = machine_id_file();
  ASSERT_TRUE(repaired);
  EXPECT_EQ(read_file(id_file()), *repaired);
}

}  // namespace
}  // namespace zor::machineid
