// Entry: flags, content, type check, then delivery. Each step's outcome
// becomes the exit status: 0 delivered or help, 1 delivery failed, 2 the
// command line was refused or malformed, or the configuration stopped us.
#include <string>
#include <variant>
#include <vector>

#include "command_line.h"
#include "config_file.h"
#include "content.h"
#include "crypto.h"
#include "message.h"
#include "platform.h"
#include "webhook_request.h"

namespace robopost {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitDeliveryFailed = 1;
constexpr int kExitRefused = 2;

int run(const std::vector<std::string>& arguments) {
  std::string programName = arguments.empty() ? "robopost" : arguments[0];
  std::span<const std::string> flagArguments(arguments);
  if (!flagArguments.empty()) flagArguments = flagArguments.subspan(1);

  ParseOutcome parsed = parseCommandLine(flagArguments);
  if (std::holds_alternative<HelpRequest>(parsed)) {
    writeText(Stream::Err, usageHeader(programName));
    writeText(Stream::Err, usageListing());
    return kExitOk;
  }
  if (auto* failure = std::get_if<ParseFailure>(&parsed)) {
    writeLine(Stream::Err, failure->Message);
    writeText(Stream::Err, usageHeader(programName));
    writeText(Stream::Err, usageListing());
    return kExitRefused;
  }
  Flags& flags = std::get<Flags>(parsed);
  configPath = flags.Conf;

  std::string content = std::move(flags.Content);
  if (content.empty()) {
    if (!isInputFromPipe()) {
      writeLine(Stream::Out, "请提供消息内容");
      writeText(Stream::Err, usageListing());
      return kExitRefused;
    }
    auto gathered = gatherContent(readStdin, stdinSizeHint());
    if (!gathered) {
      writeLine(Stream::Out, gathered.error());
      return kExitDeliveryFailed;
    }
    content = std::move(*gathered);
  }

  if (!isValidMessageType(flags.Type)) {
    writeLine(Stream::Out, "无效的消息类型");
    return kExitRefused;
  }

  Message message =
      makeMessage(flags.Type, std::move(flags.Title), std::move(flags.Url),
                  std::move(flags.Pic), std::move(content));
  switch (sendMessage(std::move(message))) {
    case DeliveryOutcome::Delivered:
      return kExitOk;
    case DeliveryOutcome::Failed:
      return kExitDeliveryFailed;
    case DeliveryOutcome::ConfigurationStopped:
      return kExitRefused;
  }
  return kExitDeliveryFailed;
}

}  // namespace
}  // namespace robopost

int main(int argc, char** argv) {
  robopost::initPlatform();
  robopost::initCryptoLibrary();
  return robopost::run(robopost::commandLineArguments(argc, argv));
}
