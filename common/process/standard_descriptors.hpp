#pragma once
// The three standard descriptors, whatever the parent left of them.

namespace process {

// Opens /dev/null on each of standard input, output and error that is
// closed (as cron or a daemon's wrapper may start a program), so that no
// descriptor opened later (a wake pipe, a file being written) is taken for
// one of them: with standard input and output closed, a pipe's two ends
// would become them, and the menu would be read back as its own answers for
// ever. Call first thing, before anything opens a descriptor. False when
// one could not be opened, and the program must not go on.
bool open_standard_descriptors() noexcept;

}  // namespace process
