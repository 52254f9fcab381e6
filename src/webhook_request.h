// Delivering one message: configuration, body, signature, the POST and its
// printed outcome.
#pragma once

#include "message.h"

namespace robopost {

enum class DeliveryOutcome {
  Delivered,             // a reply arrived and was printed
  Failed,                // the delivery failed; its error was printed
  ConfigurationStopped,  // the configuration could not be used; told on stderr
};

// Delivers `message` and prints what happened on standard output.
DeliveryOutcome sendMessage(Message message);

}  // namespace robopost
