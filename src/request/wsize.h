#pragma once

#include "include/terminal_context.h"

// Reads "columns,rows" as "%d,%d" reads it: each number after optional white
// space and sign, the comma right behind the first, anything after the second
// ignored. Returns false unless both numbers are there and fit in an int.
bool parse_window_size(const char *text, int *columns, int *rows);

// Sets the terminal's window size from data; an unusable argument does
// nothing.
void handle_wsize(const terminal_context *terminal, const char *data);
