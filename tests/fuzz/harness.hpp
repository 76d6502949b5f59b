#pragma once

// A fuzz harness is one function that takes one input and calls a parser of outside input.
// harness_main.cpp gives it a main() that reads the input from standard input (how afl-fuzz feeds
// it) or replays the files named on its command line, so the kept seeds and crash inputs run as
// ordinary tests in every build.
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
