#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "ascii.h"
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

}  // namespace

struct HttpClient::State {
  CurlHandle Handle;
  char ErrorText[CURL_ERROR_SIZE] = {};
  HttpReply Reply;
  bool HeadersComplete = false;  // a final (non-1xx) header block arrived
  // The block's status line says HTTP/1.x, and it gave the body's length
  // or chunks: an HTTP/1.x body without either ends with the connection.
  bool Http1 = false;
  bool Framed = false;
  bool OutOfMemory = false;
  bool HandshakeTimedOut = false;
  RequestBody* Body = nullptr;      // the body of the exchange under way
  std::uint64_t BodyHandedOut = 0;  // how much of it onRead has given curl
  LeadsOn Followed = nullptr;       // the exchange's HttpRequest::Followed
  // The final reply leads on (Followed): its body is dropped as it comes;
  // Abandoned when its request's body was still going out, which then ends
  // the exchange at the reply's header block.
  bool DiscardBody = false;
  bool Abandoned = false;
  // The https server's closure, watched through its TLS context; Watched
  // once a context is, which leaves an unframed reply unproven until its
  // close_notify arrives. CutTls: curl's TLS backend found the connection
  // closed without one itself.
  TlsClosure Closure;
  bool ClosureWatched = false;
  bool CutTls = false;
  // The TLS handshake's own limit (kTlsHandshakeLimit, within curl's
  // connect timeout) is kept here: HandshakeStarted is set when the
  // handshake begins (onTlsContext, or noteConnectionBeneath where the
  // backend has no context callback); onProgress, which curl calls at
  // least once a second while it waits, aborts the exchange with
  // HandshakeTimedOut once the limit has passed and the request has not yet
  // gone out (pre-transfer time still 0). exchange() resets all of it.
  std::optional<std::chrono::steady_clock::time_point> HandshakeStarted;
  // False where the TLS backend has no context callback (Schannel): the
  // handshake's start is then judged from the connection's progress.
  bool TlsContextCallback = false;
  // Where the backend has no roots of its own (the fully static program):
  // the user's choice, the system's roots still to be found. The search
  // lists directories, so it waits for the first exchange that needs TLS;
  // a plain http send never makes it.
  std::optional<TrustStore> RootsToFind;
  Env* System = nullptr;  // where the roots are looked for and read
  // Why TLS cannot be had: no trusted roots anywhere (TrustSettings's
  // Missing). An exchange that needs TLS fails with it; plain http works.
  std::optional<std::string> NoRoots;
  bool SecureTarget = false;  // the exchange's address is https
  bool Tunnelled = false;     // ...reached through an HTTP proxy's CONNECT
  // The reply's Content-Encoding lines so far, and whether they say gzip
  // alone. Only such a body is decoded (by Decoder); any other arrives as
  // it was sent.
  int ContentEncodings = 0;
  bool GzipEncoded = false;
  std::optional<GzipDecoder> Decoder;
  std::string DecodeFailure;  // why the body could not be decoded
  // Each hop is one request: curl asks before each request it sends
  // (onPrerequest), its own resends included, and a second one in an
  // exchange is refused. Why curl wanted to send again is known only from
  // its account of the transfer (onDebug).
  int RequestsStarted = 0;
  bool ResendStopped = false;
  enum class Resend {
    Unknown,
    RefusedStream,
    Http11Required
  } ResendCause = Resend::Unknown;

  // Forgets what a header block said: at the start of each exchange and at
  // each new block (after a 1xx).
  void forgetHeaderBlock() {
    Reply.Location.reset();
    HeadersComplete = false;
    Http1 = false;
    Framed = false;
    ContentEncodings = 0;
    GzipEncoded = false;
    Decoder.reset();
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count,
                            void* self) {
    auto* state = static_cast<State*>(self);
    try {
      if (state->DiscardBody) return size * count;
      if (state->Decoder) {
        auto decoded = state->Decoder->decode(
            std::string_view(data, size * count), state->Reply.Body);
        if (!decoded) {
          state->DecodeFailure = std::move(decoded.error());
          return 0;
        }
        return size * count;
      }
      state->Reply.Body.append(data, size * count);
    } catch (const std::bad_alloc&) {
      state->OutOfMemory = true;
      return 0;
    }
    return size * count;
  }

  static std::size_t onRead(char* data, std::size_t size, std::size_t count,
                            void* self) {
    auto* state = static_cast<State*>(self);
    try {
      std::size_t given =
          state->Body->Read(std::span<char>(data, size * count));
      state->BodyHandedOut += given;
      return given;
    } catch (const std::bad_alloc&) {
      state->OutOfMemory = true;
      return CURL_READFUNC_ABORT;
    }
  }

