// SPDX-License-Identifier: Apache-2.0
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "ascii.h"
#include "crypto.h"
#include "env.h"
#include "gzip_decoder.h"
#include "tls_closure.h"

namespace robopost {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;

constexpr long kConnectTimeoutMs = 30'000;
constexpr std::chrono::seconds kTlsHandshakeLimit{10};
constexpr long kKeepAliveSeconds = 30;
constexpr long kUploadBufferSize = 512 << 10;

bool initCurlOnce() {
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
  return initialized;
}

// Each libcurl callback has a small struct of its own, handed to curl as
// the callback's data (reading and seeking share theirs, as they share the
// body); the structs of one exchange live in Exchange.

// The request's body, for curl to read (CURLOPT_READFUNCTION) and to go
// back to (CURLOPT_SEEKFUNCTION).
struct Upload {
  RequestBody* Body = nullptr;  // null: none
  std::uint64_t HandedOut = 0;  // how much of it curl has been given
  bool OutOfMemory = false;

  bool unfinished() const { return Body != nullptr && HandedOut < Body->Size; }

  static std::size_t onRead(char* data, std::size_t size, std::size_t count,
                            void* self) {
    auto* upload = static_cast<Upload*>(self);
    try {
      std::size_t given =
          upload->Body->Read(std::span<char>(data, size * count));
      upload->HandedOut += given;
      return given;
    } catch (const std::bad_alloc&) {
      upload->OutOfMemory = true;
      return CURL_READFUNC_ABORT;
    }
  }

  // curl goes back to the start only to send the body again, which
  // RequestGate refuses before a byte goes out; refusing here instead
  // would end the exchange with a rewind error that hides the reason.
  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* upload = static_cast<Upload*>(self);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    upload->Body->Rewind();
    upload->HandedOut = 0;
    return CURL_SEEKFUNC_OK;
  }
};

// The reply's body as it arrives (CURLOPT_WRITEFUNCTION): kept as it
// came, decoded by Decoder, or dropped.
struct ReplyBody {
  std::string Text;
  std::optional<GzipDecoder> Decoder;  // for a body in gzip alone
  bool Discard = false;       // the reply leads on (HttpRequest::Followed)
  std::string DecodeFailure;  // why the body could not be decoded
  bool OutOfMemory = false;

  static std::size_t onBody(char* data, std::size_t size, std::size_t count,
                            void* self) {
    auto* body = static_cast<ReplyBody*>(self);
    try {
      if (body->Discard) return size * count;
      if (body->Decoder) {
        auto decoded = body->Decoder->decode(
            std::string_view(data, size * count), body->Text);
        if (!decoded) {
          body->DecodeFailure = std::move(decoded.error());
          return 0;
        }
        return size * count;
      }
      body->Text.append(data, size * count);
    } catch (const std::bad_alloc&) {
      body->OutOfMemory = true;
      return 0;
    }
    return size * count;
  }
};

// What one header block says; a new block (after a 1xx) starts afresh.
struct HeaderBlock {
  std::optional<std::string> Location;  // the first Location, trimmed
  bool Complete = false;  // it was a final (non-1xx) block, and has ended
  // Its status line says HTTP/1.x, and it gave the body's length or
  // chunks: an HTTP/1.x body without either ends with the connection.
  bool Http1 = false;
  bool Framed = false;
  // Its Content-Encoding lines so far, and whether they say gzip alone.
  // Only such a body is decoded; any other arrives as it was sent.
  int ContentEncodings = 0;
  bool GzipEncoded = false;
};

