// A fault for vostrel-web's screen process, preloaded into it: output that
// holds "\x1b[?7777h" sends the parse into a loop that never ends, as
// libvterm itself once did on a few bytes. Whatever else it is given goes
// to libvterm as it is.

#include <dlfcn.h>
#include <vterm.h>

#include <cstring>

extern "C" size_t vterm_input_write(VTerm *vt, const char *bytes, size_t len)
{
    using writer = size_t (*)(VTerm *, const char *, size_t);
    static const auto real = reinterpret_cast<writer>(dlsym(RTLD_NEXT, "vterm_input_write"));
    static const char stuck[] = "\x1b[?7777h";
    if (memmem(bytes, len, stuck, sizeof stuck - 1) != nullptr) {
        for (;;)
            asm volatile("" ::: "memory");  // spins, as a loop in the parser would
    }
    return real(vt, bytes, len);
}
