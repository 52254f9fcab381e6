// SPDX-License-Identifier: Apache-2.0
#include "command_line.h"

#include <algorithm>
#include <array>
#include <optional>

namespace robopost {
namespace {

// Turns the program's arguments into a Flags record, a help request or an error text, and builds
// the usage listing from the same table. parseCommandLine finds each name with findFlag and stores
// the value through the entry's member pointer; buildListing prints the entries by name. The
// table's defaults are only printed: parsing starts from the member initialisers of Flags, so a
// changed default must be changed in both places.
struct FlagDefinition {
  std::string_view Name;
  std::string_view Default;
  std::string_view Usage;
  std::string Flags::*Field;
};

// In definition order; the listing sorts them by name.
constexpr std::array<FlagDefinition, 6> kFlags = {{
    {"type", "text", "消息类型: text, link, markdown", &Flags::Type},
    {"conf", "config.yaml", "配置文件路径", &Flags::Conf},
    {"content", "", "消息内容", &Flags::Content},
    {"title", "", "消息标题", &Flags::Title},
    {"url", "", "消息链接", &Flags::Url},
    {"pic", "", "图片链接", &Flags::Pic},
}};

const FlagDefinition* findFlag(std::string_view name) {
  for (const FlagDefinition& flag : kFlags) {
    if (flag.Name == name) return &flag;
  }
  return nullptr;
}

std::string buildListing() {
  std::array<const FlagDefinition*, kFlags.size()> sorted{};
  for (std::size_t i = 0; i < kFlags.size(); ++i) sorted[i] = &kFlags[i];
  std::sort(sorted.begin(), sorted.end(),
            [](auto* a, auto* b) { return a->Name < b->Name; });
  std::string listing;
  for (const FlagDefinition* flag : sorted) {
    listing.append("  -").append(flag->Name).append(" string\n    \t");
    listing.append(flag->Usage);
    if (!flag->Default.empty()) {
      // Defaults hold no character that needs quoting.
      listing.append(" (default \"").append(flag->Default).append("\")");
    }
    listing.push_back('\n');
  }
  return listing;
}

}  // namespace

ParseOutcome parseCommandLine(std::span<const std::string> arguments) {
  Flags flags;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      if (argument.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return ParseFailure{"bad flag syntax: " + std::string(argument)};
    }
    std::optional<std::string_view> value;
    if (std::size_t equals = name.find('=', 1); equals != name.npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const FlagDefinition* flag = findFlag(name);
    if (flag == nullptr) {
      // The value is already cut off here, so "-h=1" asks for help too.
      if (name == "help" || name == "h") return HelpRequest{};
      return ParseFailure{"flag provided but not defined: -" +
                          std::string(name)};
    }
    // "-title=" has a value, the empty one. Without "=" the next argument is taken whatever it
    // looks like: "-title -pic" sets Title to "-pic".
    if (!value) {
      if (i + 1 == arguments.size()) {
        return ParseFailure{"flag needs an argument: -" + std::string(name)};
      }
      value = arguments[++i];
    }
    flags.*(flag->Field) = std::string(*value);
  }
  return flags;
}

std::string usageHeader(std::string_view programName) {
  return "Usage of " + std::string(programName) + ":\n";
}

std::string_view usageListing() {
  // Static, so the returned view stays valid after the call.
  static const std::string listing = buildListing();
  return listing;
}

}  // namespace robopost
