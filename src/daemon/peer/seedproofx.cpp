/*
 * Lets two connected peers prove to each other which subnet seeds they hold, then swap roster rows
 * and newer seeds. exchange gets one stream and runs dialer_side or acceptor_side, which mirror
 * each other: offers with nonces, one proof message per common name, then, with hooks, rows and
 * seed pushes. In every step the dialer writes first and the acceptor reads first, so a change of
 * order must be made on both sides. judge sorts the names into verified and stale; incoming rows
 * and seeds are used only for verified names, and outgoing seeds go only to stale ones.
 */
#include "daemon/peer/seedproofx.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "net/bebytes.hpp"
#include "proto/unicode.hpp"

namespace zor::seedproofx {

namespace {

using seedproof::MeshKey;
using seedproof::ProofPair;
using seedproof::SeedProofInput;
using seedproof::SeedProofMsg;

// Holds what one proof is computed over, with its key.
struct Record {
  SeedProofInput input;
  MeshKey key{};

  Record(SeedProofInput in, MeshKey k) : input(std::move(in)), key(k) {}
  // Declaring the copies and the destructor leaves the type without a move, so moving a Record
  // copies it and the source still wipes its own key when destroyed.
  Record(const Record&) = default;
  Record& operator=(const Record&) = default;
  ~Record() { sodium_memzero(key.data(), key.size()); }
};

struct NameRecords {
  std::string name;
  Record current;
  std::optional<Record> previous;
};

// verified holds names the far side may exchange rows for; stale holds names where it proved only
// the previous seed and is due the current one.
struct Judged {
  SubnetSet verified;
  std::vector<std::string> stale;  // in the order of the common list
};

bool valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    size_t at = pos;
    // A real U+FFFD in the text also decodes to kReplacement, but takes three bytes; a replacement
    // that consumed any other number marks malformed input.
    if (unicode::next(text, pos) == unicode::kReplacement && pos - at != 3) return false;
  }
  return true;
}

seedproof::Nonce fresh_nonce() {
  seedproof::Nonce n{};
  // A newly generated signing key serves as the random source; its seed becomes the nonce and the
  // local copy is cleared.
  auto seed = identity::signing_key_generate().seed();
  std::copy(seed.begin(), seed.end(), n.begin());
  sodium_memzero(seed.data(), seed.size());
  return n;
}

IoResult<void> write_body(pairing::SendStream& send, const SeedProofMsg& msg) {
  return write_msg(send, msg.encode());
}

// A failed read, a bad length, an undecodable body and a message of another kind all give nothing,
// and the callers then abandon the exchange.
template <class V>
std::optional<V> read_variant(pairing::RecvStream& recv) {
  auto body = read_msg(recv, kMaxMsgLen);
  if (!body) return std::nullopt;
  auto msg = SeedProofMsg::decode(*body);
  if (!msg) return std::nullopt;
  auto* v = std::get_if<V>(&msg->body);
  if (v == nullptr) return std::nullopt;
  return std::move(*v);
}

// A follow-up body. One above the limit is refused but its bytes are skipped, so whatever the far
// side sends next is still read at a message boundary.
std::optional<Bytes> read_followup(pairing::RecvStream& recv) {
  std::array<uint8_t, 4> head{};
  if (!recv.read_exact(head)) return std::nullopt;
  uint32_t len = bebytes::get_u32(head.data());
  if (len == 0) return std::nullopt;
  if (len <= kMaxMsgLen) {
    Bytes body(len);
    if (!recv.read_exact(body)) return std::nullopt;
    return body;
  }
  std::array<uint8_t, 16384> sink{};
  // Reads in pieces of at most 16384 bytes: a length of 40000 is skipped as 16384, 16384 and 7232
  // if each read fills the buffer. A failure or the end of the stream stops it early.
  for (uint64_t left = len; left > 0;) {
    auto n = recv.read_up_to(std::span(sink.data(), std::min<uint64_t>(left, sink.size())));
    if (!n || *n == 0) break;
    left -= *n;
  }
  return std::nullopt;
}