// The reply's header lines (CURLOPT_HEADERFUNCTION). At the end of the
// final block it tells the body how to take what follows.
struct ReplyHeaders {
  CURL* Handle = nullptr;           // for the block's status
  ReplyBody* Body = nullptr;        // the reply's body
  const Upload* Sending = nullptr;  // the request's body
  LeadsOn Followed = nullptr;       // the exchange's HttpRequest::Followed
  HeaderBlock Block;
  // The reply leads on while its request's body was still going out: the
  // exchange ends at its header block.
  bool Abandoned = false;
  bool OutOfMemory = false;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                              void* self) {
    auto* headers = static_cast<ReplyHeaders*>(self);
    std::string_view line(data, size * count);
    try {
      if (line.starts_with("HTTP/")) {
        headers->Block = {};
        headers->Block.Http1 = line.starts_with("HTTP/1.");
        headers->Body->Decoder.reset();
      } else if (headers->Block.Complete) {
        // A trailer: it decides nothing of the reply.
      } else if (trimLine(line).empty()) {
        if (!headers->endBlock()) return 0;
      } else {
        headers->readField(line);
      }
    } catch (const std::bad_alloc&) {
      headers->OutOfMemory = true;
      return 0;
    }
    return size * count;
  }

  // False when the exchange is to stop here.
  bool endBlock() {
    long status = 0;
    curl_easy_getinfo(Handle, CURLINFO_RESPONSE_CODE, &status);
    Block.Complete = status >= 200;
    if (!Block.Complete) return true;
    if (Followed != nullptr && Followed(status, Block.Location)) {
      Body->Discard = true;
      Abandoned = Sending->unfinished();
      return !Abandoned;
    }
    if (Block.GzipEncoded) {
      auto decoder = GzipDecoder::create();
      if (!decoder) {
        Body->DecodeFailure = std::move(decoder.error());
        return false;
      }
      Body->Decoder.emplace(std::move(*decoder));
    }
    return true;
  }

  void readField(std::string_view line) {
    if (startsWithNoCase(line, "content-length:")) {
      Block.Framed = true;
    } else if (startsWithNoCase(line, "transfer-encoding:")) {
      // curl takes the chunks apart wherever "chunked" is in the list.
      Block.Framed =
          Block.Framed ||
          lowerCase(line.substr(18)).find("chunked") != std::string::npos;
    } else if (startsWithNoCase(line, "content-encoding:")) {
      // Two lines are one list ("gzip, gzip"): not gzip alone.
      std::string_view value = trimLine(line.substr(17));
      Block.GzipEncoded = ++Block.ContentEncodings == 1 && value.size() == 4 &&
                          startsWithNoCase(value, "gzip");
    } else if (startsWithNoCase(line, "location:") && !Block.Location) {
      Block.Location = std::string(trimLine(line.substr(9)));
    }
  }
};

// The TLS handshake's own limit (kTlsHandshakeLimit, within curl's connect
// timeout), checked by onProgress (CURLOPT_XFERINFOFUNCTION), which curl
// calls at least once a second while it waits: once the handshake has
// Started (ServerTls, or noteConnectionBeneath where the backend has no
// context callback) and the limit has passed while the request has not yet
// gone out (pre-transfer time still 0), the exchange ends TimedOut.
struct HandshakeTimer {
  CURL* Handle = nullptr;
  // False where the TLS backend has no context callback (Schannel): the
  // handshake's start is then judged from the connection's progress.
  bool ContextCallback = false;
  bool SecureTarget = false;  // the exchange's address is https
  bool Tunnelled = false;     // ...reached through an HTTP proxy's CONNECT
  std::optional<std::chrono::steady_clock::time_point> Started;
  bool TimedOut = false;

  // curl's connect timeout covers the TLS handshake too; this gives the
  // handshake its own, shorter limit. It has ended once the request is
  // ready to go out (pre-transfer).
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t,
                        curl_off_t) {
    auto* timer = static_cast<HandshakeTimer*>(self);
    if (!timer->Started && !timer->ContextCallback) {
      timer->noteConnectionBeneath();
    }
    if (!timer->Started) return 0;
    curl_off_t ready = 0;
    if (curl_easy_getinfo(timer->Handle, CURLINFO_PRETRANSFER_TIME_T, &ready) !=
            CURLE_OK ||
        ready > 0) {
      return 0;
    }
    if (std::chrono::steady_clock::now() - *timer->Started >
        kTlsHandshakeLimit) {
      timer->TimedOut = true;
      return 1;
    }
    return 0;
  }

  // Without the context callback: the handshake starts once the TCP
  // connection stands (curl then records its ports; through a SOCKS proxy
  // the proxy's own negotiation counts in) and, through an HTTP proxy, once
  // the proxy has answered the CONNECT.
  void noteConnectionBeneath() {
    if (!SecureTarget) return;
    long port = 0;
    if (curl_easy_getinfo(Handle, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK ||
        port == 0) {
      return;
    }
    long tunnelAnswer = 0;
    if (Tunnelled && (curl_easy_getinfo(Handle, CURLINFO_HTTP_CONNECTCODE,
                                        &tunnelAnswer) != CURLE_OK ||
                      tunnelAnswer == 0)) {
      return;
    }
    Started = std::chrono::steady_clock::now();
  }
};

