#include "live/ingest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "proto/envelope.hpp"
#include "proto/unicode.hpp"
#include "store/contextstore.hpp"
#include "store/perch.hpp"

namespace zor::ingest {

namespace {

struct DropText {
  std::string text;
  struct stat seen;
};

// The drop's bytes together with the identity of the file they came from.
IoResult<DropText> read_drop(const fs::path& path) {
  DropText out{};
  auto fd = open_regular(path.c_str(), out.seen);
  if (!fd) return io_fail(fd.error());
  if (auto r = read_to_end(fd->get(), out.text); !r) return tl::unexpected(r.error());
  if (!env::is_utf8(out.text)) return io_fail(IoError::invalid_data("stream did not contain valid UTF-8"));
  return out;
}

// Two looks at a drop's name saw the same file as it was: nothing was written to it, cut, replaced
// or renamed in between (each of those moves the change time, which no writer can set).
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The last look at each drop that could not be read, by the drop's path. An agent writes its drop
// in place, so a pulse can catch one part way (half of a character, say); such a drop is judged
// only when a later pulse finds it unchanged and still unreadable. Held in memory only: after a
// restart a drop is looked at once more before it is set aside. Any thread may call.
class UnreadableLooks {
 public:
  // True when the last look at path found it unreadable and as it is now; otherwise this look is
  // the one the next is held against.
  bool unchanged_since_last(const std::string& path, const struct stat& now) {
    std::lock_guard lock(mu_);
    auto it = looks_.find(path);
    if (it != looks_.end() && same_file(it->second, now)) return true;
    // A host has at most four drop names; past the bound the looks are forgotten, which costs each
    // unreadable drop one more pulse.
    if (it == looks_.end() && looks_.size() >= kMaxLooks) looks_.clear();
    looks_.insert_or_assign(path, now);
    return false;
  }

  void forget(const std::string& path) {
    std::lock_guard lock(mu_);
    looks_.erase(path);
  }

