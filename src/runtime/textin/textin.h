// Reading text channels: Reset, the reading operations, the end tests and SetTextBuf.
#pragma once

#include <stdint.h>

#include "textrec.h"

namespace rtl {

// The character ReadChar gives at the end of the input (and while the status is set): Ctrl+Z.
constexpr unsigned char EndOfInputChar = 0x1A;

// Opens an assigned channel for reading (an empty name is the standard input handle). Does nothing
// while InOutRes is not 0.
void Reset(TextRec &t);

// Gives the channel the caller's buffer of size bytes, for reading and for writing; a null buffer or
// a size under 2 gives it back its own 256-byte buffer. What the old buffer still holds (bytes
// waiting for output, unread input) moves into the new one; where it does not fit, the channel keeps
// its buffer. No OS call; tests no status, as Assign does.
void SetTextBuf(TextRec &t, void *buffer, int32_t size);

// The reading operations. Each does nothing while InOutRes is not 0, and sets 104 on a channel that
// is not open for input. Line ends are LF and CR LF; a CR not followed by LF is a character.

// The next character; a line end reads as its characters. EndOfInputChar at the end of the input.
unsigned char ReadChar(TextRec &t);
// The rest of the current line, at most 255 characters, as a length-prefixed string; the line end
// is not consumed, and the rest of a longer line stays for the next read. Empty at the end of the
// input (and while the status is set).
void ReadString(TextRec &t, ShortString &s);
// The same into the caller's buffer of capacity bytes (no terminator); returns the count stored.
// Bytes of the buffer past the count, within the capacity, may be changed.
int32_t ReadString(TextRec &t, unsigned char *dest, int32_t capacity);
// Numbers: blanks (space, tab) and line ends are skipped, then an optional sign and decimal digits,
// or hexadecimal ones after $ or 0x; the number ends at a blank, a line end or the end of input,
// which are not consumed. A malformed number, one out of the target's range, or none before the end
// of the input set 106 and store nothing; the characters up to the next blank or line end are
// consumed.
void ReadInteger(TextRec &t, int32_t &value);
void ReadInteger(TextRec &t, int64_t &value);
void ReadUnsigned(TextRec &t, uint32_t &value);
void ReadUnsigned(TextRec &t, uint64_t &value);
// Skips the rest of the line and its line end.
void ReadLnEnd(TextRec &t);

// True at the end of the input (also while the status is set, or on a channel not open for input).
bool Eof(TextRec &t);
// True at a line end or at the end of the input.
bool Eoln(TextRec &t);
// Skip blanks and line ends, then Eof.
bool SeekEof(TextRec &t);
// Skip blanks, then Eoln.
bool SeekEoln(TextRec &t);

} // namespace rtl
