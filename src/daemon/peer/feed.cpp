#include "daemon/peer/feed.hpp"

#include <system_error>
#include <thread>

#include "platform/diag.hpp"

namespace zor::nethost {

namespace {

using FeedQueue = broker::BoundedQueue<FeedItem>;

void send_feed(broker::ConnWriterPtr writer, Replay replay, std::shared_ptr<FeedQueue> queue,
               std::shared_ptr<std::atomic<size_t>> queued_bytes) {
  bool ok = !replay || replay(*writer);
  replay = nullptr;
  while (ok) {
    auto item = queue->pop();
    if (!item) break;
    ok = writer->send(item->env);
    queued_bytes->fetch_sub(item->bytes);
  }
  // Nothing more is taken, so the log sees a sender that ended as a subscriber that fell behind.
  queue->abandon();
}

}  // namespace

void write_notes(const Notes& notes) {
  for (const auto& line : notes) diag::line(line);
}

IoResult<Feed> Feed::start(tasks::TaskGroup& tasks, broker::ConnWriterPtr writer, Replay replay, size_t queue,
                           size_t queue_bytes) {
  auto q = std::make_shared<FeedQueue>(queue);
  auto bytes = std::make_shared<std::atomic<size_t>>(0);
  if (!tasks.spawn("feed-sender", [writer, replay = std::move(replay), q, bytes]() mutable {
        send_feed(std::move(writer), std::move(replay), std::move(q), std::move(bytes));
      })) {
    return io_fail(IoError(IoKind::Other, "no thread for the sender"));
  }
  return Feed(broker::QueueSender<FeedItem>(std::move(q)), std::move(bytes), std::move(writer), queue_bytes);
}

bool Feed::offer(frame::Envelope env, size_t bytes) {
  if (queued_bytes_->load() + bytes > queue_bytes_) return false;
  queued_bytes_->fetch_add(bytes);
  if (queue_.try_push(FeedItem{std::move(env), bytes}) == broker::Offer::Accepted) return true;
  queued_bytes_->fetch_sub(bytes);
  return false;
}

}  // namespace zor::nethost
