#include "mdns/engine.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"

namespace ormelk::mdns {

namespace {

using namespace std::chrono_literals;
using wire::Name;

constexpr std::string_view kTarget = "ormelk::mdns";
constexpr char kEnumerationName[] = "_services._dns-sd._udp.local.";
constexpr std::uint16_t kMdnsPort = 5353;

// Record lifetimes recommended by RFC 6762 section 10.
constexpr std::uint32_t kHostTtl = 120;
constexpr std::uint32_t kServiceTtl = 4500;
// What a legacy (one-shot) resolver is given at most.
constexpr std::uint32_t kLegacyTtl = 10;

constexpr int kProbes = 3;
constexpr auto kProbeInterval = 250ms;
constexpr int kAnnouncements = 3;
// A record goes out by multicast at most once a second, or four times a
// second in defence of a name someone probes for.
constexpr auto kMulticastInterval = 1s;
constexpr auto kDefenceInterval = 250ms;
// After a claim the service probes again from this long on, so that its
// first announcement follows the answer to the claim by more than a
// second: a peer given a cache-flush set drops the records of that name it
// has held for more than a second, the claimant's among them by then.
constexpr int kClaimProbeLowMs = 350;
constexpr int kClaimProbeHighMs = 500;
// After this many conflicts within ten seconds, probes wait five seconds.
constexpr std::size_t kConflictBurst = 15;
constexpr auto kConflictWindow = 10s;
constexpr auto kConflictPause = 5s;
// A packet stays within one Ethernet frame.
constexpr std::size_t kPacketLimit = 1400;
// Unicast answers (legacy and QU queries) go to an address the query names,
// so they get budgets of their own, as token buckets: one for the link and
// one for each querier, so that one querier cannot spend everyone's. A
// querier is a host's mDNS stack (port 5353) or that host's one-shot
// resolvers (any other port, often a new one each query); their buckets
// are kept for a bounded number of them.
constexpr double kLinkUnicastBurst = 100;
constexpr double kLinkUnicastPerSecond = 100;
constexpr double kQuerierUnicastBurst = 20;
constexpr double kQuerierUnicastPerSecond = 20;
constexpr std::size_t kMaxQueriers = 64;
constexpr std::size_t kMaxLabel = 63;

std::string record_key(const wire::OutRecord& record) {
  std::string key = wire::canonical_name(record.name);
  key.push_back(static_cast<char>(record.type >> 8));
  key.push_back(static_cast<char>(record.type & 0xFF));
  return key + record.canonical_rdata();
}

// Fills `bucket` for the time since it was last used; true when it then
// holds a token.
bool refill(TokenBucket& bucket, double burst, double per_second, Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - bucket.at).count();
  if (elapsed > 0) {
    bucket.tokens = std::min(burst, bucket.tokens + elapsed * per_second);
    bucket.at = now;
  }
  return bucket.tokens >= 1;
}

bool same_record(const wire::Record& seen, const wire::OutRecord& own) {
  return seen.type == own.type && wire::same_name(seen.name, own.name) &&
         seen.rdata == own.canonical_rdata();
}

// "name" for n = 1, else "name (n)", cut on a character boundary so that
// the label stays within 63 bytes.
std::string numbered(const std::string& stem, int n) {
  if (n <= 1) return stem;
  std::string suffix = " (" + std::to_string(n) + ")";
  return std::string(base::cut_bytes(stem, kMaxLabel - suffix.size())) + suffix;
}

// The host name "host.local." for n = 1, else "host-n.local.", the label
// cut on a character boundary to stay within 63 bytes.
Name numbered_host(const Name& registered, int n) {
  Name name = registered;
  if (n <= 1 || name.empty()) return name;
  std::string suffix = '-' + std::to_string(n);
  name[0] = std::string(base::cut_bytes(name[0], kMaxLabel - suffix.size())) + suffix;
  return name;
}

}  // namespace

LinkEngine::LinkEngine(std::string link, LinkAddresses addresses, std::uint64_t seed)
    : link_(std::move(link)),
      addresses_(std::move(addresses)),
      random_(seed),
      link_unicast_{kLinkUnicastBurst, Clock::now()} {}

Clock::duration LinkEngine::jitter(int low_ms, int high_ms) {
  std::uniform_int_distribution<int> pick(low_ms, high_ms);
  return std::chrono::milliseconds(pick(random_));
}

