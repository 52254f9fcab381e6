// SPDX-License-Identifier: Apache-2.0
// Decodes a gzip-coded reply body (RFC 1952) as it arrives, piece by piece,
// so that only the decoded text is ever held whole.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace robopost {

// One decoding from the body's first byte to its end: feed every piece to
// decode() in order, then call finish() once the body has ended.
//
// A body may hold several gzip members one after another (as gzip(1) writes
// them when files are concatenated); they decode into one text. An empty
// body decodes to an empty text: nothing was compressed. Each member's
// CRC-32 and length are checked.
//
// The failures, each a text for the reply's error line:
//   "gzip: the reply ends inside its compressed stream"
//       finish() before the last member's trailer (a stream cut off, in
//       its header too, or deflate data without the gzip trailer); a later
//       member counts as begun once its two magic bytes have come
//   "gzip: the reply's header checksum does not match"
//       a member's header CRC (FHCRC) differs from its header bytes
//   "gzip: the reply's checksum does not match"
//       a member's CRC-32 differs from its decoded bytes
//   "gzip: the reply's length does not match"
//       a member's length field differs from its decoded length
//   "gzip: bytes after the end of the compressed reply"
//       bytes after a complete member that do not begin another member
//       (not its magic, or the magic with a header that is not gzip's)
//   "gzip: the reply is not in the gzip format"
//       the body does not begin with a gzip header
//   "gzip: the reply's compressed data is damaged: " + zlib's description
//       invalid deflate data inside a member
//   "out of memory reading the reply"
//       zlib's state or the decoded text could not be allocated
// After a failure every later call fails with the same text.
class GzipDecoder {
 public:
  // Fails with "out of memory reading the reply" when zlib cannot allocate
  // its state, or "gzip: zlib cannot start: " + zlib's description.
  static std::expected<GzipDecoder, std::string> create();

  // Decodes `piece`, the next bytes of the body, appending what it yields
  // to `output`. On failure `output` may hold part of the decoded text.
  std::expected<void, std::string> decode(std::string_view piece,
                                          std::string& output);

  // The body has ended: succeeds when it ended between members.
  std::expected<void, std::string> finish() const;

  GzipDecoder(GzipDecoder&&) noexcept;
  GzipDecoder& operator=(GzipDecoder&&) noexcept;
  ~GzipDecoder();

 private:
  struct Stream;
  explicit GzipDecoder(std::unique_ptr<Stream> stream);
  std::unique_ptr<Stream> stream_;
};

}  // namespace robopost
