// SPDX-License-Identifier: Apache-2.0
// Entry: flags, content, type check, then delivery. Each step's outcome
// becomes the exit status: 0 delivered or help, 1 delivery failed, the
// reply refused the message (check_reply) or the output could not be
// written, 2 the command line was refused or malformed, or the
// configuration stopped us.
#include <exception>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "command_line.h"
#include "config_file.h"
#include "content.h"
#include "crypto.h"
#include "env.h"
#include "message.h"
#include "output.h"
#include "platform.h"
#include "webhook_request.h"

namespace robopost {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitDeliveryFailed = 1;
constexpr int kExitRefused = 2;

// A run whose output could not be written whole did not print its reply
// (or its help): it fails, and the failed write is told on standard error.
// A refusal keeps its own status.
int finish(int status, const Output& output) {
  if (!output.failure()) return status;
  (void)writeLine(Stream::Err, *output.failure());
  return status == kExitOk ? kExitDeliveryFailed : status;
}

StreamWriter streamWriter(Stream stream) {
  return [stream](std::string_view text, bool lineEnd) {
    return lineEnd ? writeLine(stream, text) : writeText(stream, text);
  };
}

int run(const std::vector<std::string>& arguments, Output& output) {
  std::string programName = arguments.empty() ? "robopost" : arguments[0];
  std::span<const std::string> flagArguments(arguments);
  if (!flagArguments.empty()) flagArguments = flagArguments.subspan(1);

  ParseOutcome parsed = parseCommandLine(flagArguments);
  if (std::holds_alternative<HelpRequest>(parsed)) {
    output.errText(usageHeader(programName));
    output.errText(usageListing());
    return kExitOk;
  }
  if (auto* failure = std::get_if<ParseFailure>(&parsed)) {
    output.errLine(failure->Message);
    output.errText(usageHeader(programName));
    output.errText(usageListing());
    return kExitRefused;
  }
  Flags& flags = std::get<Flags>(parsed);
  configPath = flags.Conf;

  std::string content = std::move(flags.Content);
  const bool stdinTaken = content.empty();
  if (stdinTaken) {
    if (!isInputFromPipe()) {
      output.outLine("请提供消息内容");
      output.errText(usageListing());
      return kExitRefused;
    }
    auto gathered = gatherContent(readStdin, stdinSizeHint());
    if (!gathered) {
      output.outLine("read /dev/stdin: " + gathered.error());
      return kExitDeliveryFailed;
    }
    content = std::move(*gathered);
  }

  if (!isValidMessageType(flags.Type)) {
    output.outLine("无效的消息类型");
    return kExitRefused;
  }

  Message message =
      makeMessage(flags.Type, std::move(flags.Title), std::move(flags.Url),
                  std::move(flags.Pic), std::move(content));
  DeliveryContext context{configPath, stdinTaken};
  switch (sendMessage(message, context, systemEnv(), output)) {
    case DeliveryOutcome::Delivered:
      return kExitOk;
    case DeliveryOutcome::Failed:
    case DeliveryOutcome::Refused:
      return kExitDeliveryFailed;
    case DeliveryOutcome::ConfigurationStopped:
      return kExitRefused;
  }
  return kExitDeliveryFailed;
}

}  // namespace
}  // namespace robopost

int main(int argc, char** argv) {
  using robopost::Stream;
  // Nothing is meant to escape the steps; should anything (memory running
  // out where no step expects it), it ends the run as a failure with one
  // line, not as an abort.
  try {
    robopost::initPlatform();
    robopost::initCryptoLibrary();
    robopost::Output output(robopost::streamWriter(Stream::Out),
                            robopost::streamWriter(Stream::Err));
    int status =
        robopost::run(robopost::commandLineArguments(argc, argv), output);
    return robopost::finish(status, output);
  } catch (const std::bad_alloc&) {
    (void)robopost::writeLine(Stream::Err, "out of memory");
  } catch (const std::exception& error) {
    (void)robopost::writeLine(Stream::Err, error.what());
  } catch (...) {
    (void)robopost::writeLine(Stream::Err, "unexpected failure");
  }
  return robopost::kExitDeliveryFailed;
}