void LinkEngine::add_service(const ServiceDescription& description, Clock::time_point now) {
  std::string registered = description.full_name();
  if (services_.count(registered)) return;
  Service service;
  service.description = description;
  service.type = wire::name_from_text(description.service_type);
  service.full = wire::name_from_text(registered);
  Name registered_host = wire::name_from_text(description.host_name);
  auto renamed = host_suffixes_.find(wire::canonical_name(registered_host));
  service.host =
      numbered_host(registered_host, renamed == host_suffixes_.end() ? 1 : renamed->second);
  service.txt = encode_txt(description.txt);
  service.due = now + jitter(0, 250);
  services_.emplace(std::move(registered), std::move(service));
}

void LinkEngine::remove_service(const std::string& full_name, Clock::time_point) {
  auto it = services_.find(full_name);
  if (it == services_.end()) return;
  if (it->second.announced) send_goodbyes(it->second);
  services_.erase(it);
}

void LinkEngine::remove_all(Clock::time_point now) {
  while (!services_.empty()) remove_service(services_.begin()->first, now);
}

std::optional<std::string> LinkEngine::name_in_use(const std::string& full_name) const {
  auto it = services_.find(full_name);
  if (it == services_.end()) return std::nullopt;
  return wire::name_text(it->second.full);
}

std::optional<std::string> LinkEngine::host_in_use(const std::string& full_name) const {
  auto it = services_.find(full_name);
  if (it == services_.end()) return std::nullopt;
  return wire::name_text(it->second.host);
}

void LinkEngine::set_addresses(LinkAddresses addresses, Clock::time_point now) {
  if (addresses.ipv4 == addresses_.ipv4 && addresses.ipv6 == addresses_.ipv6) return;
  std::vector<Owned> before;
  for (const auto& [name, service] : services_) {
    if (!service.announced) continue;
    for (Owned& owned : records(service)) {
      if (owned.kind == Kind::host) before.push_back(std::move(owned));
    }
  }
  addresses_ = std::move(addresses);
  // A peer that cached an address record gone now drops it at once; the
  // records announced next carry the cache-flush bit, so peers drop any
  // other old address a second later.
  std::vector<Owned> gone;
  for (Owned& old : before) {
    bool kept = false;
    for (const auto& [name, service] : services_) {
      for (const Owned& owned : records(service)) kept = kept || owned.key == old.key;
    }
    bool listed =
        std::any_of(gone.begin(), gone.end(), [&](const Owned& o) { return o.key == old.key; });
    if (!kept && !listed) gone.push_back(std::move(old));
  }
  send_goodbyes(std::move(gone));
  for (auto& [name, service] : services_) {
    if (service.phase == Phase::probing) continue;  // its announcement is still to come
    service.phase = Phase::announcing;
    service.step = 0;
    service.due = now;
  }
}

std::vector<LinkEngine::Owned> LinkEngine::records(const Service& s) const {
  std::vector<Owned> out;
  auto add = [&](wire::OutRecord record, Kind kind) {
    std::string key = record_key(record);
    out.push_back(Owned{std::move(record), kind, &s, std::move(key)});
  };
  add({s.type, wire::kTypePtr, false, kServiceTtl, s.full, 0, {}}, Kind::service_ptr);
  add({s.full, wire::kTypeSrv, true, kHostTtl, s.host, s.description.port, {}}, Kind::srv);
  add({s.full, wire::kTypeTxt, true, kServiceTtl, {}, 0, s.txt}, Kind::txt);
  add({wire::name_from_text(kEnumerationName), wire::kTypePtr, false, kServiceTtl, s.type, 0, {}},
      Kind::type_ptr);
  // The host's address records are unique records of its name (RFC 6762
  // section 10.2). A system responder on this machine that publishes the
  // same name publishes the same addresses: equal records are no conflict.
  for (std::uint32_t address : addresses_.ipv4) {
    std::string data(reinterpret_cast<const char*>(&address), 4);
    add({s.host, wire::kTypeA, true, kHostTtl, {}, 0, std::move(data)}, Kind::host);
  }
  for (const auto& address : addresses_.ipv6) {
    std::string data(reinterpret_cast<const char*>(address.data()), address.size());
    add({s.host, wire::kTypeAaaa, true, kHostTtl, {}, 0, std::move(data)}, Kind::host);
  }
  return out;
}

