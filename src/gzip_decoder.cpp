// SPDX-License-Identifier: Apache-2.0
#include "gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace robopost {
namespace {

constexpr std::string_view kTruncated =
    "gzip: the reply ends inside its compressed stream";
constexpr std::string_view kChecksum =
    "gzip: the reply's checksum does not match";
constexpr std::string_view kLength = "gzip: the reply's length does not match";
constexpr std::string_view kHeaderChecksum =
    "gzip: the reply's header checksum does not match";
constexpr std::string_view kTrailing =
    "gzip: bytes after the end of the compressed reply";
constexpr std::string_view kNotGzip =
    "gzip: the reply is not in the gzip format";
constexpr std::string_view kDamaged =
    "gzip: the reply's compressed data is damaged: ";
constexpr std::string_view kOutOfMemory = "out of memory reading the reply";

// Window bits for gzip members only: no zlib wrapper, no raw deflate.
constexpr int kGzipOnly = 16 + MAX_WBITS;
// zlib takes at most this many input bytes at once.
constexpr std::size_t kMaxPiece = 1u << 30;

}  // namespace

// Heap-held: zlib keeps pointers to the z_stream and the header record.
struct GzipDecoder::Stream {
  z_stream Zlib{};
  bool Initialized = false;
  // Filled in by zlib while it reads a member's header; `done` turns 1 once
  // the header is complete.
  gz_header Header{};
  int MembersEnded = 0;
  bool MemberStarted = false;  // some byte of the current member arrived
  // The first bytes after the last member's end, up to a magic's length:
  // once they are a member's magic, a member has begun there, and a cut
  // is a cut, not bytes after the end.
  std::string AfterMember;
  std::string Failure;
  std::array<unsigned char, 64 << 10> Buffer;

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (Initialized) inflateEnd(&Zlib);
  }

  // The next member's header is recorded afresh.
  void watchHeader() {
    Header = gz_header{};
    inflateGetHeader(&Zlib, &Header);
  }

  std::string zlibText(std::string_view fallback) const {
    return Zlib.msg != nullptr ? std::string(Zlib.msg) : std::string(fallback);
  }

  void noteAfterMember(const Bytef* data, std::size_t size) {
    if (MembersEnded == 0 || Header.done == 1) return;
    std::size_t wanted = 2 - std::min<std::size_t>(AfterMember.size(), 2);
    AfterMember.append(reinterpret_cast<const char*>(data),
                       std::min(size, wanted));
  }

  bool laterMemberBegun() const {
    return MembersEnded > 0 && AfterMember == "\x1f\x8b";
  }

  // zlib's texts are its fixed messages; they tell the header's and the
  // trailer's checks apart from damage inside the deflate data.
  std::string dataFailure() const {
    if (Zlib.msg != nullptr &&
        std::strcmp(Zlib.msg, "header crc mismatch") == 0) {
      return std::string(kHeaderChecksum);
    }
    if (Header.done != 1) {
      return std::string(MembersEnded > 0 ? kTrailing : kNotGzip);
    }
    if (Zlib.msg != nullptr &&
        std::strcmp(Zlib.msg, "incorrect data check") == 0) {
      return std::string(kChecksum);
    }
    if (Zlib.msg != nullptr &&
        std::strcmp(Zlib.msg, "incorrect length check") == 0) {
      return std::string(kLength);
    }
    return std::string(kDamaged) + zlibText("invalid data");
  }
};

GzipDecoder::GzipDecoder(std::unique_ptr<Stream> stream)
    : stream_(std::move(stream)) {}
GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;
GzipDecoder::~GzipDecoder() = default;

std::expected<GzipDecoder, std::string> GzipDecoder::create() {
  std::unique_ptr<Stream> stream;
  try {
    stream = std::make_unique<Stream>();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kOutOfMemory));
  }
  int code = inflateInit2(&stream->Zlib, kGzipOnly);
  if (code == Z_MEM_ERROR) return std::unexpected(std::string(kOutOfMemory));
  if (code != Z_OK) {
    return std::unexpected("gzip: zlib cannot start: " +
                           stream->zlibText(zlibVersion()));
  }
  stream->Initialized = true;
  stream->watchHeader();
  return GzipDecoder(std::move(stream));
}

std::expected<void, std::string> GzipDecoder::decode(std::string_view piece,
                                                     std::string& output) {
  Stream& s = *stream_;
  if (!s.Failure.empty()) return std::unexpected(s.Failure);
  while (!piece.empty()) {
    std::size_t take = std::min(piece.size(), kMaxPiece);
    // zlib never writes through next_in.
    s.Zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    s.Zlib.avail_in = static_cast<uInt>(take);
    s.noteAfterMember(s.Zlib.next_in, take);
    piece.remove_prefix(take);
    s.MemberStarted = true;
    do {
      s.Zlib.next_out = s.Buffer.data();
      s.Zlib.avail_out = static_cast<uInt>(s.Buffer.size());
      int code = inflate(&s.Zlib, Z_NO_FLUSH);
      try {
        output.append(reinterpret_cast<const char*>(s.Buffer.data()),
                      s.Buffer.size() - s.Zlib.avail_out);
      } catch (const std::bad_alloc&) {
        s.Failure = kOutOfMemory;
        return std::unexpected(s.Failure);
      }
      if (code == Z_STREAM_END) {
        // Whatever follows must be another member.
        ++s.MembersEnded;
        inflateReset(&s.Zlib);
        s.watchHeader();
        s.AfterMember.clear();
        s.noteAfterMember(s.Zlib.next_in, s.Zlib.avail_in);
        s.MemberStarted = s.Zlib.avail_in > 0;
        if (!s.MemberStarted) break;
        continue;
      }
      if (code == Z_BUF_ERROR) break;  // all input taken, all output given
      if (code == Z_OK) continue;
      if (code == Z_MEM_ERROR) {
        s.Failure = kOutOfMemory;
      } else if (code == Z_DATA_ERROR) {
        s.Failure = s.dataFailure();
      } else {
        s.Failure = std::string(kDamaged) + s.zlibText("unexpected state");
      }
      return std::unexpected(s.Failure);
    } while (s.Zlib.avail_in > 0 || s.Zlib.avail_out == 0);
  }
  return {};
}

std::expected<void, std::string> GzipDecoder::finish() const {
  const Stream& s = *stream_;
  if (!s.Failure.empty()) return std::unexpected(s.Failure);
  if (!s.MemberStarted) return {};
  if (s.MembersEnded > 0 && s.Header.done != 1 && !s.laterMemberBegun()) {
    return std::unexpected(std::string(kTrailing));
  }
  return std::unexpected(std::string(kTruncated));
}

}  // namespace robopost
