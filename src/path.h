// SPDX-License-Identifier: Apache-2.0
// Directory, join and clean of path text, for both separator styles, so the
// rules of either system can be exercised on any system. Pure text: nothing
// here asks the file system.
#pragma once

#include <string>
#include <string_view>

namespace robopost {

// Posix: only '/' separates. Windows: '\\' and '/' both separate, '\\' is
// written, and a path may begin with a volume: a drive ("C:"), a share
// ("\\\\server\\share") or a device prefix ("\\\\?\\C:", "\\\\.\\pipe",
// "\\\\?\\UNC\\server\\share").
enum class PathStyle { Posix, Windows };

// The lexically shortest path naming the same file: repeated separators and
// "." elements removed, ".." resolved against the element before it where
// there is one (a ".." right under a root is dropped; a leading ".." of a
// relative path stays), no trailing separator except on a root, and every
// separator written as the style's own, the volume's included. An empty
// path (after its volume) becomes ".", a lone share keeps no separator.
std::string cleanPath(std::string_view path, PathStyle style);

// Everything before the last separator, volume kept, cleaned as above. A
// path with no separator gives "." (or its volume); a file at the root of
// a volume gives that root, separator included.
std::string directoryOf(std::string_view path, PathStyle style);

// `directory`, one separator unless it already ends in one, then `name`,
// cleaned. An empty directory gives `name` cleaned.
std::string joinPath(std::string_view directory, std::string_view name,
                     PathStyle style);

}  // namespace robopost
