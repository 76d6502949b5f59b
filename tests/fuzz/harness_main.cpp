#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "harness.hpp"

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
    // One input per process, from standard input: the classic afl-g++ instrumentation brings a
    // fork server but not the runtime of AFL's persistent mode (__AFL_LOOP does not link).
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
