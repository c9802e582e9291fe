#pragma once
// What the tools print, written out for exact comparisons: the banner, the usage text, the
// progress meter, the block lines of backup and restore, the message of a lost line.

#include <gtest/gtest.h>

#include <string>

namespace e2e {

// The start of the banner line that every run of the tool writes first: its title, the version
// and the blank that opens the copyright notice ("Ombrix Light-Save Ver 1.01 ").
std::string banner_start(const std::string& tool);
// Takes the first line off err: true when it is the tool's banner line (ends in a newline).
bool take_banner(const std::string& tool, std::string& err);
// The usage text: the usage line, the options help and the tool's own help lines.
std::string usage_text(const std::string& tool);

// What -h and --help print: the usage text, then the lines on --version and the port (aux: the
// AUXDEVICE the tool was given).
std::string help_text(const std::string& tool, const std::string& aux);

// The line before the usage text that names an argument taken for an unknown option.
std::string unknown_option_line(const std::string& tool, const std::string& argument);

// The progress meter's ruler and the given number of marks (the first included); the newline
// that ends the line of marks follows when finished.
std::string progress_text(int marks, bool finished = true);

// What restore says first about a file of size bytes that is not one whole data area of
// 393,216 bytes (empty for one that is).
std::string area_size_warning(size_t size);
// What optionload and restore say after a transfer of file in which the handheld refused count
// frames (empty for none).
std::string sent_again_note(const std::string& tool, int count, const std::string& file = "");
// What backup says when the handheld has left the file short of a whole data area.
std::string short_backup_message(unsigned blocks, size_t size);

// before, then a message line: an unfinished progress line is ended first, as the tools do.
std::string then_line(const std::string& before, const std::string& line);
// The line of an end that a signal asked for ("SIGINT"), or a key press (an empty signal).
std::string stop_line(const std::string& tool, const std::string& signal = "");
// lightload's closing note when count echoes came back changed or not at all.
std::string echo_note(int count);
// The line of an abort byte alone from the handheld.
std::string abort_line(const std::string& tool);

// What a tool says once when the link has not echoed its first byte by the receive time-out.
std::string no_echo_told(const std::string& tool, const std::string& port);
// The line after a failed receiving tool's message: where the bytes it received are kept
// (target.part); empty when it received none.
std::string kept_line(const std::string& tool, const std::string& target, size_t kept);

// "block no %04X" lines for the numbers 0, 2, ... up to last.
std::string block_lines(unsigned last);

// "<tool>: lost the line on <port> (<reason>)" as the whole last line of err, the reason not
// empty; before it, exactly `before`.
::testing::AssertionResult lost_the_line(const std::string& err, const std::string& before,
                                         const std::string& tool, const std::string& port);

}  // namespace e2e