// Every record answered now: those of the services that own their names
// (announcing or running, or probing again for names they won), each
// shared record once.
std::vector<LinkEngine::Owned> LinkEngine::answerable(bool probing_too) const {
  std::vector<Owned> out;
  for (const auto& [name, service] : services_) {
    if (service.phase == Phase::probing && !(probing_too && service.won)) continue;
    for (Owned& owned : records(service)) {
      bool seen =
          std::any_of(out.begin(), out.end(), [&](const Owned& o) { return o.key == owned.key; });
      if (!seen) out.push_back(std::move(owned));
    }
  }
  return out;
}

// What a resolver needs next after `answer` (RFC 6763 section 12).
std::vector<LinkEngine::Owned> LinkEngine::additionals_for(const Owned& answer) const {
  std::vector<Owned> out;
  if (answer.kind != Kind::service_ptr && answer.kind != Kind::srv) return out;
  for (Owned& owned : records(*answer.service)) {
    bool wanted =
        owned.kind == Kind::host ||
        (answer.kind == Kind::service_ptr && (owned.kind == Kind::srv || owned.kind == Kind::txt));
    if (wanted) out.push_back(std::move(owned));
  }
  return out;
}

void LinkEngine::input(std::span<const std::uint8_t> packet, std::uint32_t source,
                       std::uint16_t source_port, bool source_on_subnet, Clock::time_point now,
                       bool direct) {
  auto message = wire::parse(packet);
  if (!message) return;
  // Other operation codes, and answers that carry an error, are not ours
  // to read (RFC 6762 section 18).
  if (((message->flags >> 11) & 0xF) != 0 || (message->flags & 0xF) != 0) return;
  if (message->is_response()) {
    if (source_port == kMdnsPort) handle_response(*message, now);
  } else if (direct && !source_on_subnet) {
    // A query sent to our address from beyond our subnets (section 5.5).
    return;
  } else {
    handle_query(*message, source, source_port, source_on_subnet, direct, now);
  }
}

void LinkEngine::handle_query(const wire::Message& message, std::uint32_t source,
                              std::uint16_t port, bool unicast_allowed, bool direct,
                              Clock::time_point now) {
  // A probe of another host for a name we are probing for too.
  if (!message.authorities.empty()) {
    for (auto& [name, service] : services_) {
      if (service.phase == Phase::probing) tie_break(service, message, now);
    }
  }
  const bool legacy = port != kMdnsPort;
  // A probe for a name we probe for again is met by the tie-break alone.
  std::vector<Owned> own = answerable(message.authorities.empty());
  // Known-answer suppression (section 7.1), worked out once per datagram:
  // the querier holds the record for at least half its lifetime still.
  std::vector<std::string> own_rdata;
  for (const Owned& owned : own) own_rdata.push_back(owned.record.canonical_rdata());
  std::vector<bool> done(own.size(), false);  // suppressed or answered
  for (const wire::Record& known : message.answers) {
    for (std::size_t i = 0; i < own.size(); ++i) {
      const wire::OutRecord& r = own[i].record;
      if (!done[i] && known.type == r.type && known.ttl >= r.ttl / 2 &&
          known.rdata == own_rdata[i] && wire::same_name(known.name, r.name)) {
        done[i] = true;
      }
    }
  }
  // Multicast, at most once a second per record, or four times a second
  // when it defends a unique name of ours against a probe for it.
  auto multicast_later = [&](const Owned& owned, bool defence) {
    const wire::OutRecord& r = owned.record;
    Clock::time_point due = now + (r.cache_flush ? Clock::duration(0) : jitter(20, 120));
    auto last = last_multicast_.find(owned.key);
    if (last != last_multicast_.end()) {
      due = std::max(due, last->second + (defence ? kDefenceInterval : kMulticastInterval));
    }
    auto [at, fresh] = pending_.emplace(owned.key, due);
    if (!fresh) at->second = std::min(at->second, due);
  };
  std::vector<std::pair<const Owned*, bool>> unicast;  // with its defence flag
  for (const wire::Question& question : message.questions) {
    if (question.klass != wire::kClassIn && question.klass != wire::kClassAny) continue;
    for (std::size_t i = 0; i < own.size(); ++i) {
      const wire::OutRecord& r = own[i].record;
      if (done[i] || (question.type != wire::kTypeAny && question.type != r.type)) continue;
      if (!wire::same_name(question.name, r.name)) continue;
      done[i] = true;
      // A probe names the records it proposes in its authority section.
      bool defence =
          r.cache_flush && std::any_of(message.authorities.begin(), message.authorities.end(),
                                       [&](const wire::Record& proposed) {
                                         return wire::same_name(proposed.name, r.name);
                                       });
      // A question asking for a unicast answer, or any question of a query
      // sent to our address (section 5.5), is answered to the asker when
      // the record was multicast within a quarter of its lifetime.
      auto last = last_multicast_.find(own[i].key);
      bool recent =
          last != last_multicast_.end() && now - last->second < std::chrono::seconds(r.ttl) / 4;
      if (legacy || ((question.unicast_response || direct) && recent)) {
        unicast.emplace_back(&own[i], defence);
      } else {
        multicast_later(own[i], defence);
      }
    }
  }
  if (unicast.empty()) return;
  std::uint64_t querier = (std::uint64_t{source} << 1) | (legacy ? 1 : 0);
  if (unicast_allowed && take_unicast_token(querier, now)) {
    std::vector<Owned> answers;
    for (const auto& [owned, defence] : unicast) answers.push_back(*owned);
    send_records(std::move(answers), legacy ? message.id : 0, legacy ? &message.questions : nullptr,
                 legacy, true, source, port);
  } else if (!legacy) {
    // Beyond the budget a question that may be answered by multicast is
    // (section 5.4); a legacy resolver hears only unicast.
    for (const auto& [owned, defence] : unicast) multicast_later(*owned, defence);
  }
}

