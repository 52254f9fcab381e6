// SPDX-License-Identifier: Apache-2.0
// libFuzzer entry: any bytes through the configuration decoder. A failure
// must be a "yaml: " text; a crash, a sanitizer report or a hang is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto config = robopost::decodeConfig(bytes);
  if (!config && !config.error().starts_with("yaml: ")) std::abort();
  return 0;
}