Record make_record(const Side& side, const std::string& name, std::span<const uint8_t> seed, uint64_t epoch,
                   const seedproof::Nonce& dialer_nonce, const seedproof::Nonce& acceptor_nonce) {
  MeshKey key = seedproof::mesh_key(seed, name, epoch);
  Record r(SeedProofInput{name, epoch, side.dialer_key, side.acceptor_key, dialer_nonce, acceptor_nonce},
           key);
  // The record has its own copy of the key, so this one is cleared before returning.
  sodium_memzero(key.data(), key.size());
  return r;
}

// The result has one entry per common name in the same order, which judge relies on when it pairs
// records with received proofs by index. A name missing from the lookup fails the whole list.
std::optional<std::vector<NameRecords>> proof_records(const Side& side, const std::vector<std::string>& common,
                                                      const seedproof::Nonce& dialer_nonce,
                                                      const seedproof::Nonce& acceptor_nonce) {
  std::vector<NameRecords> out;
  for (const auto& name : common) {
    auto it = side.lookup.find(name);
    if (it == side.lookup.end()) return std::nullopt;
    const SubnetSeed& s = *it->second;
    NameRecords nr{name, make_record(side, name, s.seed, s.epoch, dialer_nonce, acceptor_nonce), std::nullopt};
    if (s.previous)
      nr.previous = make_record(side, name, s.previous->first, s.previous->second, dialer_nonce, acceptor_nonce);
    out.push_back(std::move(nr));
  }
  return out;
}

// Sends a proof for the current seed and, if one is kept, for the previous seed too. That lets a
// far side still on the older seed recognise this side: holding epochs 5 and 4, it can satisfy a
// peer that knows only 4.
SeedProofMsg own_proofs(const NameRecords& nr, MeetRole own) {
  SeedProofMsg::Proofs p;
  p.pairs.push_back({nr.current.input.epoch, seedproof::seed_proof(nr.current.input, nr.current.key, own)});
  if (nr.previous)
    p.pairs.push_back({nr.previous->input.epoch, seedproof::seed_proof(nr.previous->input, nr.previous->key, own)});
  return SeedProofMsg{std::move(p)};
}

// The epoch must match as well as the proof, so a proof for the previous epoch cannot count for
// the current one. Any of the received pairs may be the match.
bool proved(const Record& r, const std::vector<ProofPair>& pairs, MeetRole far) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const ProofPair& p) {
    return p.epoch == r.input.epoch && seedproof::verify_seed_proof(r.input, r.key, far, p.proof);
  });
}

// far is the role the proofs must have been made under, the opposite of this side's own. received
// must hold at least as many entries as records.
Judged judge(const Side& side, const std::vector<NameRecords>& records,
             const std::vector<std::vector<ProofPair>>& received, MeetRole far) {
  Judged out;
  for (size_t i = 0; i < records.size(); ++i) {
    const NameRecords& nr = records[i];
    bool current_ok = proved(nr.current, received[i], far);
    bool previous_ok = nr.previous && proved(*nr.previous, received[i], far);
    // Without hooks the standing is NoHooks, which is judged like AcceptPrevious.
    PeerStanding standing = side.hooks ? side.hooks->standing(nr.name, side.far_node_id) : PeerStanding::NoHooks;
    switch (standing) {
      case PeerStanding::AcceptPrevious:
      case PeerStanding::NoHooks:
        // Current wins over previous, so a name never lands in both lists. With epochs 5 and 4
        // held here, a far side proving only 4 becomes stale; under CurrentOnly the same proof
        // counts for nothing.
        if (current_ok) {
          out.verified.insert(nr.name);
        } else if (previous_ok) {
          out.stale.push_back(nr.name);
        }
        break;
      case PeerStanding::CurrentOnly:
        if (current_ok) out.verified.insert(nr.name);
        break;
      case PeerStanding::Refuse:
        break;
    }
  }
  return out;
}

// Drops rows and tombstones of subnets the far side did not prove, so it cannot change the roster
// of a subnet it merely names.
RosterRows only_verified(RosterRows in, const SubnetSet& verified) {
  std::erase_if(in.rows, [&](const roster::RosterEntry& e) { return !verified.count(e.subnet); });
  std::erase_if(in.tombstones, [&](const roster::Tombstone& t) { return !verified.count(t.subnet); });
  return in;
}

