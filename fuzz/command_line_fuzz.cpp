// SPDX-License-Identifier: Apache-2.0
// libFuzzer entry: any argument vector (the input cut at NUL bytes) after a
// flag given a value. Properties:
// - parsing never crashes, and a failure is one of the three error texts;
// - "-NAME=VALUE", "--NAME=VALUE" and "-NAME VALUE" in front of the same
//   arguments give the same outcome;
// - that value comes back byte for byte unless a later argument sets the
//   flag again, which two different values tell apart;
// - the value never changes anything but its own flag.
// A violated property aborts, which libFuzzer reports as a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_line.h"

namespace {

using robopost::Flags;
using robopost::ParseOutcome;

[[noreturn]] void fail(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

constexpr std::string_view kNames[] = {"type",  "conf", "content",
                                       "title", "url",  "pic"};

std::string Flags::*fieldOf(std::size_t index) {
  constexpr std::string Flags::*kFields[] = {&Flags::Type,    &Flags::Conf,
                                             &Flags::Content, &Flags::Title,
                                             &Flags::Url,     &Flags::Pic};
  return kFields[index];
}

bool sameOutcome(const ParseOutcome& a, const ParseOutcome& b) {
  if (a.index() != b.index()) return false;
  if (auto* fa = std::get_if<Flags>(&a)) {
    const Flags& fb = std::get<Flags>(b);
    for (std::size_t i = 0; i < 6; ++i) {
      if ((*fa).*fieldOf(i) != fb.*fieldOf(i)) return false;
    }
  }
  if (auto* pa = std::get_if<robopost::ParseFailure>(&a)) {
    return pa->Message == std::get<robopost::ParseFailure>(b).Message;
  }
  return true;
}

ParseOutcome parseWith(std::vector<std::string> front,
                       const std::vector<std::string>& rest) {
  front.insert(front.end(), rest.begin(), rest.end());
  return robopost::parseCommandLine(front);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  std::size_t flag = static_cast<unsigned char>(input[0]) % 6;
  input.remove_prefix(1);
  // The first field is the value, the others are the arguments after it.
  std::vector<std::string> fields;
  while (true) {
    std::size_t cut = input.find('\0');
    fields.emplace_back(input.substr(0, cut));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }
  std::string value = fields.front();
  std::vector<std::string> rest(fields.begin() + 1, fields.end());
  std::string other = value + "x";
  std::string name(kNames[flag]);

  ParseOutcome alone = robopost::parseCommandLine(rest);
  if (auto* failure = std::get_if<robopost::ParseFailure>(&alone)) {
    const std::string& message = failure->Message;
    if (!message.starts_with("bad flag syntax: -") &&
        !message.starts_with("flag provided but not defined: -") &&
        !message.starts_with("flag needs an argument: -")) {
      fail("a failure is one of the three texts");
    }
  }

  ParseOutcome joined = parseWith({"-" + name + "=" + value}, rest);
  if (!sameOutcome(joined, parseWith({"--" + name + "=" + value}, rest)) ||
      !sameOutcome(joined, parseWith({"-" + name, value}, rest))) {
    fail("the three forms of a flag agree");
  }
  ParseOutcome changed = parseWith({"-" + name + "=" + other}, rest);
  if (joined.index() != alone.index() || changed.index() != alone.index()) {
    fail("a flag with a value changes only that flag");
  }
  auto* a = std::get_if<Flags>(&joined);
  if (a == nullptr) {
    if (!sameOutcome(joined, alone) || !sameOutcome(changed, alone)) {
      fail("a failure or help after the flag is the same without it");
    }
    return 0;
  }
  const Flags& b = std::get<Flags>(changed);
  const Flags& without = std::get<Flags>(alone);
  for (std::size_t i = 0; i < 6; ++i) {
    if (i == flag) continue;
    if ((*a).*fieldOf(i) != without.*fieldOf(i) ||
        b.*fieldOf(i) != without.*fieldOf(i)) {
      fail("a flag with a value changes only that flag");
    }
  }
  const std::string& got = (*a).*fieldOf(flag);
  const std::string& gotOther = b.*fieldOf(flag);
  bool setLater = got == gotOther;
  if (setLater ? got != without.*fieldOf(flag)
               : (got != value || gotOther != other)) {
    fail("the value comes back byte for byte");
  }
  return 0;
}
