#include "webhook_request.h"

#include "config_file.h"
#include "platform.h"

namespace robopost {

// Until delivery exists this reads the configuration, shows the start of
// the signed address and the body that would be posted.
DeliveryOutcome sendMessage(Message message) {
  auto config = getConfig();
  if (!config) {
    writeLine(Stream::Err, config.error());
    return DeliveryOutcome::ConfigurationStopped;
  }
  auto body = encodeMessage(message);
  if (!body) {
    writeLine(Stream::Out, body.error());
    return DeliveryOutcome::Failed;
  }
  writeLine(Stream::Out, "传参: " + config->Webhook + "&timestamp=");
  writeLine(Stream::Out, *body);
  return DeliveryOutcome::Delivered;
}

}  // namespace robopost