// Requires hooks, which the callers check. An unreadable or malformed body is passed over without
// ending the exchange.
void take_rows(pairing::RecvStream& recv, const Side& side, const SubnetSet& verified) {
  auto body = read_followup(recv);
  if (!body) return;
  auto rows = decode_roster_rows(*body);
  if (!rows) return;
  side.hooks->roster_in(only_verified(std::move(*rows), verified));
}

IoResult<void> give_rows(pairing::SendStream& send, const Side& side, const SubnetSet& verified) {
  return write_msg(send, encode_roster_rows(side.hooks->roster_out(verified, side.own_addr)));
}

void roster_step_dialer(pairing::SendStream& send, pairing::RecvStream& recv, const Side& side,
                        const SubnetSet& verified) {
  // If the rows cannot be written, the answer is not waited for.
  if (!give_rows(send, side, verified)) return;
  take_rows(recv, side, verified);
}

void roster_step_acceptor(pairing::SendStream& send, pairing::RecvStream& recv, const Side& side,
                          const SubnetSet& verified) {
  // This side's rows are sent even when nothing usable came in, because the dialer reads one
  // message here.
  take_rows(recv, side, verified);
  (void)give_rows(send, side, verified);
}

// Pushes the current seed and epoch, not the previous ones the far side already proved.
std::vector<SeedPush> seed_pushes_for(const Side& side, const std::vector<std::string>& stale) {
  std::vector<SeedPush> out;
  for (const auto& name : stale) {
    auto it = side.lookup.find(name);
    if (it != side.lookup.end()) out.push_back({name, it->second->seed, it->second->epoch});
  }
  return out;
}

void take_pushes(pairing::RecvStream& recv, const Side& side, const SubnetSet& verified) {
  auto body = read_followup(recv);
  if (!body) return;
  auto pushes = decode_seed_pushes(*body);
  // Clears the encoded seeds as soon as they are decoded, before the check that may return early.
  sodium_memzero(body->data(), body->size());
  if (!pushes) return;
  for (const auto& p : *pushes) {
    // When this side is behind, at epoch 4, and the far side holds 5 and 4, its proof for 4 makes
    // the name verified here, while this side is stale there. The pushed seed for epoch 5
    // therefore passes this test.
    if (verified.count(p.name)) side.hooks->adopt_seed(p.name, p.seed, p.epoch);
  }
}

// Sends the seeds a member one rotation behind needs; the encoded body is wiped once written.
IoResult<void> give_pushes(pairing::SendStream& send, const Side& side, const Judged& j) {
  // An empty stale list is still sent, as a bare count, since the far side reads exactly one
  // message in this step.
  SecretBytes body = encode_seed_pushes(seed_pushes_for(side, j.stale));
  return write_msg(send, body);
}

void seed_step_dialer(pairing::SendStream& send, pairing::RecvStream& recv, const Side& side, const Judged& j) {
  if (!give_pushes(send, side, j)) return;
  take_pushes(recv, side, j.verified);
}

void seed_step_acceptor(pairing::SendStream& send, pairing::RecvStream& recv, const Side& side, const Judged& j) {
  take_pushes(recv, side, j.verified);
  (void)give_pushes(send, side, j);
}

std::optional<SubnetSet> outcome(Judged j) {
  // A far side that proved only previous seeds yields an empty set, not nothing, so callers can
  // tell it from one that proved none.
  if (j.verified.empty() && j.stale.empty()) return std::nullopt;
  return std::move(j.verified);
}

// Reads exactly n messages, one per common name and in that order; a single bad one voids them
// all.
std::optional<std::vector<std::vector<ProofPair>>> read_proofs(pairing::RecvStream& recv, size_t n) {
  std::vector<std::vector<ProofPair>> out;
  for (size_t i = 0; i < n; ++i) {
    auto p = read_variant<SeedProofMsg::Proofs>(recv);
    if (!p) return std::nullopt;
    out.push_back(std::move(p->pairs));
  }
  return out;
}