// Each TLS context curl sets up (CURLOPT_SSL_CTX_FUNCTION): it starts the
// handshake's timer, and the server's closure is watched through it;
// Watched once a context is, which leaves an unframed reply unproven until
// its close_notify arrives.
struct ServerTls {
  HandshakeTimer* Timer = nullptr;
  TlsClosure Closure;
  bool Watched = false;

  // curl sets up a TLS context once the connection beneath it stands
  // (TCP, or the proxy's tunnel): the handshake starts now.
  static CURLcode onTlsContext(CURL*, void* context, void* self) {
    auto* tls = static_cast<ServerTls*>(self);
    tls->Timer->Started = std::chrono::steady_clock::now();
    if (!watchTlsClosure(context, tls->Closure)) {
      return CURLE_SSL_CONNECT_ERROR;
    }
    tls->Watched = true;
    return CURLE_OK;
  }
};

// Each hop is one request: curl asks before each request it sends
// (CURLOPT_PREREQFUNCTION), its own resends included, and a second one in
// an exchange is refused. The connection stands by then: a server key the
// TLS library took but the program does not (weakServerKey) is refused
// too, with nothing sent.
struct RequestGate {
  CURL* Handle = nullptr;
  int Started = 0;
  bool Stopped = false;       // a second request was refused
  std::string WeakServerKey;  // why the server's key was refused

  static int onPrerequest(void* self, char*, char*, int, int) {
    auto* gate = static_cast<RequestGate*>(self);
    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(gate->Handle, CURLINFO_TLS_SSL_PTR, &session) ==
            CURLE_OK &&
        session != nullptr) {
      if (auto weak = weakServerKey(*session)) {
        gate->WeakServerKey = std::move(*weak);
        return CURL_PREREQFUNC_ABORT;
      }
    }
    if (gate->Started++ == 0) return CURL_PREREQFUNC_OK;
    gate->Stopped = true;
    return CURL_PREREQFUNC_ABORT;
  }
};

// curl's account of the transfer (CURLOPT_DEBUGFUNCTION; nothing is
// printed): the only place that says why curl wanted to send a request
// again, and where Schannel says the server closed without close_notify.
struct TransferLog {
  enum class Resend {
    Unknown,
    RefusedStream,
    Http11Required
  } Cause = Resend::Unknown;
  bool CutTls = false;  // the TLS backend found the close without one

  // curl says why it would send a request again just before it tries.
  static int onDebug(CURL*, curl_infotype type, char* data, std::size_t size,
                     void* self) {
    auto* log = static_cast<TransferLog*>(self);
    if (type != CURLINFO_TEXT) return 0;
    std::string_view text(data, size);
    if (text.starts_with("schannel: server closed abruptly")) {
      log->CutTls = true;
      return 0;
    }
    if (log->Cause != Resend::Unknown) return 0;
    if (text.starts_with("REFUSED_STREAM, retrying")) {
      log->Cause = Resend::RefusedStream;
    } else if (text.starts_with("Downgrades to HTTP/1.1")) {
      log->Cause = Resend::Http11Required;
    }
    return 0;
  }

  // Why the exchange ended when curl wanted to send its request again.
  std::string_view resendReason() const {
    switch (Cause) {
      case Resend::RefusedStream:
        return "the server refused the request before processing it "
               "(HTTP/2 REFUSED_STREAM); not sent again";
      case Resend::Http11Required:
        return "the server asks for HTTP/1.1 (HTTP_1_1_REQUIRED); not sent "
               "again";
      case Resend::Unknown:
        break;
    }
    return "the connection broke before the reply; not sent again";
  }
};

// Everything one exchange learns, forgotten whole before the next.
struct Exchange {
  char ErrorText[CURL_ERROR_SIZE] = {};  // curl's detailed reason
  Upload Sending;
  ReplyBody Body;
  ReplyHeaders Headers;
  HandshakeTimer Timer;
  ServerTls Tls;
  RequestGate Gate;
  TransferLog Log;

