// What a pair record holds, written independently of the programs, for the
// tests and the record fuzzer alike.
#ifndef KORVANE_RECORD_TEXT_H
#define KORVANE_RECORD_TEXT_H

#include <string>

// How a pair record names what a file holds: its size and the digest of its
// first slot's worth of bytes; "missing" when nothing has the name.
std::string state_of_file(const std::string &path);

// The bytes with the end line that makes them a whole record.
std::string with_end_line(const std::string &record);

#endif
