// The real mDNS responder: one LinkEngine (engine.hpp) per interface, driven
// by a thread of our own with one UDP socket per multicast-capable IPv4 interface on
// 224.0.0.251:5353 (SO_REUSEADDR/SO_REUSEPORT, so a system responder can
// run beside it). The interfaces and their addresses are re-read when the
// kernel reports a change and every few seconds; every registered service is
// announced on each of them with the host's A records of that interface (no
// AAAA: it speaks IPv4 only). Withdrawal sends TTL-0 goodbyes.
#pragma once

#include <memory>

#include "mdns/responder.hpp"

namespace ormelk::mdns {

// Starts the worker thread. Throws MdnsResponderError when the wake-up
// descriptor or the thread cannot be made.
std::shared_ptr<MdnsResponder> start_udp_responder();

}  // namespace ormelk::mdns