  bool outOfMemory() const {
    return Sending.OutOfMemory || Body.OutOfMemory || Headers.OutOfMemory;
  }

  // An https reply whose body only the close of the connection ended, when
  // the server never said it had sent all (close_notify), may be cut.
  bool replyMayBeCut(long status) const {
    if (!Timer.SecureTarget || !Tls.Watched || Tls.Closure.CloseNotify ||
        !Headers.Block.Http1 || Headers.Block.Framed || Body.Discard) {
      return false;
    }
    return status != 204 && status != 304;
  }
};

// Where the TLS backend has no roots of its own (the fully static
// program): the user's choice, the system's roots still to be found. The
// search lists directories, so it waits for the first exchange that needs
// TLS; a plain http send never makes it.
struct PendingRoots {
  std::optional<TrustStore> ToFind;
  // Why TLS cannot be had: no trusted roots anywhere (FoundTrust's
  // Missing). An exchange that needs TLS fails with it; plain http works.
  std::optional<std::string> Missing;
  Env* System = nullptr;  // where the roots are looked for and read
};

}  // namespace

// The client: its handle and what outlives an exchange. The callbacks' data
// point into Now, which stays where it is.
struct HttpClient::State {
  CurlHandle Handle;
  bool TlsContextCallback = false;  // see HandshakeTimer::ContextCallback
  PendingRoots Roots;
  Exchange Now;

  std::optional<std::string> setCallbacks();
  void begin(const HttpRequest& request);
  std::optional<std::string> readyRoots(const HttpRequest& request);
  std::expected<HttpReply, HttpFailure> outcome(CURLcode result);
};

HttpClient::HttpClient(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

namespace {

// Collects the first failing setopt so setup reads as a plain list.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}

  template <typename Value>
  void set(CURLoption option, Value value, const char* name) {
    if (result_ != CURLE_OK) return;
    result_ = curl_easy_setopt(handle_, option, value);
    if (result_ != CURLE_OK) failed_ = name;
  }

  // For options a TLS backend may lack without weakening anything; true
  // when the option took.
  template <typename Value>
  bool trySet(CURLoption option, Value value) {
    if (result_ != CURLE_OK) return false;
    CURLcode result = curl_easy_setopt(handle_, option, value);
    if (result != CURLE_OK && result != CURLE_NOT_BUILT_IN &&
        result != CURLE_UNKNOWN_OPTION) {
      result_ = result;
      failed_ = "a TLS setting";
    }
    return result == CURLE_OK;
  }

  std::optional<std::string> failure() const {
    if (result_ == CURLE_OK) return std::nullopt;
    return std::string("cannot set ") + failed_ + ": " +
           curl_easy_strerror(result_);
  }

 private:
  CURL* handle_;
  CURLcode result_ = CURLE_OK;
  const char* failed_ = "";
};

// Tells the handle the roots `roots` names, for the server and a proxy.
void setRoots(Options& options, const TrustSettings& roots,
              const TrustStore& trust, Env& env) {
  if (roots.CaFile) {
    options.set(CURLOPT_CAINFO, roots.CaFile->c_str(), "the CA file");
    options.set(CURLOPT_PROXY_CAINFO, roots.CaFile->c_str(), "the CA file");
  } else if (roots.DropDefaultBundle) {
    options.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr),
                "the CA file");
    options.set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr),
                "the CA file");
  }
  if (roots.CaDirectory) {
    bool looksUp = options.trySet(CURLOPT_CAPATH, roots.CaDirectory->c_str());
    options.trySet(CURLOPT_PROXY_CAPATH, roots.CaDirectory->c_str());
    if (!looksUp && roots.PemInstead) {
      std::string pem = trustedCertificates(trust, env);
      curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
      options.set(CURLOPT_CAINFO_BLOB, &blob, "the CA directory");
      options.set(CURLOPT_PROXY_CAINFO_BLOB, &blob, "the CA directory");
    }
  }
}

// A callback and the struct curl hands it.
template <typename Callback>
void setCallback(Options& options, CURLoption function, Callback callback,
                 CURLoption data, void* self, const char* name) {
  options.set(function, callback, name);
  options.set(data, self, name);
}

