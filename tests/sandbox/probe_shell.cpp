// A login shell that only shows what it was started with: it says so once
// and then waits, holding nothing but what it inherited.

#include <unistd.h>

int main()
{
    const char ready[] = "probe ready\n";
    if (write(STDOUT_FILENO, ready, sizeof ready - 1) < 0)
        return 1;
    for (;;)
        pause();
}