bool write_proofs(pairing::SendStream& send, const std::vector<NameRecords>& records, MeetRole own) {
  for (const auto& nr : records) {
    if (!write_body(send, own_proofs(nr, own))) return false;
  }
  return true;
}

void put_text(bebytes::Buf& out, std::string_view text) {
  bebytes::put_field(out, text);
}

}  // namespace

// Clears the old bytes first, because the assignment may free or shrink the storage holding them.
// The self check matters: without it, assigning an object to itself would zero its contents.
SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    wipe();
    Bytes::operator=(o);
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    // The bytes held so far are cleared before the move can release their storage.
    wipe();
    Bytes::operator=(std::move(o));
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

void SecretBytes::wipe() {
  if (!empty()) sodium_memzero(data(), size());
}

// Returns a view into the body, not a copy, so the body must outlive it. A request that does not
// fit leaves the position where it was.
std::optional<std::span<const uint8_t>> ByteReader::take(size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could for a very
  // large n. With 10 bytes and pos_ at 6, four are left and a request for five fails.
  if (n > body_.size() - pos_) return std::nullopt;
  auto out = body_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<uint32_t> ByteReader::u32() {
  auto b = take(4);
  if (!b) return std::nullopt;
  return bebytes::get_u32(b->data());
}

std::optional<uint64_t> ByteReader::u64() {
  auto b = take(8);
  if (!b) return std::nullopt;
  return bebytes::get_u64(b->data());
}

std::optional<std::span<const uint8_t>> ByteReader::field() {
  size_t at = pos_;
  auto len = u32();
  if (!len) return std::nullopt;
  auto b = take(*len);
  // The length was already consumed; going back puts the reader at the start of the field again.
  if (!b) pos_ = at;
  return b;
}

std::optional<std::string> ByteReader::text() {
  size_t at = pos_;
  auto b = field();
  if (!b) return std::nullopt;
  std::string s(b->begin(), b->end());
  if (!valid_utf8(s)) {
    // Malformed text also rewinds over the length, so a failed read consumes nothing.
    pos_ = at;
    return std::nullopt;
  }
  return s;
}

// Writes a row count and the rows, then a tombstone count and the tombstones. decode_roster_rows
// reads the fields in this same order, so the two must change together.
Bytes encode_roster_rows(const RosterRows& rows) {
  bebytes::Buf out;
  bebytes::put_u32(out, static_cast<uint32_t>(rows.rows.size()));
  for (const auto& r : rows.rows) {
    put_text(out, r.pubkey_hex);
    put_text(out, r.subnet);
    put_text(out, r.label);
    put_text(out, r.machine_id);
    // A missing address becomes an empty field, which the decoder turns back into no address.
    put_text(out, r.address ? r.address->dump() : std::string());
    put_text(out, r.last_seen);
    bebytes::put_u64(out, r.lease_epoch);
  }
  bebytes::put_u32(out, static_cast<uint32_t>(rows.tombstones.size()));
  for (const auto& t : rows.tombstones) {
    put_text(out, t.pubkey_hex);
    put_text(out, t.subnet);
    put_text(out, t.stamp);
  }
  return out;
}

std::optional<RosterRows> decode_roster_rows(std::span<const uint8_t> body) {
  ByteReader r(body);
  RosterRows out;
  auto n = r.u32();
  if (!n) return std::nullopt;
  // The count comes from the far side and reserves no memory; one larger than the body can fill
  // fails at the first short read.
  for (uint32_t i = 0; i < *n; ++i) {
    roster::RosterEntry e;
    // Declarators in one declaration are evaluated left to right, so these reads follow the field
    // order. After a failed read the later ones still run, but their results are discarded.
    auto pubkey = r.text(), subnet = r.text(), label = r.text(), machine = r.text();
    if (!pubkey || !subnet || !label || !machine) return std::nullopt;
    auto addr = r.field();
    if (!addr) return std::nullopt;
    if (!addr->empty()) {
      // The record layer's reader, so a far side's address nests no deeper than any record may.
      auto json = fields::parse(std::string_view(reinterpret_cast<const char*>(addr->data()), addr->size()));
      if (!json) return std::nullopt;
      e.address = std::move(*json);
    }
    auto last_seen = r.text();
    auto lease = r.u64();
    if (!last_seen || !lease) return std::nullopt;
    e.pubkey_hex = std::move(*pubkey);
    e.subnet = std::move(*subnet);
    e.label = std::move(*label);
    e.machine_id = std::move(*machine);
    e.last_seen = std::move(*last_seen);
    e.lease_epoch = *lease;
    out.rows.push_back(std::move(e));
  }
  auto m = r.u32();
  if (!m) return std::nullopt;
  for (uint32_t i = 0; i < *m; ++i) {
    auto pubkey = r.text(), subnet = r.text(), stamp = r.text();
    if (!pubkey || !subnet || !stamp) return std::nullopt;
    out.tombstones.push_back({std::move(*pubkey), std::move(*subnet), std::move(*stamp)});
  }
  // Bytes left after the last tombstone make the whole body invalid.
  if (!r.at_end()) return std::nullopt;
  return out;
}

// Even an empty list takes four bytes for its count, so its message is not refused by
// read_followup as having zero length.
Bytes encode_seed_pushes(const std::vector<SeedPush>& pushes) {
  bebytes::Buf out;
  bebytes::put_u32(out, static_cast<uint32_t>(pushes.size()));
  for (const auto& p : pushes) {
    put_text(out, p.name);
    bebytes::put_field(out, std::span<const uint8_t>(p.seed));
    bebytes::put_u64(out, p.epoch);
  }
  return out;
}

// All or nothing: one bad entry or any trailing byte rejects the whole list, so no seed from a
// damaged body is adopted.
std::optional<std::vector<SeedPush>> decode_seed_pushes(std::span<const uint8_t> body) {
  ByteReader r(body);
  std::vector<SeedPush> out;
  auto n = r.u32();
  if (!n) return std::nullopt;
  for (uint32_t i = 0; i < *n; ++i) {
    auto name = r.text();
    if (!name) return std::nullopt;
    auto seed = r.field();
    if (!seed) return std::nullopt;
    auto epoch = r.u64();
    if (!epoch) return std::nullopt;
    out.push_back({std::move(*name), Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

// Frames the body with its length, which read_msg and read_followup read back as four bytes. Both
// refuse a length of zero, so a body must not be empty.
IoResult<void> write_msg(pairing::SendStream& send, std::span<const uint8_t> body) {
  bebytes::Buf framed;
  // Reserving the whole frame keeps the buffer from growing, which could leave parts of the body
  // in freed memory that the wipe below does not reach.
  framed.reserve(4 + body.size());
  bebytes::put_field(framed, body);
  auto written = send.write_all(framed);
  // A body may carry seeds.
  sodium_memzero(framed.data(), framed.size());
  return written;
}

std::optional<Bytes> read_msg(pairing::RecvStream& recv, uint32_t limit) {
  std::array<uint8_t, 4> head{};
  if (!recv.read_exact(head)) return std::nullopt;
  uint32_t len = bebytes::get_u32(head.data());
  // Checked before the body is allocated. Its bytes stay unread, so the stream is no longer at a
  // message boundary and the callers here give up; read_followup is the variant that skips them.
  if (len == 0 || len > limit) return std::nullopt;
  Bytes body(len);
  if (!recv.read_exact(body)) return std::nullopt;
  return body;
}

std::optional<SubnetSet> dialer_side(pairing::SendStream& send, pairing::RecvStream& recv, const Side& side,
                                     const std::vector<SubnetSeed>& seeds) {
  auto dialer_nonce = fresh_nonce();
  SeedProofMsg::Offer offer{dialer_nonce, {}};
  for (const auto& s : seeds) offer.names.push_back(s.name);
  if (!write_body(send, SeedProofMsg{std::move(offer)})) return std::nullopt;

  auto answer = read_variant<SeedProofMsg::Offer>(recv);
  if (!answer) return std::nullopt;
  // The acceptor's list fixes the names and the order of the proof messages in both directions.
  const auto& common = answer->names;
  // An answer may contain only names this side has a seed for; one unknown name ends the exchange
  // before any proof is sent.
  bool unknown = std::any_of(common.begin(), common.end(), [&](const auto& n) { return !side.lookup.count(n); });
  if (common.empty() || unknown) {
    (void)send.finish();
    return std::nullopt;
  }
  // Both sides put the dialer's nonce first and the acceptor's second, so that they build the same
  // proof input.
  auto records = proof_records(side, common, dialer_nonce, answer->nonce);
  if (!records) return std::nullopt;
  if (!write_proofs(send, *records, MeetRole::Dialer)) return std::nullopt;
  auto received = read_proofs(recv, records->size());
  if (!received) return std::nullopt;

  Judged j = judge(side, *records, *received, MeetRole::Acceptor);
  if (side.hooks) {
    roster_step_dialer(send, recv, side, j.verified);
    seed_step_dialer(send, recv, side, j);
  }
  (void)send.finish();
  return outcome(std::move(j));
}

std::optional<SubnetSet> acceptor_side(pairing::SendStream& send, pairing::RecvStream& recv, const Side& side) {
  auto offer = read_variant<SeedProofMsg::Offer>(recv);
  if (!offer) return std::nullopt;
  std::vector<std::string> common;
  for (const auto& n : offer->names) {
    if (side.lookup.count(n)) common.push_back(n);
  }
  // Sorting makes equal names adjacent, which std::unique needs: an offer of b, a, b with both
  // known becomes a, b.
  std::sort(common.begin(), common.end());
  common.erase(std::unique(common.begin(), common.end()), common.end());

  auto acceptor_nonce = fresh_nonce();
  if (!write_body(send, SeedProofMsg{SeedProofMsg::Offer{acceptor_nonce, common}})) return std::nullopt;
  if (common.empty()) {
    (void)send.finish();
    return std::nullopt;
  }
  auto records = proof_records(side, common, offer->nonce, acceptor_nonce);
  if (!records) return std::nullopt;
  // Reads the dialer's proofs before sending its own, matching the dialer, which writes all of its
  // proofs before reading any.
  auto received = read_proofs(recv, records->size());
  if (!received) return std::nullopt;
  if (!write_proofs(send, *records, MeetRole::Acceptor)) return std::nullopt;

  Judged j = judge(side, *records, *received, MeetRole::Dialer);
  if (side.hooks) {
    roster_step_acceptor(send, recv, side, j.verified);
    seed_step_acceptor(send, recv, side, j);
  }
  (void)send.finish();
  return outcome(std::move(j));
}

std::optional<SubnetSet> exchange(const quic::Connection& conn, const identity::VerifyingKey& own_key,
                                  MeetRole role, const std::vector<SubnetSeed>& seeds,
                                  const SeedProofHooks* hooks, const fields::Json& own_addr,
                                  opbound::OpBound& bound) {
  // The QUIC layer hands out only keys the far side proved, and only valid points.
  const identity::VerifyingKey& far_key = conn.remote_key();
  std::string far_node_id = identity::node_id_hex(far_key);
  const auto& dialer_key = role == MeetRole::Dialer ? own_key : far_key;
  const auto& acceptor_key = role == MeetRole::Dialer ? far_key : own_key;
  std::map<std::string, const SubnetSeed*> lookup;
  // The lookup points into seeds, so seeds must stay unchanged during the exchange. If a name
  // occurs twice, the first entry is kept.
  for (const auto& s : seeds) lookup.emplace(s.name, &s);

  // The dialer opens the stream and the acceptor waits for it, both under the bound's deadline.
  auto stream = role == MeetRole::Dialer ? conn.open_bi(bound.deadline()) : conn.accept_bi(bound.deadline());
  if (!stream) {
    (void)opbound::quic_failure(stream.error(), bound);
    // The error itself is dropped; quic_failure is called above so that a time-out marks the bound
    // expired, which the caller can then see.
    return std::nullopt;
  }
  opbound::BoundedSend send(stream->send, bound);
  opbound::BoundedRecv recv(stream->recv, bound);
  Side side{lookup, dialer_key, acceptor_key, far_node_id, hooks, own_addr};
  if (role == MeetRole::Dialer) return dialer_side(send, recv, side, seeds);
  return acceptor_side(send, recv, side);
}

}  // namespace zor::seedproofx