// The options every exchange of a client shares: what may be spoken and
// how, how long to wait, and no help from curl that would change what is
// sent or what the caller sees.
void setTransport(Options& options) {
  options.set(CURLOPT_NOSIGNAL, 1L, "no signals");
  options.set(CURLOPT_PROTOCOLS_STR, "http,https", "the protocols");
  options.set(CURLOPT_FOLLOWLOCATION, 0L, "no redirects");
  // A fresh connection for each request: curl resends a request whose
  // reused connection closed without a reply.
  options.set(CURLOPT_FORBID_REUSE, 1L, "no reuse");
  // Larger pieces of a large body: fewer callbacks and system calls.
  options.set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize, "the buffer size");
  // The path and query go out as the user wrote them: no dot squashing.
  options.set(CURLOPT_PATH_AS_IS, 1L, "the path as written");
  // Our headers are for the server only, never for a proxy's CONNECT.
  options.set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE, "separate headers");
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "CONNECT headers");
  // The request asks for gzip in its own header; curl decodes nothing, so
  // an encoding never asked for reaches the caller as it was sent.
  options.set(CURLOPT_HTTP_CONTENT_DECODING, 0L, "no decoding");
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS),
              "HTTP/2");
  options.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2),
              "the TLS version");
  options.set(CURLOPT_PROXY_SSLVERSION,
              static_cast<long>(CURL_SSLVERSION_TLSv1_2), "the TLS version");
  options.set(CURLOPT_SSL_VERIFYPEER, 1L, "certificate checks");
  options.set(CURLOPT_SSL_VERIFYHOST, 2L, "certificate checks");
  options.set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L, "certificate checks");
  options.set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L, "certificate checks");
  options.set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs, "the timeout");
  // A name lookup that outlives the connect limit is left to itself, not
  // waited for: the run ends at the limit however long the resolver takes.
  options.set(CURLOPT_QUICK_EXIT, 1L, "the timeout");
  options.set(CURLOPT_TCP_KEEPALIVE, 1L, "keep-alive");
  options.set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds, "keep-alive");
  options.set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds, "keep-alive");
  // An explicit empty list: curl must not read NO_PROXY itself.
  options.set(CURLOPT_NOPROXY, "", "the proxy list");
}

// Tells the handle the roots for `trust`: by decideTrust against the
// backend's own default directory, or, for OpenSSL built with neither a
// default directory nor a bundle (the fully static program), by findTrust
// once an exchange needs them (`roots`). Schannel has the system's store.
void setSystemRoots(Options& options, CURL* handle, const TrustStore& trust,
                    PendingRoots& roots) {
  char* systemDirectory = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &systemDirectory) !=
      CURLE_OK) {
    systemDirectory = nullptr;
  }
  char* systemBundle = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &systemBundle) != CURLE_OK) {
    systemBundle = nullptr;
  }
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  bool openssl = version != nullptr && version->ssl_version != nullptr &&
                 std::string_view(version->ssl_version).starts_with("OpenSSL");
  if (openssl && systemDirectory == nullptr && systemBundle == nullptr) {
    roots.ToFind = trust;
    return;
  }
  std::string_view directory =
      systemDirectory != nullptr ? systemDirectory : "";
  setRoots(options, decideTrust(trust, directory, *roots.System), trust,
           *roots.System);
}

// The list of `headers` for curl, or nullptr when memory ran out.
CurlList headerList(const std::vector<std::string>& headers) {
  CurlList list;
  for (const std::string& header : headers) {
    curl_slist* longer = curl_slist_append(list.get(), header.c_str());
    if (longer == nullptr) return nullptr;
    list.release();
    list.reset(longer);
  }
  return list;
}

std::unexpected<HttpFailure> sendFailure(std::string reason) {
  return std::unexpected(
      HttpFailure{HttpFailure::Stage::Send, std::move(reason)});
}

std::unexpected<HttpFailure> readFailure(std::string reason) {
  return std::unexpected(
      HttpFailure{HttpFailure::Stage::Read, std::move(reason)});
}

}  // namespace