// Each of the service's two names (its own and its host's) that the probe
// of another host is about is tie-broken on its own.
void LinkEngine::tie_break(Service& service, const wire::Message& message, Clock::time_point now) {
  using Entry = std::tuple<std::uint16_t, std::uint16_t, std::string>;
  std::vector<Owned> own = records(service);
  for (const Name* name : {&service.full, &service.host}) {
    std::vector<Entry> theirs, ours;
    for (const wire::Record& r : message.authorities) {
      if (wire::same_name(r.name, *name)) theirs.emplace_back(r.klass, r.type, r.rdata);
    }
    if (theirs.empty()) continue;
    for (const Owned& owned : own) {
      if (owned.kind != Kind::service_ptr && owned.kind != Kind::type_ptr &&
          wire::same_name(owned.record.name, *name)) {
        ours.emplace_back(wire::kClassIn, owned.record.type, owned.record.canonical_rdata());
      }
    }
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    // Equal data is our own probe come back, or a host that agrees with
    // us; the greater data wins (RFC 6762 section 8.2) and the loser waits
    // a second before probing again.
    if (ours < theirs) {
      base::log_debug(kTarget, "mDNS probe for {} on {} met a simultaneous probe; probing again",
                      base::to_utf8_lossy(wire::name_text(*name)), link_);
      probe_again(service, now, 1s);
      return;
    }
  }
}

void LinkEngine::handle_response(const wire::Message& message, Clock::time_point now) {
  std::vector<Owned> own;
  if (!pending_.empty()) own = answerable();
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const wire::Record& seen : *section) {
      // Duplicate-answer suppression (section 7.4): someone else just
      // multicast a record we were about to send.
      if (!pending_.empty()) {
        for (const Owned& owned : own) {
          if (seen.ttl >= owned.record.ttl / 2 && same_record(seen, owned.record)) {
            pending_.erase(owned.key);
          }
        }
      }
    }
  }
  check_claims(message, now);
}

// A record of another host with one of our names and types but other data
// (RFC 6762 section 9). Records of other types are no claim: a system
// responder may publish an AAAA record of the host name we share with it.
LinkEngine::Claim LinkEngine::claim_of(const Service& service, const wire::Record& seen) const {
  if (seen.ttl == 0 || seen.klass != wire::kClassIn) return Claim::none;
  Claim claim = Claim::none;
  if (seen.type == wire::kTypeSrv || seen.type == wire::kTypeTxt) {
    if (wire::same_name(seen.name, service.full)) claim = Claim::service_name;
  } else if ((seen.type == wire::kTypeA && !addresses_.ipv4.empty()) ||
             (seen.type == wire::kTypeAaaa && !addresses_.ipv6.empty())) {
    if (wire::same_name(seen.name, service.host)) claim = Claim::host_name;
  }
  if (claim == Claim::none) return claim;
  for (const Owned& owned : records(service)) {
    if (same_record(seen, owned.record)) return Claim::none;
  }
  return claim;
}

