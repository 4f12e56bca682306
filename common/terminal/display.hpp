#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace terminal {

// The text with everything that a terminal would act on rather than show
// written out as \xNN: C0 and C1 control characters, DEL, bytes that are
// not valid UTF-8 (a lone 0x9b is CSI to some terminals), and the
// characters that reorder or hide what is around them (format characters,
// bidirectional controls among them, and line and paragraph separators),
// each byte of their UTF-8. For file names
// put on a terminal: a name with escape sequences in it could otherwise set
// the window title, clear the screen or worse.
std::string safe_to_show(std::string_view text);

// How many columns `text` (UTF-8, as safe_to_show() gives it) takes on a
// terminal: wide characters two, combining marks none.
std::size_t display_width(std::string_view text);
// `text` cut to at most `columns` columns, ending in "..." when cut, so
// that a line redrawn in place never wraps (a wrapped line cannot be
// erased by going back to its start).
std::string fit_width(std::string_view text, std::size_t columns);
// The width of the terminal on `fd`, or 0 if it is none.
std::size_t terminal_columns(int fd);
// What draws a line that is redrawn in place (the progress line, the line
// that waits for a FIFO's writer) on a window `columns` wide (0: not
// known, drawn as it is): from the start of its row, cut to stay clear of
// the last columns (a line that reaches the last column puts some
// terminals' next character on a row of its own), with what an older,
// longer one left cleared, and the cursor back at its start. A window made
// narrower later rewraps it (Terminal.app, iTerm2, tmux) with the cursor
// still at its start, or cuts it (xterm): either way kRedrawnLineErase,
// which works from there to the end of the screen, takes all of it and
// nothing above it, whatever the width is by then.
std::string redrawn_line(std::string_view text, std::size_t columns);
inline constexpr char kRedrawnLineErase[] = "\r\033[J";
// Names (as safe_to_show() gives them) laid out as ls does: down the
// columns, in as few rows as keep every line narrower than `columns`, two
// spaces between columns; one name a line where even one column is too
// wide. Each line ends in "\n", with no blank at its end.
std::string in_columns(const std::vector<std::string>& names, std::size_t columns);

}  // namespace terminal
