#include "live/ingest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The agent may write its next drop while this one is being merged; that newer file must survive.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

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

// A drop the pulse cannot read would fail every pulse after it and hide the drops behind it: it
// is moved out of ingest's way under a name that says so, kept for whoever wants to look at it.
IoResult<fs::path> set_aside(const fs::path& path, uint64_t now_ms) {
  for (int n = 0;; ++n) {
    fs::path aside = path;
    aside += n == 0 ? fmt::format(".unreadable-{}", now_ms) : fmt::format(".unreadable-{}-{}", now_ms, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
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
  return fmt::format("{}{}", agent, kind == DropKind::Commune ? "-commune.md" : "-signoff.md");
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
    // A link at the drop's name counts as there, and the read refuses it.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;

    auto drop = read_drop(path);
    if (!drop) {
      auto aside = set_aside(path, now_ms);
      if (!aside) return io_fail(aside.error());
      diag::line(fmt::format("DROP_SET_ASIDE: {} -> {}: {}", path.string(), aside->string(),
                             drop.error().message()));
      continue;
    }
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