  // curl goes back to the start only to send the body again, which
  // onPrerequest refuses before a byte goes out; refusing here instead
  // would end the exchange with a rewind error that hides the reason.
  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* state = static_cast<State*>(self);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    state->Body->Rewind();
    state->BodyHandedOut = 0;
    return CURL_SEEKFUNC_OK;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                              void* self) {
    auto* state = static_cast<State*>(self);
    std::string_view line(data, size * count);
    try {
      if (line.starts_with("HTTP/")) {
        state->forgetHeaderBlock();
        state->Http1 = line.starts_with("HTTP/1.");
      } else if (state->HeadersComplete) {
        // A trailer: it decides nothing of the reply.
      } else if (trimLine(line).empty()) {
        long status = 0;
        curl_easy_getinfo(state->Handle.get(), CURLINFO_RESPONSE_CODE, &status);
        bool bodyFollows = status >= 200;
        state->HeadersComplete = status >= 200;
        if (bodyFollows && state->Followed != nullptr &&
            state->Followed(status, state->Reply.Location)) {
          state->DiscardBody = true;
          if (state->Body != nullptr &&
              state->BodyHandedOut < state->Body->Size) {
            state->Abandoned = true;
            return 0;
          }
        } else if (bodyFollows && state->GzipEncoded) {
          auto decoder = GzipDecoder::create();
          if (!decoder) {
            state->DecodeFailure = std::move(decoder.error());
            return 0;
          }
          state->Decoder.emplace(std::move(*decoder));
        }
      } else if (startsWithNoCase(line, "content-length:")) {
        state->Framed = true;
      } else if (startsWithNoCase(line, "transfer-encoding:")) {
        // curl takes the chunks apart wherever "chunked" is in the list.
        state->Framed =
            state->Framed ||
            lowerCase(line.substr(18)).find("chunked") != std::string::npos;
      } else if (startsWithNoCase(line, "content-encoding:")) {
        // Two lines are one list ("gzip, gzip"): not gzip alone.
        std::string_view value = trimLine(line.substr(17));
        state->GzipEncoded = ++state->ContentEncodings == 1 &&
                             value.size() == 4 &&
                             startsWithNoCase(value, "gzip");
      } else if (startsWithNoCase(line, "location:") &&
                 !state->Reply.Location) {
        state->Reply.Location = std::string(trimLine(line.substr(9)));
      }
    } catch (const std::bad_alloc&) {
      state->OutOfMemory = true;
      return 0;
    }
    return size * count;
  }

  static int onPrerequest(void* self, char*, char*, int, int) {
    auto* state = static_cast<State*>(self);
    if (state->RequestsStarted++ == 0) return CURL_PREREQFUNC_OK;
    state->ResendStopped = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // curl says why it would send a request again just before it tries.
  static int onDebug(CURL*, curl_infotype type, char* data, std::size_t size,
                     void* self) {
    auto* state = static_cast<State*>(self);
    if (type != CURLINFO_TEXT) return 0;
    std::string_view text(data, size);
    if (text.starts_with("schannel: server closed abruptly")) {
      state->CutTls = true;
      return 0;
    }
    if (state->ResendCause != Resend::Unknown) return 0;
    if (text.starts_with("REFUSED_STREAM, retrying")) {
      state->ResendCause = Resend::RefusedStream;
    } else if (text.starts_with("Downgrades to HTTP/1.1")) {
      state->ResendCause = Resend::Http11Required;
    }
    return 0;
  }

  // Why the exchange ended when curl wanted to send its request again.
  std::string_view resendReason() const {
    switch (ResendCause) {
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

  // curl sets up a TLS context once the connection beneath it stands
  // (TCP, or the proxy's tunnel): the handshake starts now.
  static CURLcode onTlsContext(CURL*, void* context, void* self) {
    auto* state = static_cast<State*>(self);
    state->HandshakeStarted = std::chrono::steady_clock::now();
    if (!watchTlsClosure(context, state->Closure)) {
      return CURLE_SSL_CONNECT_ERROR;
    }
    state->ClosureWatched = true;
    return CURLE_OK;
  }

  // An https reply whose body only the close of the connection ended, when
  // the server never said it had sent all (close_notify), may be cut.
  bool replyMayBeCut() const {
    if (!SecureTarget || !ClosureWatched || Closure.CloseNotify || !Http1 ||
        Framed || DiscardBody) {
      return false;
    }
    return Reply.Status != 204 && Reply.Status != 304;
  }

  // curl's connect timeout covers the TLS handshake too; this gives the
  // handshake its own, shorter limit. It has ended once the request is
  // ready to go out (pre-transfer).
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t,
                        curl_off_t) {
    auto* state = static_cast<State*>(self);
    if (!state->HandshakeStarted && !state->TlsContextCallback) {
      state->noteConnectionBeneath();
    }
    if (!state->HandshakeStarted) return 0;
    curl_off_t ready = 0;
    if (curl_easy_getinfo(state->Handle.get(), CURLINFO_PRETRANSFER_TIME_T,
                          &ready) != CURLE_OK ||
        ready > 0) {
      return 0;
    }
    if (std::chrono::steady_clock::now() - *state->HandshakeStarted >
        kTlsHandshakeLimit) {
      state->HandshakeTimedOut = true;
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
    if (curl_easy_getinfo(Handle.get(), CURLINFO_PRIMARY_PORT, &port) !=
            CURLE_OK ||
        port == 0) {
      return;
    }
    long tunnelAnswer = 0;
    if (Tunnelled && (curl_easy_getinfo(Handle.get(), CURLINFO_HTTP_CONNECTCODE,
                                        &tunnelAnswer) != CURLE_OK ||
                      tunnelAnswer == 0)) {
      return;
    }
    HandshakeStarted = std::chrono::steady_clock::now();
  }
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

}  // namespace

std::expected<HttpClient, std::string> HttpClient::create(
    const TrustStore& trust, Env& env) {
  if (!initCurlOnce()) return std::unexpected("cannot initialise libcurl");
  auto state = std::make_unique<State>();
  state->Handle.reset(curl_easy_init());
  if (!state->Handle) return std::unexpected("cannot create a curl handle");
  CURL* handle = state->Handle.get();
  State* self = state.get();
  self->System = &env;

  Options options(handle);
  options.set(CURLOPT_ERRORBUFFER, self->ErrorText, "the error buffer");
  options.set(CURLOPT_NOSIGNAL, 1L, "no signals");
  options.set(CURLOPT_PROTOCOLS_STR, "http,https", "the protocols");
  options.set(CURLOPT_FOLLOWLOCATION, 0L, "no redirects");
  options.set(CURLOPT_WRITEFUNCTION, &State::onBody, "the body callback");
  options.set(CURLOPT_WRITEDATA, self, "the body callback");
  options.set(CURLOPT_READFUNCTION, &State::onRead, "the body reader");
  options.set(CURLOPT_READDATA, self, "the body reader");
  options.set(CURLOPT_SEEKFUNCTION, &State::onSeek, "the body reader");
  options.set(CURLOPT_SEEKDATA, self, "the body reader");
  options.set(CURLOPT_PREREQFUNCTION, &State::onPrerequest,
              "the request callback");
  options.set(CURLOPT_PREREQDATA, self, "the request callback");
  // curl's account of the transfer, for onDebug; nothing is printed.
  options.set(CURLOPT_DEBUGFUNCTION, &State::onDebug, "the debug callback");
  options.set(CURLOPT_DEBUGDATA, self, "the debug callback");
  options.set(CURLOPT_VERBOSE, 1L, "the debug callback");
  // A fresh connection for each request: curl resends a request whose
  // reused connection closed without a reply.
  options.set(CURLOPT_FORBID_REUSE, 1L, "no reuse");
  // Larger pieces of a large body: fewer callbacks and system calls.
  options.set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize, "the buffer size");
  options.set(CURLOPT_HEADERFUNCTION, &State::onHeader, "the header callback");
  options.set(CURLOPT_HEADERDATA, self, "the header callback");
  options.set(CURLOPT_XFERINFOFUNCTION, &State::onProgress,
              "the progress callback");
  options.set(CURLOPT_XFERINFODATA, self, "the progress callback");
  options.set(CURLOPT_NOPROGRESS, 0L, "the progress callback");
  // Backends without TLS context callbacks (Schannel) keep only the connect
  // timeout for the handshake.
  self->TlsContextCallback =
      options.trySet(CURLOPT_SSL_CTX_FUNCTION, &State::onTlsContext) &&
      options.trySet(CURLOPT_SSL_CTX_DATA, self);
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

  // The backend's own default directory and bundle, if it was built with
  // them. OpenSSL built with neither (the fully static program) finds the
  // system's roots where they are on this machine; Schannel has the
  // system's store.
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
    self->RootsToFind = trust;
  } else {
    std::string_view directory =
        systemDirectory != nullptr ? systemDirectory : "";
    setRoots(options, decideTrust(trust, directory, env), trust, env);
  }
  if (auto failure = options.failure()) return std::unexpected(*failure);
  return HttpClient(std::move(state));
}

