#pragma once

#include <string>
#include <string_view>

// The text with everything that a terminal would act on rather than show
// written out as \xNN: C0 and C1 control characters, DEL, and bytes that are
// not valid UTF-8 (a lone 0x9b is CSI to some terminals). For file names
// put on a terminal: a name with escape sequences in it could otherwise set
// the window title, clear the screen or worse.
std::string visible(std::string_view text);