// An answer to one of our probes takes the name: only records in the
// answer section count (section 8.1), and only once a probe of this cycle
// has gone out, so one packet renames once at most; the records after the
// first conflict meet a new cycle that has sent nothing yet. Outside
// probing a claim is a reason to probe again, never to rename: whoever
// holds the name answers the probes, and otherwise the service announces
// its records again.
// A name won is answered for while it is probed again, and a claim on it
// is answered with our own records of the name. While it is probed again,
// a claim that follows an answer of ours rather than our probe is taken
// for what it is: else whoever claims the records each time we send them
// would take the name.
void LinkEngine::check_claims(const wire::Message& message, Clock::time_point now) {
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const wire::Record& seen : *section) {
      for (auto& [name, service] : services_) {
        Claim claim = claim_of(service, seen);
        if (claim == Claim::none) continue;
        if (service.phase != Phase::probing) {
          base::log_debug(kTarget, "mDNS record of {} on {} claimed by another host; probing again",
                          base::to_utf8_lossy(wire::name_text(seen.name)), link_);
          answer_claim(service, claim, now);
          probe_again(service, now, jitter(kClaimProbeLowMs, kClaimProbeHighMs));
        } else if (service.step > 0 && section == &message.answers &&
                   !(service.won && last_response_ >= service.probed_at)) {
          if (claim == Claim::service_name) {
            lost_name(service, now);
          } else {
            lost_host(service, now);
          }
        } else if (service.won) {
          answer_claim(service, claim, now);
        }
      }
    }
  }
}

// Our records of the claimed name, multicast at once, at most four times a
// second per record.
void LinkEngine::answer_claim(const Service& service, Claim claim, Clock::time_point now) {
  for (auto it = claim_answered_.begin(); it != claim_answered_.end();) {
    it = now - it->second >= kMulticastInterval ? claim_answered_.erase(it) : std::next(it);
  }
  const Name& claimed = claim == Claim::service_name ? service.full : service.host;
  for (const Owned& owned : records(service)) {
    if (!owned.record.cache_flush || !wire::same_name(owned.record.name, claimed)) continue;
    Clock::time_point due = now;
    auto last = claim_answered_.find(owned.key);
    if (last != claim_answered_.end()) {
      if (last->second >= now) continue;  // its answer is still to go
      due = std::max(due, last->second + kDefenceInterval);
    }
    claim_answered_[owned.key] = due;
    auto [at, fresh] = pending_.emplace(owned.key, due);
    if (!fresh) at->second = std::min(at->second, due);
  }
}

void LinkEngine::lost_name(Service& service, Clock::time_point now) {
  service.won = false;
  // Browsers that listed the old name forget it; its SRV and TXT are the
  // other host's now.
  if (service.announced) {
    std::vector<Owned> gone;
    for (Owned& owned : records(service)) {
      if (owned.kind == Kind::service_ptr) gone.push_back(std::move(owned));
    }
    send_goodbyes(std::move(gone));
  }
  std::string taken = wire::name_text(service.full);
  ++service.suffix;
  std::string instance = numbered(service.description.instance_name, service.suffix);
  service.full = wire::name_from_text(instance + "." + service.description.service_type);
  base::log_warn(kTarget, "mDNS name conflict on {}: {} is in use by another host; now {}", link_,
                 base::to_utf8_lossy(taken), base::to_utf8_lossy(wire::name_text(service.full)));
  probe_again(service, now, jitter(0, 250));
}

