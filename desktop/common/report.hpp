#pragma once
// The error report printed once at the end of a failed run: "Error: " and the message, then,
// when the error has causes, an empty line, "Caused by:" and the causes from the outermost in.

#include <string>

#include "base/error.hpp"

namespace kestro::desktop {

// The text after "Error: " (without the final line break). One cause is indented by four spaces;
// two or more are numbered from 0, each number right-aligned in five characters and followed by
// ": ". A cause of several lines continues at the indentation of its first line's text.
std::string error_report(const Error& error);

}  // namespace kestro::desktop
