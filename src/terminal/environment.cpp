#include "src/terminal/environment.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "src/core/log.h"

namespace {

constexpr const char user_path[] = "/usr/local/bin:/usr/bin:/bin:/usr/games";
constexpr const char root_path[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::size_t LOCALE_FILE_MOST = 65536;  // bytes read of the file; the rest is ignored

// Appends entries one by one into the text of an environment.
struct environment_writer {
    shell_environment *env;
    std::size_t used = 0;
    int count = 0;

    // name and value joined by '='; false when it does not fit.
    bool add(const char *name, const char *value, std::size_t value_len)
    {
        const std::size_t name_len = strlen(name);
        const std::size_t size = name_len + 1 + value_len + 1;
        if (size > sizeof env->text - used ||
            count == static_cast<int>(sizeof env->entries / sizeof env->entries[0]) - 1)
            return false;
        char *entry = env->text + used;
        memcpy(entry, name, name_len);
        entry[name_len] = '=';
        memcpy(entry + name_len + 1, value, value_len);
        entry[size - 1] = '\0';
        used += size;
        env->entries[count++] = entry;
        env->entries[count] = nullptr;
        return true;
    }

    bool add(const char *name, const char *value) { return add(name, value, strlen(value)); }

    // The index of the entry for name, or -1.
    int find(const char *name, std::size_t name_len, int from) const
    {
        for (int i = from; i < count; ++i) {
            if (strncmp(env->entries[i], name, name_len) == 0 && env->entries[i][name_len] == '=')
                return i;
        }
        return -1;
    }
};

bool locale_name(const char *name, std::size_t len)
{
    if ((len == 4 && memcmp(name, "LANG", 4) == 0) || (len == 8 && memcmp(name, "LANGUAGE", 8) == 0))
        return true;
    if (len < 4 || len > 32 || memcmp(name, "LC_", 3) != 0)
        return false;
    for (std::size_t i = 3; i < len; ++i) {
        if ((name[i] < 'A' || name[i] > 'Z') && name[i] != '_')
            return false;
    }
    return true;
}

bool printable(const char *value, std::size_t len)
{
    for (std::size_t i = 0; i < len; ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

// One line NAME=VALUE or NAME="VALUE"; anything else adds nothing. A name
// given again takes the later value, in the earlier place.
void add_locale_line(environment_writer &out, int first_locale, const char *line, std::size_t len)
{
    const char *equals = static_cast<const char *>(memchr(line, '=', len));
    if (equals == nullptr)
        return;
    const std::size_t name_len = static_cast<std::size_t>(equals - line);
    const char *value = equals + 1;
    std::size_t value_len = len - name_len - 1;
    if (value_len >= 2 && value[0] == '"' && value[value_len - 1] == '"') {
        ++value;
        value_len -= 2;
    }
    if (!locale_name(line, name_len) || value_len > LOCALE_VALUE_MOST || !printable(value, value_len))
        return;
    char name[33];
    memcpy(name, line, name_len);
    name[name_len] = '\0';
    const int earlier = out.find(name, name_len, first_locale);
    if (earlier < 0) {
        if (out.count - first_locale < LOCALE_ENTRIES_MOST)
            out.add(name, value, value_len);
        return;
    }
    // The new text goes behind the rest and takes the earlier one's place.
    if (out.add(name, value, value_len)) {
        out.env->entries[earlier] = out.env->entries[out.count - 1];
        out.env->entries[--out.count] = nullptr;
    }
}

void add_locale(environment_writer &out, const char *locale_file)
{
    static char content[LOCALE_FILE_MOST];
    const int first_locale = out.count;
    const int fd = open(locale_file, O_RDONLY | O_CLOEXEC);
    std::size_t length = 0;
    if (fd >= 0) {
        ssize_t n = 0;
        while (length < sizeof content && (n = read(fd, content + length, sizeof content - length)) > 0)
            length += static_cast<std::size_t>(n);
        close(fd);
    }
    for (std::size_t at = 0; at < length;) {
        const char *found = static_cast<const char *>(memchr(content + at, '\n', length - at));
        if (found == nullptr && length == sizeof content)
            break;  // a line cut by the end of what is read
        const std::size_t end = found != nullptr ? static_cast<std::size_t>(found - content) : length;
        add_locale_line(out, first_locale, content + at, end - at);
        at = end + 1;
    }
    // Always there since glibc 2.35: the browser's terminal is UTF-8.
    if (out.find("LANG", 4, first_locale) < 0)
        out.add("LANG", "C.UTF-8");
}

}  // namespace

int build_environment(const passwd *account, shell_environment *env, const char *locale_file)
{
    environment_writer out {env};
    env->entries[0] = nullptr;
    // HOME is the account's own, as a login gives it: a shared directory
    // would have every login shell read start-up files anyone can plant.
    if (strlen(account->pw_dir) >= PATH_MAX) {
        syslog(LOG_ERR, "home directory of %s is too long", log_text(account->pw_name).text);
        return -1;
    }
    if (!out.add("TERM", "xterm-256color") || !out.add("COLORTERM", "vostrel") || !out.add("HOME", account->pw_dir) ||
        !out.add("SHELL", account->pw_shell) || !out.add("USER", account->pw_name) ||
        !out.add("LOGNAME", account->pw_name) || !out.add("PATH", account->pw_uid == 0 ? root_path : user_path)) {
        syslog(LOG_ERR, "the environment of %s is too long", log_text(account->pw_name).text);
        return -1;
    }
    add_locale(out, locale_file);
    return 0;
}
