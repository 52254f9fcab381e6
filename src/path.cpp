// SPDX-License-Identifier: Apache-2.0
#include "path.h"

#include <cstddef>

#include "ascii.h"

namespace robopost {
namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

char separatorOf(PathStyle style) {
  return style == PathStyle::Windows ? '\\' : '/';
}

// The end of the element that starts at `from`: the next separator or the
// end of the path.
std::size_t elementEnd(std::string_view path, std::size_t from,
                       PathStyle style) {
  while (from < path.size() && !isSeparator(path[from], style)) ++from;
  return from;
}

// The length of the leading volume name; 0 for Posix and for paths
// without one.
std::size_t volumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::Windows || path.size() < 2) return 0;
  if (path[1] == ':' && isLetter(path[0])) return 2;
  if (!isSeparator(path[0], style) || !isSeparator(path[1], style)) return 0;
  // "\\?\X" and "\\.\X": a device; "\\?\UNC\server\share": a share.
  if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') &&
      isSeparator(path[3], style)) {
    std::size_t end = elementEnd(path, 4, style);
    if (end == 4) return 0;
    if (!equalsNoCase(path.substr(4, end - 4), "UNC")) return end;
    std::size_t server = end + 1;
    if (server >= path.size()) return end;
    std::size_t serverEnd = elementEnd(path, server, style);
    if (serverEnd == server || serverEnd + 1 >= path.size()) return 0;
    std::size_t shareEnd = elementEnd(path, serverEnd + 1, style);
    return shareEnd == serverEnd + 1 ? 0 : shareEnd;
  }
  // "\\server\share": both names present and neither empty.
  std::size_t serverEnd = elementEnd(path, 2, style);
  if (serverEnd == 2 || serverEnd + 1 >= path.size()) return 0;
  std::size_t shareEnd = elementEnd(path, serverEnd + 1, style);
  return shareEnd == serverEnd + 1 ? 0 : shareEnd;
}

std::string nativeSeparators(std::string_view text, PathStyle style) {
  std::string out(text);
  for (char& c : out) {
    if (isSeparator(c, style)) c = separatorOf(style);
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  std::size_t volume = volumeLength(path, style);
  std::string out = nativeSeparators(path.substr(0, volume), style);
  std::string_view rest = path.substr(volume);
  if (rest.empty()) {
    // A share alone stays as it is; a drive alone means its current
    // directory.
    if (volume > 2) return out;
    return out + ".";
  }
  const char separator = separatorOf(style);
  const bool rooted = isSeparator(rest[0], style);
  const std::size_t base = out.size();
  // `floor` is where ".." must stop: after the root, or after the leading
  // ".." elements of a relative path.
  std::size_t floor = base;
  if (rooted) {
    out.push_back(separator);
    floor = out.size();
  }
  std::size_t r = 0;
  while (r < rest.size()) {
    if (isSeparator(rest[r], style)) {
      ++r;
      continue;
    }
    std::size_t end = elementEnd(rest, r, style);
    std::string_view element = rest.substr(r, end - r);
    r = end;
    if (element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        std::size_t cut = out.size();
        while (cut > floor && out[cut - 1] != separator) --cut;
        // Drop the separator before the removed element too, unless it is
        // the root's.
        if (cut > floor) --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (out.size() > base) out.push_back(separator);
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? base + 1 : base)) out.push_back(separator);
    out += element;
  }
  if (out.size() == base) out.push_back('.');
  return out;
}

std::string directoryOf(std::string_view path, PathStyle style) {
  std::size_t volume = volumeLength(path, style);
  std::size_t cut = path.size();
  while (cut > volume && !isSeparator(path[cut - 1], style)) --cut;
  std::string head(path.substr(0, volume));
  std::string_view rest = path.substr(volume, cut - volume);
  if (rest.empty() && volume > 2) return nativeSeparators(head, style);
  return cleanPath(head + std::string(rest), style);
}

std::string joinPath(std::string_view directory, std::string_view name,
                     PathStyle style) {
  if (directory.empty()) return cleanPath(name, style);
  std::string joined(directory);
  if (!isSeparator(joined.back(), style)) joined.push_back(separatorOf(style));
  joined += name;
  return cleanPath(joined, style);
}

}  // namespace robopost
