#pragma once

// A fuzz harness is one function that takes one input and calls a parser of outside input.
// harness_main.cpp gives it a main(): under afl-g++ it runs in AFL's persistent mode, built with
// the normal compiler it replays the files named on its command line (or standard input), so the
// kept seeds and crash inputs run as ordinary tests in every build.
//
// A harness checks what must hold of every answer and calls fuzzCheck, which aborts, so a broken
// property counts as a crash for the fuzzer and fails the replay.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qimo::fuzz {

void fuzzOne(std::string_view input);

inline void fuzzCheck(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property broken: %s\n", what);
        std::abort();
    }
}

}  // namespace qimo::fuzz
