// What is announced, the registration steps and their failure messages,
// and the withdrawal, against a recording responder.
#include "mdns/service.hpp"

#include <gtest/gtest.h>

#include "fake_responder.hpp"
#include "platform/host_name.hpp"

namespace ormelk::mdns {
namespace {

using test::FakeResponder;

// Members are filled by position: version, uuid, hostname, name, project count, API key flag.
// Reordering the struct would change what these values mean. The name is left unset, so the base
// list has five properties; tests that need a sixth set it on their own copy.
MdnsServiceInfo build7_info() {
  return {"0.3.0", "3f2a9c1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b", "BUILD7", std::nullopt, 0, false};
}

std::vector<TxtProperty> txt(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<TxtProperty> out;
  for (auto& [k, v] : pairs) out.push_back({k, v});
  return out;
}

TEST(MdnsTxt, PropertiesInOrderWithNameOnlyWhenConfigured) {
  MdnsServiceInfo info = build7_info();
  // Vector equality compares element by element, so this fixes the order as well as the content.
  // Later tests rely on it when they index hostname at 2 and projects at 4.
  EXPECT_EQ(txt_properties(info), txt({{"version", "0.3.0"},
                                       {"uuid", "3f2a9c1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"},
                                       {"hostname", "BUILD7"},
                                       {"api_key_required", "false"},
                                       {"projects", "0"}}));
  info.name = "Desk";
  info.api_key_required = true;
  info.project_count = 12;
  // The optional name goes last, so setting it leaves the positions of the other five unchanged.
  auto with_name = txt_properties(info);
  ASSERT_EQ(with_name.size(), 6u);
  EXPECT_EQ(with_name[3], (TxtProperty{"api_key_required", "true"}));
  EXPECT_EQ(with_name[4], (TxtProperty{"projects", "12"}));
  EXPECT_EQ(with_name[5], (TxtProperty{"name", "Desk"}));
}

TEST(MdnsTxt, ProjectsAsPlainDecimal) {
  struct Case {
    std::uint64_t count;
    std::string text;
  };
  // The last count is the largest 64-bit unsigned value. A conversion through a signed 64-bit type
  // would give -1, and one through a double would lose digits.
  for (const Case& c :
       {Case{0, "0"}, Case{12, "12"}, Case{18446744073709551615ull, "18446744073709551615"}}) {
    MdnsServiceInfo info = build7_info();
    info.project_count = c.count;
    EXPECT_EQ(txt_properties(info)[4].value, c.text);
  }
}

TEST(MdnsTxt, WireFormIsLengthPrefixedStrings) {
  // The expected bytes are 1 + 3 for "a=1" and 1 + 4 for "key=", which makes 9. An empty value
  // keeps its equals sign. The literal is split after \x03 because a hex escape takes every hex
  // digit that follows, and the "a" would be read as part of it.
  EXPECT_EQ(encode_txt(txt({{"a", "1"}, {"key", ""}})), std::string("\x03"
                                                                    "a=1"
                                                                    "\x04"
                                                                    "key=",
                                                                    9));
  // An empty list still encodes to one byte, a zero-length string, and not to an empty buffer.
  EXPECT_EQ(encode_txt({}), std::string(1, '\0'));
}

TEST(MdnsNames, DefaultInstanceName) {
  // Only the first eight characters of the id go into the name. An id shorter than that, such as
  // "1a2b" below, is used whole.
  EXPECT_EQ(default_instance_name("BUILD7", "3f2a9c1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"),
            "Ormelk-BUILD7-3f2a9c1e");
  EXPECT_EQ(default_instance_name("WORKSTATION", "1a2b"), "Ormelk-WORKSTATION-1a2b");
}

TEST(MdnsNames, HostLabel) {
  struct Case {
    std::optional<std::string> raw;
    std::string label;
  };
  // The label is the text before the first dot, so ".hidden" leaves nothing and falls back to
  // "unknown", as do absent and empty names. Valid UTF-8 passes unchanged, while the stray byte
  // 0xff makes the whole name "unknown".
  for (const Case& c :
       {Case{std::nullopt, "unknown"}, Case{"", "unknown"}, Case{"BUILD7", "BUILD7"},
        Case{"box.example.com", "box"}, Case{".hidden", "unknown"},
        Case{"caf\xc3\xa9", "caf\xc3\xa9"}, Case{"bad\xff", "unknown"}}) {
    EXPECT_EQ(ormelk::platform::host_label(c.raw), c.label) << c.raw.value_or("(none)");
  }
  // The name of the machine running the test can't be predicted, so only its shape is checked: not
  // empty and a single label.
  std::string here = local_hostname();
  EXPECT_FALSE(here.empty());
  EXPECT_EQ(here.find('.'), std::string::npos);
}

TEST(MdnsDescribe, AcceptsTheServiceAndNamesIt) {
  auto service = describe_service("_ormelk._tcp.local.", "Ormelk-BUILD7-3f2a9c1e", "BUILD7.local.",
                                  19420, txt({{"version", "0.3.0"}}), true);
  EXPECT_EQ(service.full_name(), "Ormelk-BUILD7-3f2a9c1e._ormelk._tcp.local.");
}

TEST(MdnsDescribe, RefusesWhatCannotBeAnnounced) {
  struct Case {
    std::string instance, host;
    std::uint16_t port;
    std::vector<TxtProperty> properties;
    std::string fault;
  };
  // Each row breaks one rule and keeps the other arguments acceptable, so the expected fault is
  // the one reported. The lengths sit just past their limits: 64 bytes against 63, and "name="
  // plus 251 characters makes 256 against 255. ".local." has the right suffix but no host before
  // it.
  const std::vector<Case> cases = {
      {"", "h.local.", 1, {}, "the instance name is empty"},
      {std::string(64, 'x'), "h.local.", 1, {}, "the instance name is longer than 63 bytes"},
      {"a.b", "h.local.", 1, {}, "the instance name contains"},
      {"a\nb", "h.local.", 1, {}, "the instance name contains"},
      {"bad\xff", "h.local.", 1, {}, "the instance name is not valid UTF-8"},
      {"ok", "h", 1, {}, "the host name does not end in .local."},
      {"ok", ".local.", 1, {}, "the host name is empty"},
      {"ok", "h.local.", 0, {}, "port 0 cannot be announced"},
      {"ok", "h.local.", 1, txt({{"name", std::string(251, 'n')}}), "longer than 255 bytes"},
      {"ok", "h.local.", 1, txt({{"", "v"}}), "a TXT key is empty"},
      {"ok", "h.local.", 1, txt({{"a=b", "v"}}), "printable ASCII"},
  };
  for (const Case& c : cases) {
    try {
      describe_service("_ormelk._tcp.local.", c.instance, c.host, c.port, c.properties, true);
      ADD_FAILURE() << "accepted " << c.instance << " / " << c.host;
    } catch (const MdnsResponderError& error) {
      // The fault is matched as a substring, so a row can give just the telling part of a longer
      // message.
      EXPECT_NE(std::string(error.what()).find(c.fault), std::string::npos)
          << error.what() << " vs " << c.fault;
    }
  }
}

class MdnsRegister : public ::testing::Test {
 protected:
  // The lambda captures the fixture and reads the member when it is called, so a starter made
  // after a test replaces the fake hands out the new one. It must not outlive the fixture.
  ResponderStarter starter() {
    return [this] { return fake; };
  }
  std::shared_ptr<FakeResponder> fake = std::make_shared<FakeResponder>();
};

TEST_F(MdnsRegister, DefaultNameAnnouncedWithFiveProperties) {
  auto result = register_mdns_service("Ormelk-BUILD7-3f2a9c1e", 19420, build7_info(), starter());
  // The error text is read only when the assertion fails, which is when the variant should hold
  // the string. Stopping here also protects the std::get below.
  ASSERT_TRUE(std::holds_alternative<MdnsHandle>(result)) << std::get<std::string>(result);
  auto& handle = std::get<MdnsHandle>(result);
  EXPECT_EQ(handle.full_name(), "Ormelk-BUILD7-3f2a9c1e._ormelk._tcp.local.");
  ASSERT_EQ(fake->registered.size(), 1u);
  const ServiceDescription& service = fake->registered[0];
  EXPECT_EQ(service.service_type, "_ormelk._tcp.local.");
  EXPECT_EQ(service.instance_name, "Ormelk-BUILD7-3f2a9c1e");
  EXPECT_EQ(service.host_name, "BUILD7.local.");
  EXPECT_EQ(service.port, 19420);
  EXPECT_TRUE(service.auto_addresses);
  EXPECT_EQ(service.txt, txt_properties(build7_info()));
  EXPECT_EQ(service.txt.size(), 5u);
  // No "shutdown" appears yet because the handle is still alive.
  EXPECT_EQ(fake->calls_so_far(), (std::vector<std::string>{"describe", "register"}));
}

TEST_F(MdnsRegister, UnknownHostIsAnnouncedAsUnknownLocal) {
  MdnsServiceInfo info = build7_info();
  info.hostname = ormelk::platform::host_label(std::nullopt);
  auto result = register_mdns_service("Ormelk-unknown-3f2a9c1e", 19420, info, starter());
  ASSERT_TRUE(std::holds_alternative<MdnsHandle>(result));
  EXPECT_EQ(fake->registered.at(0).host_name, "unknown.local.");
  // The fallback label reaches both the host name and the hostname property, so the two agree.
  EXPECT_EQ(fake->registered.at(0).txt[2], (TxtProperty{"hostname", "unknown"}));
}

TEST_F(MdnsRegister, FailuresCarryTheirPrefixAndStopTheResponder) {
  // The starter throws before any responder exists, so there is no call list to check in this
  // case.
  auto failing_start = []() -> std::shared_ptr<MdnsResponder> {
    throw MdnsResponderError("no sockets");
  };
  auto started = register_mdns_service("x", 1, build7_info(), failing_start);
  EXPECT_EQ(std::get<std::string>(started), "Failed to create mDNS daemon: no sockets");

  fake->refuse_describe = "bad name";
  auto described = register_mdns_service("x", 1, build7_info(), starter());
  EXPECT_EQ(std::get<std::string>(described), "Failed to create service info: bad name");
  // A responder that has started is shut down even though nothing was registered with it.
  EXPECT_EQ(fake->calls_so_far(), (std::vector<std::string>{"describe", "shutdown"}));

  // A new fake clears both the recorded calls and the earlier refusal, so the next list starts
  // empty.
  fake = std::make_shared<FakeResponder>();
  fake->refuse_register = "taken";
  auto registered = register_mdns_service("x", 1, build7_info(), starter());
  EXPECT_EQ(std::get<std::string>(registered), "Failed to register mDNS service: taken");
  EXPECT_EQ(fake->calls_so_far(), (std::vector<std::string>{"describe", "register", "shutdown"}));

  // The responder's own refusal of a description is reported the same way.
  fake = std::make_shared<FakeResponder>();
  // No refusal is set on this fake; the 70-byte name alone exceeds the 63-byte limit and causes
  // the failure.
  auto refused = register_mdns_service(std::string(70, 'x'), 1, build7_info(), starter());
  EXPECT_EQ(std::get<std::string>(refused),
            "Failed to create service info: the instance name is longer than 63 bytes");
}

TEST_F(MdnsRegister, UnregisterWithdrawsByFullNameThenReleaseStops) {
  {
    // The inner scope ends the handle's life, which is what triggers the shutdown checked after
    // it. The fixture's own pointer keeps the fake readable afterwards.
    auto result = register_mdns_service("Desk", 8080, build7_info(), starter());
    auto& handle = std::get<MdnsHandle>(result);
    unregister_mdns_service(handle);
    EXPECT_EQ(fake->calls_so_far().back(), "unregister Desk._ormelk._tcp.local.");
  }
  EXPECT_EQ(fake->calls_so_far().back(), "shutdown");

  fake = std::make_shared<FakeResponder>();
  fake->refuse_unregister = "stopped";
  auto result = register_mdns_service("Desk", 8080, build7_info(), starter());
  ::testing::internal::CaptureStderr();
  unregister_mdns_service(std::get<MdnsHandle>(result));  // logs, never throws
  // Capture has to end before the assertion so that its failure text reaches the real stderr. It
  // began after registration, so it holds only what the withdrawal wrote.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to unregister mDNS service: stopped"), std::string::npos) << err;
}

}  // namespace
}  // namespace ormelk::mdns
