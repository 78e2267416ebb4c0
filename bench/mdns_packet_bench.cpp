// What one received datagram costs the mDNS engine, by shape: an ordinary
// query (the baseline), a full datagram of repeated questions with many
// known answers, one of questions that point at a 127-label name, and one
// of other hosts' records. The engine runs without I/O on a clock the
// bench moves, so only the reading and answering are measured. Prints, per
// shape, the bytes, the microseconds per datagram and the nanoseconds per
// byte with their ratio to the baseline's.
//
// Usage: bench_mdns_packet [SECONDS_PER_SHAPE]   (default 1)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mdns/engine.hpp"
#include "mdns/wire.hpp"

namespace {

using namespace std::chrono_literals;
using ormelk::mdns::Clock;
using ormelk::mdns::LinkAddresses;
using ormelk::mdns::LinkEngine;
namespace wire = ormelk::mdns::wire;

constexpr std::uint32_t kOwnAddress = 0x0100000A;  // 10.0.0.1
constexpr std::uint32_t kNeighbour = 0x0200000A;   // 10.0.0.2
constexpr char kType[] = "_ormelk._tcp.local.";
constexpr char kInstance[] = "Ormelk-bench";

wire::OutRecord ptr_to(const std::string& instance, std::uint32_t ttl = 4500) {
  return {wire::name_from_text(kType),
          wire::kTypePtr,
          false,
          ttl,
          wire::name_from_text(instance + "." + kType),
          0,
          {}};
}

std::vector<std::uint8_t> ordinary_query() {
  wire::Writer writer(9000, 0, 0);
  writer.add_question(wire::name_from_text(kType), wire::kTypePtr, wire::kClassIn);
  return writer.bytes();
}

// 740 questions for the type and 245 known answers, the service's own PTR
// last, in about 8,900 bytes.
std::vector<std::uint8_t> repeated_questions() {
  wire::Writer writer(9000, 0, 0);
  for (int i = 0; i < 740; ++i) {
    writer.add_question(wire::name_from_text(kType), wire::kTypePtr, wire::kClassIn);
  }
  for (int i = 0; i < 244; ++i) {
    std::string other = {static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
    writer.add_record(wire::Writer::Section::answer, ptr_to(other));
  }
  if (!writer.add_record(wire::Writer::Section::answer, ptr_to(kInstance))) std::abort();
  return writer.bytes();
}

// One 127-label name, then questions that point at it until the datagram
// is full.
std::vector<std::uint8_t> long_names() {
  std::string text;
  for (int i = 0; i < 127; ++i) text += "a.";
  wire::Name name = wire::name_from_text(text);
  wire::Writer writer(9000, 0, 0);
  while (writer.add_question(name, wire::kTypePtr, wire::kClassIn)) {
  }
  return writer.bytes();
}

// Other hosts' address records, a full datagram of them.
std::vector<std::uint8_t> foreign_records() {
  wire::Writer writer(9000, 0, wire::kFlagResponse | wire::kFlagAuthoritative);
  for (int n = 0;; ++n) {
    std::string address = {10, 66, static_cast<char>(n >> 8), static_cast<char>(n)};
    wire::OutRecord record{wire::name_from_text("h" + std::to_string(n) + ".local."),
                           wire::kTypeA,
                           true,
                           120,
                           {},
                           0,
                           address};
    if (!writer.add_record(wire::Writer::Section::answer, record)) break;
  }
  return writer.bytes();
}

struct Figure {
  double micros_per_packet = 0;
  double nanos_per_byte = 0;
};

Figure measure(const std::vector<std::uint8_t>& packet, std::chrono::duration<double> budget) {
  Clock::time_point now = Clock::now();
  LinkEngine engine("bench0", LinkAddresses{{kOwnAddress}, {}}, 1);
  engine.add_service(ormelk::mdns::describe_service(kType, kInstance, "benchhost.local.", 19420,
                                                    {{"version", "0.3.0"}}, true),
                     now);
  for (auto end = now + 5s; now < end; now += 10ms) {
    engine.advance(now);
    engine.take_output();
  }
  long count = 0;
  auto begin = std::chrono::steady_clock::now();
  auto spent = std::chrono::steady_clock::duration::zero();
  while (spent < budget) {
    for (int i = 0; i < 16; ++i) {
      engine.input(packet, kNeighbour, 5353, true, now);
      now += 1ms;
      engine.advance(now);
      engine.take_output();
    }
    count += 16;
    spent = std::chrono::steady_clock::now() - begin;
  }
  double nanos = std::chrono::duration<double, std::nano>(spent).count() / count;
  return {nanos / 1000, nanos / static_cast<double>(packet.size())};
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::duration<double> budget(argc > 1 ? std::atof(argv[1]) : 1.0);
  struct Shape {
    const char* name;
    std::vector<std::uint8_t> packet;
  };
  const std::vector<Shape> shapes = {
      {"ordinary PTR query", ordinary_query()},
      {"740 questions, 245 known answers", repeated_questions()},
      {"questions pointing at 127 labels", long_names()},
      {"other hosts' A records", foreign_records()},
  };
  Figure baseline = measure(shapes[0].packet, budget);
  for (const Shape& shape : shapes) {
    Figure f = &shape == &shapes[0] ? baseline : measure(shape.packet, budget);
    std::printf("%-34s %5zu bytes  %9.2f us/packet  %7.1f ns/byte  ratio to baseline %.2f\n",
                shape.name, shape.packet.size(), f.micros_per_packet, f.nanos_per_byte,
                f.nanos_per_byte / baseline.nanos_per_byte);
  }
  return 0;
}
