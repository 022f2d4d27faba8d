#pragma once

#include <ctime>

// The time that passes, on a clock no step of the wall clock moves.
inline long monotonic_milliseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

inline long monotonic_microseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

// A wait of a millisecond, for what a moment settles.
inline void pause_a_millisecond()
{
    const timespec millisecond {0, 1000000};
    nanosleep(&millisecond, nullptr);
}

inline std::time_t monotonic_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}
