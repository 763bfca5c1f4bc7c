#include "daemon/peer/feed.hpp"

#include "daemon/ipc/msg.hpp"
#include "platform/diag.hpp"

namespace zor::nethost {

Charge::Charge(ByteCount a, uint64_t a_bytes, ByteCount b, uint64_t b_bytes)
    : a_(std::move(a)), b_(std::move(b)), a_bytes_(a_ ? a_bytes : 0), b_bytes_(b_ ? b_bytes : 0) {
  if (a_) a_->fetch_add(a_bytes_);
  if (b_) b_->fetch_add(b_bytes_);
}

Charge::Charge(Charge&& o) noexcept
    : a_(std::move(o.a_)), b_(std::move(o.b_)), a_bytes_(o.a_bytes_), b_bytes_(o.b_bytes_) {
  o.a_bytes_ = o.b_bytes_ = 0;
}

Charge& Charge::operator=(Charge&& o) noexcept {
  if (this != &o) {
    give_back();
    a_ = std::move(o.a_);
    b_ = std::move(o.b_);
    a_bytes_ = o.a_bytes_;
    b_bytes_ = o.b_bytes_;
    o.a_bytes_ = o.b_bytes_ = 0;
  }
  return *this;
}

Charge::~Charge() {
  give_back();
}

void Charge::give_back() {
  if (a_) a_->fetch_sub(a_bytes_);
  if (b_) b_->fetch_sub(b_bytes_);
  a_bytes_ = b_bytes_ = 0;
}

// What the feed and its sender share.
struct Feed::State {
  FeedOptions options;
  ByteCount held = std::make_shared<std::atomic<uint64_t>>(0);  // queued events and the frame being written
  std::atomic<uint64_t> writing{0};  // the part of held the sender is writing
  std::atomic<bool> let_go{false};
  std::atomic<bool> told{false};  // the client is to hear that it was let go
};

// One queued event: an envelope, or a stream's data event held as its chunk. It counts its frame's
// size against the feed; against the host, only what the chunk does not count already.
struct Feed::Item {
  std::optional<frame::Envelope> env;
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  ChunkRef chunk;
  uint64_t next_seq = 0;
  uint64_t bytes = 0;
  Charge charge;
};

void write_notes(const Notes& notes) {
  for (const auto& line : notes) diag::line(line);
}

IoResult<Feed> Feed::start(tasks::TaskGroup& tasks, broker::ConnWriterPtr writer, Replay replay,
                           FeedOptions options) {
  using Queue = broker::BoundedQueue<Item>;
  auto q = std::make_shared<Queue>(options.queue);
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  auto send = [writer, replay = std::move(replay), q, state]() mutable {
    uint64_t next = state->options.first_seq;
    bool ok = !replay || replay(*writer, next);
    replay = nullptr;
    while (ok) {
      auto item = q->pop();
      if (!item) break;
      const std::string frame = broker::frame_for_client(
          item->chunk ? msg::net_stream_data_event(item->stream_id, item->seq, item->chunk->text()) : *item->env);
      const uint64_t after = item->next_seq;
      // Only the frame is held while the client takes it.
      Charge writing(state->held, frame.size(), state->options.host, frame.size());
      item.reset();
      state->writing.store(frame.size());
      ok = writer->send_frame(frame);
      state->writing.store(0);
      if (ok) next = after;
    }
    // Nothing more is taken, so the log sees a sender that ended as a subscriber that fell behind.
    q->abandon();
    if (ok && state->told.load() && state->options.behind) broker::send_error(*writer, state->options.behind(next));
  };
  if (!tasks.spawn("feed-sender", std::move(send))) return io_fail(IoError(IoKind::Other, "no thread for the sender"));
  return Feed(broker::QueueSender<Item>(std::move(q)), std::move(state), std::move(writer));
}

Feed::Feed(broker::QueueSender<Item> queue, std::shared_ptr<State> state, broker::ConnWriterPtr writer)
    : queue_(std::move(queue)), state_(std::move(state)), writer_(std::move(writer)) {}
Feed::Feed(Feed&&) noexcept = default;
Feed& Feed::operator=(Feed&&) noexcept = default;
Feed::~Feed() = default;

size_t Feed::queued() const {
  return queue_.queue() ? queue_.queue()->size() : 0;
}

bool Feed::push(Item item) {
  if (state_->let_go.load() || state_->held->load() + item.bytes > state_->options.queue_bytes) return false;
  item.charge = Charge(state_->held, item.bytes, state_->options.host, item.chunk ? kEventOverhead : item.bytes);
  return queue_.try_push(std::move(item)) == broker::Offer::Accepted;
}

bool Feed::offer(frame::Envelope env, uint64_t next_seq) {
  Item item;
  item.env = std::move(env);
  item.next_seq = next_seq;
  item.bytes = kEventOverhead;
  return push(std::move(item));
}

bool Feed::offer_data(uint64_t stream_id, uint64_t seq, ChunkRef chunk) {
  Item item;
  item.stream_id = stream_id;
  item.seq = seq;
  item.next_seq = seq + 1;
  item.bytes = event_bytes(chunk->size());
  item.chunk = std::move(chunk);
  return push(std::move(item));
}

void Feed::let_go(bool told) {
  state_->told.store(told);
  state_->let_go.store(true);
  if (queue_.queue()) queue_.queue()->abandon();
}

uint64_t Feed::held_bytes() const {
  return state_->held->load();
}

uint64_t Feed::queued_bytes() const {
  const uint64_t held = state_->held->load(), writing = state_->writing.load();
  return held > writing ? held - writing : 0;
}

}  // namespace zor::nethost
