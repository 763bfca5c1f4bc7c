// Diagnostic lines: the one writer of the system's tagged lines on stderr. Any thread may call it.
// Each line is at most PIPE_BUF bytes (a longer line is cut) and goes out under one lock, so lines
// of different threads never mix. A line never waits for stderr, whatever it is (a pipe, a
// terminal, a socket, a file): one that stderr cannot take at once (nobody reads it, or a terminal
// is stopped) is dropped and counted, one it takes only part of is cut there and counted, and the
// next line that goes out is preceded by a DIAG_DROPPED line with the count. A line never raises
// SIGPIPE in its process either, whatever the process does with that signal, nor stops a process
// in the background of its terminal (SIGTTOU, with the terminal's `tostop` set). A pipe or terminal
// on descriptor 2 is written through a non-blocking description of its own, kept from line to line
// while descriptor 2 stays that pipe or terminal and let go of by the first line after descriptor 2
// was pointed elsewhere. A Capture (for tests) takes the lines of every thread in place of
// descriptor 2 while it lives; it owns the lines it took.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zor::diag {

// Writes text and a line feed as one line.
void line(std::string_view text);

// As line, but the line reaches descriptor 2 even while a Capture lives (which takes it as well),
// waiting for stderr as long as it takes: the last words of a process that is about to stop.
void final_line(std::string_view text);

// While one lives, every line of this process goes to it instead of descriptor 2; the newest of
// nested captures takes them, and the one before takes them again once it ends. Captures end in
// the reverse order of their start, on any thread.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The lines taken so far, without their line feeds.
  std::vector<std::string> lines() const;
  // The lines taken so far, each with its line feed, as descriptor 2 would have read them.
  std::string text() const;

 private:
  friend void line(std::string_view text);
  friend void final_line(std::string_view text);
  // Hands the line to the newest capture; false when none lives.
  static bool offer(std::string_view text);

  Capture* previous_ = nullptr;
  std::vector<std::string> lines_;  // guarded by the process-wide capture mutex
};

}  // namespace zor::diag
