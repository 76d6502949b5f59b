#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define QIMO_SANITIZER_DEATH_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QIMO_SANITIZER_DEATH_CALLBACK 1
#endif
#endif
#ifdef QIMO_SANITIZER_DEATH_CALLBACK
#include <sanitizer/common_interface_defs.h>
#endif

#include "harness.hpp"

namespace {

// The input being replayed, named when it brings the process down: a folder of a thousand corpus
// inputs is one test, and its failure must say which input it was.
std::string currentInput;

void nameCurrentInput() {
    if (currentInput.empty()) return;
    static constexpr char kPrefix[] = "\nwhile replaying ";
    (void)!write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
    (void)!write(STDERR_FILENO, currentInput.data(), currentInput.size());
    (void)!write(STDERR_FILENO, "\n", 1);
}

extern "C" void onAbort(int signal) {
    nameCurrentInput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

bool replayFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << "cannot open " << path << '\n';
        return false;
    }
    std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    currentInput = path;
    qimo::fuzz::fuzzOne(input);
    currentInput.clear();
    return true;
}

// A folder's inputs in name order, so a replay is the same every time; names starting with a dot
// (.keep holds an empty folder in git) are not inputs.
std::vector<std::string> inputsIn(const std::filesystem::path& folder, std::error_code& error) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) {
            paths.push_back(entry.path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

int main(int argc, char** argv) {
    // One input per process, from standard input: the way to run a single input by hand, e.g.
    // under a debugger.
    if (argc < 2) {
        std::ostringstream in;
        in << std::cin.rdbuf();
        qimo::fuzz::fuzzOne(in.str());
        return 0;
    }
    // fuzzCheck and assertions abort; the sanitizers end the process their own way.
    std::signal(SIGABRT, onAbort);
#ifdef QIMO_SANITIZER_DEATH_CALLBACK
    __sanitizer_set_death_callback(nameCurrentInput);
#endif
    // Each argument is an input file or a folder of them (a target's corpus is replayed whole).
    int failed = 0;
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> paths{argv[i]};
        if (std::filesystem::is_directory(argv[i])) {
            std::error_code error;
            paths = inputsIn(argv[i], error);
            if (error) {
                std::cerr << "cannot read " << argv[i] << ": " << error.message() << '\n';
                ++failed;
                continue;
            }
        }
        for (const std::string& path : paths) {
            if (replayFile(path)) {
                ++replayed;
            } else {
                ++failed;
            }
        }
    }
    std::cout << "replayed " << replayed << " inputs\n";
    return failed == 0 ? 0 : 1;
}
