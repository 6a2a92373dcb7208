#include "unmix/driver/command_line.h"

#include <gtest/gtest.h>

#include "platform/console.h"
#include "unmix/driver/messages.h"

namespace unmix {
namespace {

TEST(CommandLine, AttachedAndSeparateValuesSetWidth) {
  platform::StringConsole console;
  ScopedMessageConsole scope(console);
  for (const wchar_t* line : {L"Tolvaran -x640 in out", L"Tolvaran -x 640 in out"}) {
    UnmixParams params;
    SetDefaults(params);
    RunNames names;
    EXPECT_EQ(ParseCommandLine(line, params, names), 0);
    EXPECT_EQ(params.width, 640);
    EXPECT_STREQ(names.input, L"in");
    EXPECT_STREQ(names.output, L"out");
  }
  EXPECT_EQ(console.Text(), "");
}

}  // namespace
}  // namespace unmix
