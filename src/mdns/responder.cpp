/*
 * Checks a service before it is announced and builds the wire form of its TXT record.
 * describe_service runs its checks in a fixed order and throws MdnsResponderError at the first
 * that fails, so a description it returns has passed them all. It calls encode_txt only to measure
 * the whole record, and does so after the limit on each property, so no string is cut in that
 * measurement. Nothing is kept between calls.
 */
#include "mdns/responder.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace ormelk::mdns {

namespace {

// The most one TXT record may carry here, so that the whole announcement
// still fits one packet of the engine.
constexpr std::size_t kMaxTxtBytes = 1000;

// A name part the responder can carry in its dotted text form: 1 to 63 bytes of
// valid UTF-8 with no dot, backslash or control character.
void check_label(std::string_view what, std::string_view label) {
  if (label.empty()) throw MdnsResponderError(fmt::format("{} is empty", what));
  if (label.size() > 63) {
    throw MdnsResponderError(fmt::format("{} is longer than 63 bytes", what));
  }
  if (!base::is_valid_utf8(label)) {
    throw MdnsResponderError(fmt::format("{} is not valid UTF-8", what));
  }
  // Read as unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and fall under the
  // 0x20 test.
  for (unsigned char c : label) {
    if (c == '.' || c == '\\' || c < 0x20 || c == 0x7f) {
      throw MdnsResponderError(
          fmt::format("{} contains a character a DNS label cannot carry here", what));
    }
  }
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

ServiceDescription describe_service(std::string service_type, std::string instance_name,
                                    std::string host_name, std::uint16_t port,
                                    std::vector<TxtProperty> txt, bool auto_addresses) {
  // The suffix takes 12 bytes, so 14 leaves room for the underscore and at least one more byte:
  // "_x._tcp.local." passes, "_._tcp.local." does not.
  if (service_type.size() < 14 || service_type[0] != '_' ||
      !(ends_with(service_type, "._tcp.local.") || ends_with(service_type, "._udp.local."))) {
    throw MdnsResponderError(fmt::format("service type {} is not of the form _name._tcp.local.",
                                         base::to_utf8_lossy(service_type)));
  }
  check_label("the instance name", instance_name);
  if (!ends_with(host_name, ".local.")) {
    throw MdnsResponderError("the host name does not end in .local.");
  }
  // Cuts the 7 bytes of ".local.", which the check above has proved present: "BUILD7.local."
  // leaves "BUILD7". A bare ".local." leaves an empty label and is refused.
  check_label("the host name", std::string_view(host_name).substr(0, host_name.size() - 7));
  if (port == 0) throw MdnsResponderError("port 0 cannot be announced");
  if (!auto_addresses) throw MdnsResponderError("fixed addresses are not supported");
  for (const auto& property : txt) {
    if (property.key.empty()) throw MdnsResponderError("a TXT key is empty");
    for (unsigned char c : property.key) {
      if (c == '=' || c < 0x20 || c > 0x7e) {
        throw MdnsResponderError("a TXT key holds a character other than printable ASCII");
      }
    }
    // The 1 counts the "=". With the key "uuid" a value may have up to 250 bytes.
    if (property.key.size() + 1 + property.value.size() > 255) {
      throw MdnsResponderError(
          fmt::format("the TXT property {} is longer than 255 bytes", property.key));
    }
  }
  if (encode_txt(txt).size() > kMaxTxtBytes) {
    throw MdnsResponderError(fmt::format("the TXT record is longer than {} bytes", kMaxTxtBytes));
  }
  return ServiceDescription{std::move(service_type), std::move(instance_name),
                            std::move(host_name),    port,
                            std::move(txt),          auto_addresses};
}

std::string encode_txt(const std::vector<TxtProperty>& txt) {
  std::string out;
  for (const auto& property : txt) {
    std::size_t size = property.key.size() + 1 + property.value.size();
    // The length byte and the cut below share the limit of 255, so the prefix matches the bytes
    // that follow: "uuid" and "abc" give 8, then "uuid=abc".
    out.push_back(static_cast<char>(static_cast<unsigned char>(size > 255 ? 255 : size)));
    out.append((property.key + "=" + property.value).substr(0, 255));
  }
  if (out.empty()) out.push_back('\0');  // an empty TXT record is one empty string
  return out;
}

}  // namespace ormelk::mdns