// The host name is another host's: every service of it moves to the next
// host label and probes again.
void LinkEngine::lost_host(Service& service, Clock::time_point now) {
  Name registered = wire::name_from_text(service.description.host_name);
  std::string key = wire::canonical_name(registered);
  Name taken = service.host;
  int& suffix = host_suffixes_.emplace(key, 1).first->second;
  ++suffix;
  Name next = numbered_host(registered, suffix);
  base::log_warn(kTarget, "mDNS host name conflict on {}: {} is in use by another host; now {}",
                 link_, base::to_utf8_lossy(wire::name_text(taken)),
                 base::to_utf8_lossy(wire::name_text(next)));
  std::vector<Owned> gone;  // the old name's address records, where announced
  for (auto& [name, other] : services_) {
    if (!wire::same_name(wire::name_from_text(other.description.host_name), registered)) continue;
    if (other.announced && gone.empty()) {
      for (Owned& owned : records(other)) {
        if (owned.kind == Kind::host) gone.push_back(std::move(owned));
      }
    }
    other.host = next;
    other.won = false;
    probe_again(other, now, jitter(0, 250));
  }
  send_goodbyes(std::move(gone));
}

void LinkEngine::probe_again(Service& service, Clock::time_point now, Clock::duration after) {
  while (!service.conflicts.empty() && now - service.conflicts.front() > kConflictWindow) {
    service.conflicts.pop_front();
  }
  service.conflicts.push_back(now);
  if (service.conflicts.size() > kConflictBurst) {
    service.conflicts.pop_front();
    after = std::max(after, Clock::duration(kConflictPause));
  }
  service.phase = Phase::probing;
  service.step = 0;
  service.due = now + after;
}

void LinkEngine::advance(Clock::time_point now) {
  for (auto& [name, service] : services_) {
    if (service.phase == Phase::running || service.due > now) continue;
    if (service.phase == Phase::probing) {
      if (service.step < kProbes) {
        send_probe(service);
        service.probed_at = now;
        ++service.step;
        service.due = now + kProbeInterval;
        continue;
      }
      service.phase = Phase::announcing;
      service.step = 0;
      base::log_debug(kTarget, "mDNS announcing {} on {}", wire::name_text(service.full), link_);
    }
    send_announcement(service, now);
    ++service.step;
    if (service.step >= kAnnouncements) {
      service.phase = Phase::running;
    } else {
      service.due = now + std::chrono::seconds(1 << (service.step - 1));
    }
  }
  send_pending(now);
}

Clock::time_point LinkEngine::next_due() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [name, service] : services_) {
    if (service.phase != Phase::running) next = std::min(next, service.due);
  }
  for (const auto& [key, due] : pending_) next = std::min(next, due);
  return next;
}

std::vector<Datagram> LinkEngine::take_output() { return std::exchange(output_, {}); }