// Gives each callback its struct in Now, and curl the buffer for its
// detailed reasons; the first option curl refuses is the failure.
std::optional<std::string> HttpClient::State::setCallbacks() {
  Options options(Handle.get());
  options.set(CURLOPT_ERRORBUFFER, Now.ErrorText, "the error buffer");
  setCallback(options, CURLOPT_WRITEFUNCTION, &ReplyBody::onBody,
              CURLOPT_WRITEDATA, &Now.Body, "the body callback");
  setCallback(options, CURLOPT_READFUNCTION, &Upload::onRead, CURLOPT_READDATA,
              &Now.Sending, "the body reader");
  setCallback(options, CURLOPT_SEEKFUNCTION, &Upload::onSeek, CURLOPT_SEEKDATA,
              &Now.Sending, "the body reader");
  setCallback(options, CURLOPT_PREREQFUNCTION, &RequestGate::onPrerequest,
              CURLOPT_PREREQDATA, &Now.Gate, "the request callback");
  setCallback(options, CURLOPT_DEBUGFUNCTION, &TransferLog::onDebug,
              CURLOPT_DEBUGDATA, &Now.Log, "the debug callback");
  options.set(CURLOPT_VERBOSE, 1L, "the debug callback");
  setCallback(options, CURLOPT_HEADERFUNCTION, &ReplyHeaders::onHeader,
              CURLOPT_HEADERDATA, &Now.Headers, "the header callback");
  setCallback(options, CURLOPT_XFERINFOFUNCTION, &HandshakeTimer::onProgress,
              CURLOPT_XFERINFODATA, &Now.Timer, "the progress callback");
  options.set(CURLOPT_NOPROGRESS, 0L, "the progress callback");
  // Backends without TLS context callbacks (Schannel) keep only the connect
  // timeout for the handshake.
  TlsContextCallback =
      options.trySet(CURLOPT_SSL_CTX_FUNCTION, &ServerTls::onTlsContext) &&
      options.trySet(CURLOPT_SSL_CTX_DATA, &Now.Tls);
  return options.failure();
}

std::expected<HttpClient, std::string> HttpClient::create(
    const TrustStore& trust, Env& env) {
  if (!initCurlOnce()) return std::unexpected("cannot initialise libcurl");
  auto state = std::make_unique<State>();
  state->Handle.reset(curl_easy_init());
  if (!state->Handle) return std::unexpected("cannot create a curl handle");
  CURL* handle = state->Handle.get();
  state->Roots.System = &env;
  if (auto failure = state->setCallbacks()) {
    return std::unexpected(*failure);
  }
  Options options(handle);
  setTransport(options);
  setSystemRoots(options, handle, trust, state->Roots);
  if (auto failure = options.failure()) return std::unexpected(*failure);
  return HttpClient(std::move(state));
}

// Forgets the last exchange and says what this one is.
void HttpClient::State::begin(const HttpRequest& request) {
  CURL* handle = Handle.get();
  Now = {};
  Now.Sending.Body = request.Body;
  Now.Headers.Handle = handle;
  Now.Headers.Body = &Now.Body;
  Now.Headers.Sending = &Now.Sending;
  Now.Headers.Followed = request.Followed;
  Now.Timer.Handle = handle;
  Now.Timer.ContextCallback = TlsContextCallback;
  Now.Timer.SecureTarget = startsWithNoCase(request.Url, "https:");
  Now.Timer.Tunnelled = Now.Timer.SecureTarget && !request.Proxy.empty() &&
                        !startsWithNoCase(request.Proxy, "socks");
  Now.Tls.Timer = &Now.Timer;
  Now.Gate.Handle = handle;
}

// Where the roots wait for an exchange that needs TLS, they are found now;
// fails with the reason when that exchange cannot have them.
std::optional<std::string> HttpClient::State::readyRoots(
    const HttpRequest& request) {
  bool needsRoots =
      Now.Timer.SecureTarget || startsWithNoCase(request.Proxy, "https:");
  if (!needsRoots) return std::nullopt;
  if (Roots.ToFind) {
    FoundTrust found = findTrust(*Roots.ToFind, *Roots.System);
    Options options(Handle.get());
    setRoots(options, found.Settings, *Roots.ToFind, *Roots.System);
    if (auto failure = options.failure()) return failure;
    Roots.Missing = std::move(found.Missing);
    Roots.ToFind.reset();
  }
  return Roots.Missing;
}

