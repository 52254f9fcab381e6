// SPDX-License-Identifier: Apache-2.0
#include "json_string.h"

#include <array>
#include <atomic>

#include "json_string_kernel.h"
#include "json_string_rule.h"

namespace robopost {
namespace json_string {
namespace {

JsonStringCount countExact(std::string_view text) {
  CountSink sink;
  exactRulesWhole(reinterpret_cast<const unsigned char*>(text.data()),
                  text.size(), sink);
  return {sink.Count, 0};
}

char* writeExact(std::string_view text, char* to, std::size_t) {
  BufferSink sink{to};
  exactRulesWhole(reinterpret_cast<const unsigned char*>(text.data()),
                  text.size(), sink);
  return sink.At;
}

bool runsEverywhere() { return true; }

std::size_t noWindows(const unsigned char*, std::size_t,
                      std::span<PlainWindow>) {
  return 0;
}

WrittenWindows writeNoWindows(const unsigned char*, std::size_t, char* to,
                              std::size_t) {
  return {0, to};
}

// Every kernel built for this processor's architecture, narrowest first.
const Kernel* const kKernels[] = {
    &kExactKernel,
#if defined(__x86_64__)
    &kSsse3Kernel,
    &kAvx2Kernel,
#endif
};

// The kernels this processor runs, found on first use.
struct Available {
  std::array<StringKernel, std::size(kKernels)> Ids{};
  std::size_t Count = 0;
  const Kernel* Widest = nullptr;
};

const Available& available() {
  static const Available kAvailable = [] {
    Available found;
    for (const Kernel* kernel : kKernels) {
      if (!kernel->Runs()) continue;
      found.Ids[found.Count++] = kernel->Id;
      found.Widest = kernel;
    }
    return found;
  }();
  return kAvailable;
}

// The kernel in use; null until first use, which chooses the widest.
std::atomic<const Kernel*> gActive{nullptr};

}  // namespace

const Kernel kExactKernel = {StringKernel::Exact, runsEverywhere,
                             countExact,          writeExact,
                             noWindows,           writeNoWindows};

const Kernel& activeKernel() {
  const Kernel* kernel = gActive.load(std::memory_order_relaxed);
  if (kernel == nullptr) {
    kernel = available().Widest;
    gActive.store(kernel, std::memory_order_relaxed);
  }
  return *kernel;
}

}  // namespace json_string

using json_string::activeKernel;

JsonStringCount countJsonString(std::string_view text) {
  return activeKernel().Count(text);
}

char* writeJsonString(std::string_view text, char* to, std::size_t clean) {
  return activeKernel().Write(text, to, clean);
}

std::size_t jsonStringCut(std::string_view text, std::size_t at,
                          std::size_t length) {
  std::size_t end = at + length;
  if (end >= text.size()) return text.size();
  // A cut before a byte that continues no sequence changes nothing: no
  // well-formed sequence can run across it. Four continuation bytes in a
  // row belong to no sequence that crosses the cut either.
  for (std::size_t back = 0; back < 4; ++back) {
    if (!json_string::continuation(
            static_cast<unsigned char>(text[end - back]))) {
      return end - back;
    }
  }
  return end;
}

void appendJsonString(std::string& out, std::string_view text) {
  // A piece at a time, as the body is written, so that the room asked for
  // stays in proportion to the text.
  constexpr std::size_t kPiece = 48 << 10;
  out.push_back('"');
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = jsonStringCut(text, at, kPiece);
    std::size_t old = out.size();
    out.resize_and_overwrite(
        old + jsonStringCapacity(end - at), [&](char* data, std::size_t) {
          char* last =
              writeJsonString(text.substr(at, end - at), data + old, 0);
          return static_cast<std::size_t>(last - data);
        });
    at = end;
  }
  out.push_back('"');
}

std::span<const StringKernel> availableStringKernels() {
  const json_string::Available& found = json_string::available();
  return std::span(found.Ids).first(found.Count);
}

StringKernel activeStringKernel() { return activeKernel().Id; }

bool useStringKernel(StringKernel kernel) {
  for (StringKernel id : availableStringKernels()) {
    if (id != kernel) continue;
    for (const json_string::Kernel* k : json_string::kKernels) {
      if (k->Id == kernel) json_string::gActive.store(k);
    }
    return true;
  }
  return false;
}

const char* stringKernelName(StringKernel kernel) {
  switch (kernel) {
    case StringKernel::Ssse3:
      return "ssse3";
    case StringKernel::Avx2:
      return "avx2";
    default:
      return "exact";
  }
}

}  // namespace robopost
