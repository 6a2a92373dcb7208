#pragma once

#include "platform/console.h"
#include "unmix/core/messages.h"

namespace test_support {

// A run's sink whose lines no one reads, for a call whose messages the test
// does not look at: Quiet().Sink() lives to the end of the full expression.
class Quiet {
 public:
  unmix::MessageSink& Sink() { return sink_; }

 private:
  platform::StringConsole console_;
  unmix::MessageSink sink_{console_};
};

}  // namespace test_support