// What the exchange that ended with `result` comes to.
std::expected<HttpReply, HttpFailure> HttpClient::State::outcome(
    CURLcode result) {
  if (Now.Gate.Stopped) {
    return sendFailure(std::string(Now.Log.resendReason()));
  }
  HttpReply reply;
  curl_easy_getinfo(Handle.get(), CURLINFO_RESPONSE_CODE, &reply.Status);
  reply.Location = std::move(Now.Headers.Block.Location);
  if (Now.Headers.Abandoned) return reply;
  const bool headersArrived = Now.Headers.Block.Complete;
  if (headersArrived && (Now.Log.CutTls || (result == CURLE_OK &&
                                            Now.replyMayBeCut(reply.Status)))) {
    return readFailure(
        "the server closed the connection without TLS close_notify: the "
        "reply may be cut short");
  }
  if (result != CURLE_OK) {
    std::string reason;
    if (Now.Timer.TimedOut) {
      reason = "TLS handshake timeout";
    } else if (Now.outOfMemory()) {
      reason = "out of memory reading the reply";
    } else if (!Now.Body.DecodeFailure.empty()) {
      reason = Now.Body.DecodeFailure;
    } else if (!Now.Gate.WeakServerKey.empty()) {
      reason = Now.Gate.WeakServerKey;
    } else if (Now.ErrorText[0] != '\0') {
      reason = std::string(trimLine(Now.ErrorText));
    } else {
      reason = curl_easy_strerror(result);
    }
    // A limit that ran out before the answer's header block (while a
    // redirect's body was read, too) ran out before the reply.
    const bool timedOut = result == CURLE_OPERATION_TIMEDOUT;
    const bool answerArrived = headersArrived && !Now.Body.Discard;
    auto failure = (timedOut ? answerArrived : headersArrived)
                       ? readFailure(std::move(reason))
                       : sendFailure(std::move(reason));
    failure.error().TimedOut = timedOut;
    return failure;
  }
  // A gzip body that stopped short of its end arrived cut off.
  if (Now.Body.Decoder) {
    if (auto finished = Now.Body.Decoder->finish(); !finished) {
      return readFailure(std::move(finished.error()));
    }
  }
  reply.Body = std::move(Now.Body.Text);
  return reply;
}

std::expected<HttpReply, HttpFailure> HttpClient::exchange(
    const HttpRequest& request) {
  State& state = *state_;
  CURL* handle = state.Handle.get();
  state.begin(request);
  if (auto refused = state.readyRoots(request)) return sendFailure(*refused);
  CurlList headers = headerList(request.Headers);
  if (!headers && !request.Headers.empty()) return sendFailure("out of memory");

  Options options(handle);
  options.set(CURLOPT_URL, request.Url.c_str(), "the address");
  if (request.Post && request.Body != nullptr) {
    // The body comes through onRead, piece by piece; its length is known.
    request.Body->Rewind();
    options.set(CURLOPT_POST, 1L, "POST");
    options.set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr),
                "the body");
    options.set(CURLOPT_POSTFIELDSIZE_LARGE,
                static_cast<curl_off_t>(request.Body->Size), "the body");
  } else {
    options.set(CURLOPT_HTTPGET, 1L, "GET");
  }
  options.set(CURLOPT_HTTPHEADER, headers.get(), "the headers");
  options.set(CURLOPT_PROXY, request.Proxy.c_str(), "the proxy");
  // curl takes 0 for no limit: a limit is never less than 1 ms.
  long timeLimit =
      request.TimeLimit
          ? static_cast<long>(std::max<std::chrono::milliseconds::rep>(
                request.TimeLimit->count(), 1))
          : 0L;
  options.set(CURLOPT_TIMEOUT_MS, timeLimit, "the time limit");
  if (auto failure = options.failure()) return sendFailure(*failure);

  CURLcode result = curl_easy_perform(handle);
  // The list must not dangle in the handle once it is freed; a handle that
  // refuses to let go of it must not be used again.
  CURLcode cleared = curl_easy_setopt(handle, CURLOPT_HTTPHEADER,
                                      static_cast<curl_slist*>(nullptr));
  state.Now.Sending.Body = nullptr;
  if (cleared != CURLE_OK && result == CURLE_OK) {
    return readFailure(std::string("cannot reset the headers: ") +
                       curl_easy_strerror(cleared));
  }
  return state.outcome(result);
}

}  // namespace robopost