std::expected<HttpReply, HttpFailure> HttpClient::exchange(
    const HttpRequest& request) {
  State& state = *state_;
  CURL* handle = state.Handle.get();
  state.Reply = HttpReply{};
  state.forgetHeaderBlock();
  state.OutOfMemory = false;
  state.HandshakeTimedOut = false;
  state.HandshakeStarted.reset();
  state.DecodeFailure.clear();
  state.RequestsStarted = 0;
  state.ResendStopped = false;
  state.ResendCause = State::Resend::Unknown;
  state.BodyHandedOut = 0;
  state.Followed = request.Followed;
  state.DiscardBody = false;
  state.Abandoned = false;
  state.Closure = TlsClosure{};
  state.ClosureWatched = false;
  state.CutTls = false;
  state.SecureTarget = startsWithNoCase(request.Url, "https:");
  state.Tunnelled = state.SecureTarget && !request.Proxy.empty() &&
                    !startsWithNoCase(request.Proxy, "socks");
  state.ErrorText[0] = '\0';
  bool needsRoots =
      state.SecureTarget || startsWithNoCase(request.Proxy, "https:");
  if (needsRoots && state.RootsToFind) {
    FoundTrust found = findTrust(*state.RootsToFind, *state.System);
    Options options(handle);
    setRoots(options, found.Settings, *state.RootsToFind, *state.System);
    if (auto failure = options.failure()) {
      return std::unexpected(HttpFailure{HttpFailure::Stage::Send, *failure});
    }
    state.NoRoots = std::move(found.Missing);
    state.RootsToFind.reset();
  }
  if (state.NoRoots && needsRoots) {
    return std::unexpected(
        HttpFailure{HttpFailure::Stage::Send, *state.NoRoots});
  }

  CurlList headers;
  for (const std::string& header : request.Headers) {
    curl_slist* longer = curl_slist_append(headers.get(), header.c_str());
    if (longer == nullptr) {
      return std::unexpected(
          HttpFailure{HttpFailure::Stage::Send, "out of memory"});
    }
    headers.release();
    headers.reset(longer);
  }

  Options options(handle);
  options.set(CURLOPT_URL, request.Url.c_str(), "the address");
  state.Body = request.Body;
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
  if (auto failure = options.failure()) {
    return std::unexpected(HttpFailure{HttpFailure::Stage::Send, *failure});
  }

  CURLcode result = curl_easy_perform(handle);
  // The list must not dangle in the handle once it is freed; a handle that
  // refuses to let go of it must not be used again.
  CURLcode cleared = curl_easy_setopt(handle, CURLOPT_HTTPHEADER,
                                      static_cast<curl_slist*>(nullptr));
  state.Body = nullptr;
  if (cleared != CURLE_OK && result == CURLE_OK) {
    return std::unexpected(HttpFailure{
        HttpFailure::Stage::Read, std::string("cannot reset the headers: ") +
                                      curl_easy_strerror(cleared)});
  }
  if (state.ResendStopped) {
    return std::unexpected(HttpFailure{HttpFailure::Stage::Send,
                                       std::string(state.resendReason())});
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &state.Reply.Status);
  if (state.Abandoned) return std::move(state.Reply);
  if (state.HeadersComplete &&
      (state.CutTls || (result == CURLE_OK && state.replyMayBeCut()))) {
    return std::unexpected(HttpFailure{
        HttpFailure::Stage::Read,
        "the server closed the connection without TLS close_notify: the "
        "reply may be cut short"});
  }
  if (result != CURLE_OK) {
    std::string reason;
    if (state.HandshakeTimedOut) {
      reason = "TLS handshake timeout";
    } else if (state.OutOfMemory) {
      reason = "out of memory reading the reply";
    } else if (!state.DecodeFailure.empty()) {
      reason = state.DecodeFailure;
    } else if (state.ErrorText[0] != '\0') {
      reason = std::string(trimLine(state.ErrorText));
    } else {
      reason = curl_easy_strerror(result);
    }
    auto stage = state.HeadersComplete ? HttpFailure::Stage::Read
                                       : HttpFailure::Stage::Send;
    return std::unexpected(HttpFailure{stage, std::move(reason)});
  }
  // A gzip body that stopped short of its end arrived cut off.
  if (state.Decoder) {
    if (auto finished = state.Decoder->finish(); !finished) {
      return std::unexpected(
          HttpFailure{HttpFailure::Stage::Read, std::move(finished.error())});
    }
  }
  return std::move(state.Reply);
}

}  // namespace robopost