 private:
  static constexpr size_t kMaxLooks = 256;  // drop paths
  std::mutex mu_;                           // guards looks_; no other lock is taken under it
  std::map<std::string, struct stat> looks_;
};

UnreadableLooks& unreadable_looks() {
  static UnreadableLooks looks;
  return looks;
}

// The agent may write its next drop while this one is being merged; that newer file must survive.
IoResult<void> remove_drop(const fs::path& path, const struct stat& seen) {
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0) {
    if (errno == ENOENT) return {};
    return errno_fail(errno);
  }
  if (!same_file(seen, now)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_fail(errno);
  return {};
}

std::string_view kind_suffix(DropKind kind) {
  return kind == DropKind::Commune ? "-commune.md" : "-signoff.md";
}

// A drop the pulse cannot read would fail every pulse after it and hide the drops behind it: it
// is moved out of ingest's way under "<drop name>.unreadable-<now_ms>", kept for whoever wants to
// look at it. That name must fit the folder's file-name limit whatever the agent's name, so the
// agent's part is cut short as far as needed, between characters; the kind's suffix stays.
IoResult<fs::path> set_aside(const fs::path& drop_dir, DropKind kind, std::string_view agent, uint64_t now_ms) {
  UniqueFd dir(::open(drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno_fail(errno);
  const long limit = ::fpathconf(dir.get(), _PC_NAME_MAX);
  const size_t name_max = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
  const std::string from = drop_file_name(kind, agent);
  for (int n = 0;; ++n) {
    std::string suffix = fmt::format("{}.unreadable-{}", kind_suffix(kind), now_ms);
    if (n > 0) suffix += fmt::format("-{}", n);
    const size_t room = name_max > suffix.size() ? name_max - suffix.size() : 0;
    std::string aside(agent.substr(0, unicode::boundary_at_most(agent, room)));
    aside += suffix;
    if (::renameat2(dir.get(), from.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) == 0)
      return drop_dir / aside;
    if (errno != EEXIST || n == 99) return errno_fail(errno);
  }
}

// A block with nothing in it but the Source line that heads an echo's drop (an echo that printed
// nothing): merged, it would replace the context with an empty one.
bool says_nothing(std::string_view block) {
  constexpr std::string_view kSourceLine = "Source: ";
  if (block.starts_with(kSourceLine)) {
    size_t lf = block.find('\n');
    block = lf == std::string_view::npos ? std::string_view() : block.substr(lf + 1);
  }
  return unicode::trim(block).empty();
}

}  // namespace

std::string drop_file_name(DropKind kind, std::string_view agent) {
  return fmt::format("{}{}", agent, kind_suffix(kind));
}

IoResult<std::vector<IngestedDrop>> ingest_drops(const fs::path& drop_dir, std::string_view agent,
                                                 std::string_view project, uint64_t now_ms,
                                                 uint64_t merge_window_ms) {
  std::vector<IngestedDrop> out;
  for (DropKind kind : {DropKind::Commune, DropKind::Signoff}) {
    // The agent's name is one path component like everywhere else (a '/' would reach outside the
    // drop directory), even where the drop file's name would pass without that.
    if (!perch::is_component(agent))
      return io_fail(IoError(IoKind::InvalidInput, perch::PerchError(std::string(agent)).message()));
    fs::path path = drop_dir / drop_file_name(kind, agent);
    UnreadableLooks& looks = unreadable_looks();
    // A link at the drop's name counts as there, and the read refuses it.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      looks.forget(path);
      continue;
    }

    auto drop = read_drop(path);
    if (!drop) {
      // The look after the failed read is the one held against the next pulse's, so a write that
      // lands during the read counts as a change.
      if (::lstat(path.c_str(), &st) != 0) {
        looks.forget(path);
        continue;
      }
      if (!looks.unchanged_since_last(path, st)) continue;
      auto aside = set_aside(drop_dir, kind, agent, now_ms);
      if (!aside) return io_fail(aside.error());
      looks.forget(path);
      diag::line(fmt::format("DROP_SET_ASIDE: {} -> {}: {}", path.string(), aside->string(),
                             drop.error().message()));
      continue;
    }
    looks.forget(path);
    auto merges = merge_drop(agent, project, drop->text, now_ms, merge_window_ms);
    if (!merges) return io_fail(merges.error());
    if (auto ok = remove_drop(path, drop->seen); !ok) return io_fail(ok.error());
    out.push_back(IngestedDrop{kind, std::move(path), std::move(*merges)});
  }
  return out;
}

IoResult<Merges> merge_drop(std::string_view agent, std::string_view project, std::string_view text,
                            uint64_t now_ms, uint64_t merge_window_ms) {
  envelope::ContextBlocks blocks = envelope::split_context_blocks(text);
  auto store = contextstore::ContextStore::open();
  if (!store) return io_fail(store.error());

  Merges out;
  // A suppressed block leaves its file as it was, so there is nothing to commit for it.
  auto merge = [&](ContextTarget target, const std::optional<std::string>& block, auto ensure,
                   auto commit) -> IoResult<void> {
    if (!block || says_nothing(*block)) return {};
    IoResult<fs::path> path = ensure();
    if (!path) return io_fail(path.error());
    auto outcome =
        context::merge_into_context(*path, *block, context::ProvenanceSource::Llm, now_ms, merge_window_ms);
    if (!outcome) return io_fail(outcome.error());
    if (outcome->kind == context::MergeOutcome::Written) {
      if (auto committed = commit(); !committed) return io_fail(committed.error());
    }
    out.emplace_back(target, *outcome);
    return {};
  };
  const contextstore::ContextStore& cs = *store;
  auto live = merge(
      ContextTarget::Live, blocks.live, [&] { return cs.ensure_live(agent); },
      [&] { return cs.commit_live(agent, fmt::format("commune: live ({})", agent)); });
  if (!live) return io_fail(live.error());
  auto proj = merge(
      ContextTarget::Project, blocks.project, [&] { return cs.ensure_project(project, agent); },
      [&] { return cs.commit_project(project, fmt::format("commune: project ({})", agent)); });
  if (!proj) return io_fail(proj.error());
  return out;
}

bool take_more_done(std::string_view agent, std::optional<std::string_view> parent) {
  auto path = perch::more_done_path(agent, parent);
  if (!path) return false;
  struct stat st;
  if (::lstat(path->c_str(), &st) != 0) return false;
  ::unlink(path->c_str());
  return true;
}

}  // namespace zor::ingest