bool LinkEngine::take_unicast_token(std::uint64_t querier, Clock::time_point now) {
  if (!refill(link_unicast_, kLinkUnicastBurst, kLinkUnicastPerSecond, now)) return false;
  auto it = queriers_.find(querier);
  if (it == queriers_.end()) {
    if (queriers_.size() >= kMaxQueriers) {
      // A full bucket is as good as none: forget those first, else the
      // querier heard from longest ago.
      for (auto entry = queriers_.begin(); entry != queriers_.end();) {
        refill(entry->second, kQuerierUnicastBurst, kQuerierUnicastPerSecond, now);
        bool full = entry->second.tokens >= kQuerierUnicastBurst;
        entry = full ? queriers_.erase(entry) : std::next(entry);
      }
      if (queriers_.size() >= kMaxQueriers) {
        queriers_.erase(std::min_element(
            queriers_.begin(), queriers_.end(),
            [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
      }
    }
    it = queriers_.emplace(querier, TokenBucket{kQuerierUnicastBurst, now}).first;
  }
  if (!refill(it->second, kQuerierUnicastBurst, kQuerierUnicastPerSecond, now)) return false;
  it->second.tokens -= 1;
  link_unicast_.tokens -= 1;
  return true;
}

void LinkEngine::send_probe(const Service& service) {
  wire::Writer writer(kPacketLimit, 0, 0);
  writer.add_question(service.full, wire::kTypeAny, wire::kClassIn);
  writer.add_question(service.host, wire::kTypeAny, wire::kClassIn);
  for (const Owned& owned : records(service)) {
    if (owned.kind == Kind::srv || owned.kind == Kind::txt || owned.kind == Kind::host) {
      writer.add_record(wire::Writer::Section::authority, owned.record);
    }
  }
  output_.push_back(Datagram{writer.bytes(), 0, kMdnsPort});
}

void LinkEngine::send_announcement(Service& service, Clock::time_point now) {
  service.announced = true;
  service.won = true;
  std::vector<Owned> all = records(service);
  for (const Owned& owned : all) {
    last_multicast_[owned.key] = now;
    pending_.erase(owned.key);
  }
  send_records(std::move(all), 0, nullptr, false, true, 0, kMdnsPort);
}

void LinkEngine::send_goodbyes(const Service& service) {
  // Shared records (the type's enumeration entry, the host's addresses)
  // stay while another announced service still carries them.
  std::vector<std::string> kept;
  for (const auto& [name, other] : services_) {
    if (&other == &service || !other.announced) continue;
    for (const Owned& owned : records(other)) kept.push_back(owned.key);
  }
  std::vector<Owned> gone;
  for (Owned& owned : records(service)) {
    if (std::find(kept.begin(), kept.end(), owned.key) != kept.end()) continue;
    gone.push_back(std::move(owned));
  }
  send_goodbyes(std::move(gone));
}

// TTL 0 for each of `gone`, without the cache-flush bit: a goodbye
// withdraws that record only, never a newer one of the same name.
void LinkEngine::send_goodbyes(std::vector<Owned> gone) {
  for (Owned& owned : gone) {
    pending_.erase(owned.key);
    last_multicast_.erase(owned.key);
    owned.record.ttl = 0;
    owned.record.cache_flush = false;
  }
  if (!gone.empty()) send_records(std::move(gone), 0, nullptr, false, false, 0, kMdnsPort);
}

void LinkEngine::send_pending(Clock::time_point now) {
  if (pending_.empty()) return;
  std::vector<Owned> due;
  for (Owned& owned : answerable()) {
    auto it = pending_.find(owned.key);
    if (it == pending_.end() || it->second > now) continue;
    pending_.erase(it);
    last_multicast_[owned.key] = now;
    due.push_back(std::move(owned));
  }
  // Pending answers whose records are gone (a withdrawn service) go too.
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = it->second <= now ? pending_.erase(it) : std::next(it);
  }
  if (due.empty()) return;
  last_response_ = now;
  send_records(std::move(due), 0, nullptr, false, true, 0, kMdnsPort);
}

// Sends `answers` in as many packets as they need, each with the
// additional records that still fit. A legacy answer echoes the questions,
// carries the query's id, caps lifetimes at ten seconds and sets no
// cache-flush bits (RFC 6762 section 6.7).
void LinkEngine::send_records(std::vector<Owned> answers, std::uint16_t id,
                              const std::vector<wire::Question>* echo, bool legacy,
                              bool additionals, std::uint32_t address, std::uint16_t port) {
  auto adjust = [legacy](wire::OutRecord record) {
    if (legacy) {
      record.ttl = std::min(record.ttl, kLegacyTtl);
      record.cache_flush = false;
    }
    return record;
  };
  const std::uint16_t flags = wire::kFlagResponse | wire::kFlagAuthoritative;
  std::size_t next = 0;
  while (next < answers.size()) {
    wire::Writer writer(kPacketLimit, id, flags);
    if (echo) {
      for (const wire::Question& q : *echo) {
        std::uint16_t klass = q.klass | (q.unicast_response ? wire::kClassTopBit : 0);
        if (!writer.add_question(q.name, q.type, klass)) break;
      }
    }
    std::size_t first = next;
    while (next < answers.size() &&
           writer.add_record(wire::Writer::Section::answer, adjust(answers[next].record))) {
      ++next;
    }
    if (next == first) ++next;  // one record too large for any packet: skip it
    std::vector<std::string> written;
    for (std::size_t i = 0; i < answers.size(); ++i) written.push_back(answers[i].key);
    for (std::size_t i = first; additionals && i < next; ++i) {
      for (const Owned& extra : additionals_for(answers[i])) {
        if (std::find(written.begin(), written.end(), extra.key) != written.end()) continue;
        if (writer.add_record(wire::Writer::Section::additional, adjust(extra.record))) {
          written.push_back(extra.key);
        }
      }
    }
    if (writer.count(wire::Writer::Section::answer) > 0) {
      output_.push_back(Datagram{writer.bytes(), address, port});
    }
  }
}

}  // namespace ormelk::mdns
