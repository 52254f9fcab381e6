#include "webhook_request.h"

#include "platform.h"

namespace robopost {

// Until delivery exists this shows the body that would be posted.
DeliveryOutcome sendMessage(Message message) {
  auto body = encodeMessage(message);
  if (!body) {
    writeLine(Stream::Out, body.error());
    return DeliveryOutcome::Failed;
  }
  writeLine(Stream::Out, *body);
  return DeliveryOutcome::Delivered;
}

}  // namespace robopost
