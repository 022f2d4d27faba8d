#pragma once

#include <pwd.h>

#include <climits>
#include <cstddef>

// The environment a login shell starts with, built before the fork so that
// the child only hands it to execve: "TERM=xterm-256color",
// "COLORTERM=vostrel", then HOME, SHELL, USER and LOGNAME from the account,
// login's PATH, and the locale of /etc/default/locale (LANG, LANGUAGE and
// LC_* as a login's pam_env reads them; "LANG=C.UTF-8" when it sets no LANG).
// Nothing of the daemon's own environment is passed on.

inline constexpr int LOCALE_ENTRIES_MOST = 16;
inline constexpr std::size_t ACCOUNT_ENTRIES_SIZE =
    4 * std::size_t {PATH_MAX} + 256;  // HOME, SHELL, USER, LOGNAME, ...
inline constexpr std::size_t LOCALE_VALUE_MOST = 255;  // bytes; a longer value is skipped
inline constexpr const char LOCALE_FILE[] = "/etc/default/locale";

struct shell_environment {
    char *entries[7 + LOCALE_ENTRIES_MOST + 2];  // with LANG's fallback and the terminating null
    char text[ACCOUNT_ENTRIES_SIZE + LOCALE_ENTRIES_MOST * (32 + LOCALE_VALUE_MOST + 2)];
};

// Fills env for the account, reading locale_file now. Returns 0, or -1
// after logging why (an entry that does not fit).
int build_environment(const passwd *account, shell_environment *env, const char *locale_file = LOCALE_FILE);
