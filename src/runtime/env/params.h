// The command-line argument list: ParamCount, ParamStr in its forms, and the splitter behind them.
#pragma once

#include <stdint.h>

#include "textrec.h"

namespace rtl {

// The arguments of the command line. Built once, at the first call, from the process's UTF-16
// command line; its memory comes from the OS, and where there is none the call ends the program
// with run-time error 203, placed at the call. Index 0 is the program's own path; 1 to ParamCount()
// the arguments; any other index gives an empty string.
int32_t ParamCount();
// An argument zero-terminated in 8 bits (the ANSI code page, no best-fit mapping), whole: the form
// to hand to the OS.
const char *ParamStr(int32_t index);
// An argument zero-terminated in 16 bits, whole.
const wchar_t *ParamStrW(int32_t index);
// An argument as a length-prefixed string: its first 255 characters in 8 bits.
void ParamStr(int32_t index, ShortString &s);

// What splitting a command line gives: the count of arguments, the program's name first, and the
// 16-bit units they take with a terminator each.
struct CommandLineSplit {
  int32_t Count;
  int32_t Units;
};

// Splits a zero-terminated command line by the Microsoft C runtime's rules (those since 2008): only
// space and tab separate arguments; 2n backslashes before a quote give n backslashes and the quote
// opens or closes quoting, 2n+1 give n and a literal quote, other backslashes are literal; inside
// quotes a doubled quote is a literal one and quoting stays on; the program's name ends at the first
// blank outside quotes and takes no backslash escapes; an unterminated quote ends the last argument.
// With args and chars null it only counts; else args[i] points at argument i, zero-terminated, in
// chars (of Units units). The line is read up to its terminator and never past it.
CommandLineSplit SplitCommandLine(const wchar_t *line, wchar_t **args, wchar_t *chars);

} // namespace rtl
