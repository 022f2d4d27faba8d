// Takes the place of the target's session holder when the tests run under
// the emulator: the emulated daemon's child runs the holder by its path,
// and the kernel here runs only the host's programs. Runs the holder
// (bound at HOLDER) through the emulator, with its arguments and its
// environment as they came: the emulator hands a program its environment
// in reverse order, so it is given reversed.

#include <unistd.h>

#include <vector>

int main(int argc, char **argv)
{
    std::vector<char *> arguments {
        const_cast<char *>(EMULATOR), const_cast<char *>("-0"), argv[0], const_cast<char *>(HOLDER)};
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    std::vector<char *> reversed;
    for (char **entry = environ; *entry != nullptr; ++entry)
        reversed.insert(reversed.begin(), *entry);
    reversed.push_back(nullptr);
    execvpe(EMULATOR, arguments.data(), reversed.data());
    return 127;
}
