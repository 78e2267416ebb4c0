// The multicast DNS responder of one interface (RFC 6762, RFC 6763), without
// any I/O: it is given the datagrams that arrived and the time, and gives
// the datagrams to send and when it next has work.
//
// It answers for its own records only and keeps nothing of what others
// send: a received record is looked at while its packet is read (is it a
// claim on one of our names?) and then forgotten, so no neighbour can fill
// its memory. What it keeps is bounded by the services registered: their
// state, one "last multicast" time, one "last answered to a claim" time
// (for a second) and at most one pending answer per own record, and
// budgets for unicast answers (the link's, and those of at most 64
// queriers).
//
// A service is probed for together with its host name (three probes 250 ms
// apart), then announced (three times, one and two seconds apart), then
// answered for. The host's address records are unique records of the host
// name, announced with the cache-flush bit like the service's SRV and TXT.
// Only an answer to one of our probes takes a name from us: when another
// host answers a probe with other data for the service's name, the service
// takes the next free name ("Name (2)", "Name (3)", ...); for the host name,
// the next host label ("host-2", "host-3", ...); either is logged once and
// probed for again, one rename per probe cycle at most. A record of another
// host that claims one of our names later (unsolicited) is only a reason to
// probe again: where nobody answers, the records are announced again. A
// name the service has won stays answered for while it is probed again;
// the claimed records are multicast at once, with the cache-flush bit (four
// times a second at most per record, however many claims come), and
// announced again after the probes more than a second later, when peers
// that held both drop the claimant's (RFC 6762 section 10.2).
//
// Not thread-safe: one thread owns an engine.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "mdns/responder.hpp"
#include "mdns/wire.hpp"

namespace ormelk::mdns {

using Clock = std::chrono::steady_clock;

// The addresses the host records of an interface carry, network byte order.
// Give IPv6 ones only where the link answers over IPv6 too.
struct LinkAddresses {
  std::vector<std::uint32_t> ipv4;
  std::vector<std::array<std::uint8_t, 16>> ipv6;
};

// A budget of sends: `tokens` as of `at`, refilled with time.
struct TokenBucket {
  double tokens = 0;
  Clock::time_point at;
};

// One datagram to send. `address` 0 means the mDNS group 224.0.0.251:5353;
// otherwise it is a unicast destination (network byte order) and `port`
// its port (host byte order).
struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

class LinkEngine {
 public:
  // `link` names the interface in log lines; `seed` seeds the random
  // delays.
  LinkEngine(std::string link, LinkAddresses addresses, std::uint64_t seed);

  // Starts probing for the service; a name already registered is ignored.
  void add_service(const ServiceDescription& service, Clock::time_point now);
  // Withdraws one service by its registered full name: goodbyes (TTL 0) for
  // whatever of it was announced are queued at once.
  void remove_service(const std::string& full_name, Clock::time_point now);
  // Withdraws every service.
  void remove_all(Clock::time_point now);
  // The interface's addresses changed: goodbyes for the address records
  // gone are queued at once, and every announced service announces its
  // records again (no probing: the names stay ours).
  void set_addresses(LinkAddresses addresses, Clock::time_point now);

  // One datagram from `source` (network byte order) and `source_port` (host
  // byte order). The caller has checked that it comes from this link;
  // `source_on_subnet` says whether a unicast answer to `source` stays on it
  // too (else only multicast answers are given). `direct` says it was sent
  // to our own address rather than to the group.
  void input(std::span<const std::uint8_t> packet, std::uint32_t source, std::uint16_t source_port,
             bool source_on_subnet, Clock::time_point now, bool direct = false);
  // Does what is due at `now`: probes, announcements, delayed answers.
  void advance(Clock::time_point now);
  // The datagrams produced since the last call.
  std::vector<Datagram> take_output();
  // When advance() next has something to do; time_point::max() if never.
  Clock::time_point next_due() const;

  // The full name a registered service is announced under now (it differs
  // from the registered one after a rename); nullopt for an unknown one.
  std::optional<std::string> name_in_use(const std::string& full_name) const;
  // The host name its SRV record points at now ("host.local." or, after a
  // lost probe, "host-2.local." ...); nullopt for an unknown service.
  std::optional<std::string> host_in_use(const std::string& full_name) const;

 private:
  enum class Phase { probing, announcing, running };
  struct Service {
    ServiceDescription description;
    int suffix = 1;  // 1: the name as registered; n: "name (n)"
    wire::Name type, full, host;
    std::string txt;
    Phase phase = Phase::probing;
    int step = 0;  // probes or announcements sent in this phase
    Clock::time_point due;
    Clock::time_point probed_at;              // its last probe
    bool announced = false;                   // its records have gone out: withdraw them at the end
    bool won = false;                         // its names are ours (announced, not lost since)
    std::deque<Clock::time_point> conflicts;  // the last ten seconds'
  };
  // Which of a service's names a record of another host claims.
  enum class Claim { none, service_name, host_name };
  enum class Kind { service_ptr, srv, txt, type_ptr, host };
  // One of our records as answered now, with what identifies it.
  struct Owned {
    wire::OutRecord record;
    Kind kind;
    const Service* service;
    std::string key;
  };

  std::vector<Owned> records(const Service& service) const;
  // `probing_too`: with the records of services that probe again for the
  // names they won (not those answering a probe of another host).
  std::vector<Owned> answerable(bool probing_too = true) const;
  std::vector<Owned> additionals_for(const Owned& answer) const;

  void handle_query(const wire::Message& message, std::uint32_t source, std::uint16_t port,
                    bool unicast_allowed, bool direct, Clock::time_point now);
  void handle_response(const wire::Message& message, Clock::time_point now);
  void check_claims(const wire::Message& message, Clock::time_point now);
  Claim claim_of(const Service& service, const wire::Record& seen) const;
  void tie_break(Service& service, const wire::Message& message, Clock::time_point now);
  void lost_name(Service& service, Clock::time_point now);
  void lost_host(Service& service, Clock::time_point now);
  void probe_again(Service& service, Clock::time_point now, Clock::duration after);
  void answer_claim(const Service& service, Claim claim, Clock::time_point now);

  void send_probe(const Service& service);
  void send_announcement(Service& service, Clock::time_point now);
  void send_goodbyes(const Service& service);
  void send_goodbyes(std::vector<Owned> gone);
  void send_pending(Clock::time_point now);
  void send_records(std::vector<Owned> answers, std::uint16_t id,
                    const std::vector<wire::Question>* echo, bool legacy, bool additionals,
                    std::uint32_t address, std::uint16_t port);
  // `querier`: the source address, shifted left, and 1 for a legacy query.
  bool take_unicast_token(std::uint64_t querier, Clock::time_point now);

  Clock::duration jitter(int low_ms, int high_ms);

  std::string link_;
  LinkAddresses addresses_;
  std::mt19937_64 random_;
  std::map<std::string, Service> services_;   // by registered full name
  std::map<std::string, int> host_suffixes_;  // by registered host name, canonical: 1, 2, ...
  std::map<std::string, Clock::time_point> last_multicast_;  // by record key
  std::map<std::string, Clock::time_point> pending_;         // record key -> when to send
  // When each record was last answered to a claim, kept for a second.
  std::map<std::string, Clock::time_point> claim_answered_;
  Clock::time_point last_response_;  // the last multicast answer
  TokenBucket link_unicast_;
  std::map<std::uint64_t, TokenBucket> queriers_;  // at most kMaxQueriers
  std::vector<Datagram> output_;
};

}  // namespace ormelk::mdns
