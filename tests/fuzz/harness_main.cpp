#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "harness.hpp"

#ifdef __AFL_COMPILER
#include <unistd.h>
__AFL_FUZZ_INIT();
#endif

namespace {

bool replayFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << "cannot open " << path << '\n';
        return false;
    }
    std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    qimo::fuzz::fuzzOne(input);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __AFL_COMPILER
    // Persistent mode: the fork server starts once and each input reuses the process, which
    // matters here because the parsers are fast and a fork per input would dominate.
    if (argc < 2) {
        __AFL_INIT();
        const unsigned char* buffer = __AFL_FUZZ_TESTCASE_BUF;
        while (__AFL_LOOP(10000)) {
            const auto length = static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN);
            qimo::fuzz::fuzzOne({reinterpret_cast<const char*>(buffer), length});
        }
        return 0;
    }
#endif
    if (argc < 2) {
        std::ostringstream in;
        in << std::cin.rdbuf();
        qimo::fuzz::fuzzOne(in.str());
        return 0;
    }
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        if (!replayFile(argv[i])) ++failed;
    }
    std::cout << "replayed " << (argc - 1 - failed) << " inputs\n";
    return failed == 0 ? 0 : 1;
}
